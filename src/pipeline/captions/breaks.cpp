#include "pipeline/captions/breaks.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "error/text.hpp"

namespace pipeline::captions {

namespace {

// Marks that never begin a line: closing punctuation, iteration marks, the
// prolonged sound mark, small kana and the Thai repetition and abbreviation
// marks.
constexpr std::u32string_view kNoStart =
    U"!%),.:;?]}\u00A2\u00B0\u2019\u201D\u2030\u2032\u2033\u2026\u2025\u203C\u2047\u2048\u2049"
    U"\u3001\u3002\u3005\u3009\u300B\u300D\u300F\u3011\u3015\u3017\u3019\u301B\u301C\u301E\u301F\u303B"
    U"\u3041\u3043\u3045\u3047\u3049\u3063\u3083\u3085\u3087\u308E\u3095\u3096\u309B\u309C\u309D\u309E"
    U"\u30A0\u30A1\u30A3\u30A5\u30A7\u30A9\u30C3\u30E3\u30E5\u30E7\u30EE\u30F5\u30F6\u30FB\u30FC\u30FD\u30FE"
    U"\u31F0\u31F1\u31F2\u31F3\u31F4\u31F5\u31F6\u31F7\u31F8\u31F9\u31FA\u31FB\u31FC\u31FD\u31FE\u31FF"
    U"\u0E2F\u0E46"
    U"\uFF01\uFF05\uFF09\uFF0C\uFF0E\uFF1A\uFF1B\uFF1F\uFF3D\uFF5D\uFF60\uFF61\uFF63\uFF64\uFF65\uFF9E\uFF9F";
// Marks that never end a line: opening punctuation.
constexpr std::u32string_view kNoEnd =
    U"([{\u2018\u201C\u3008\u300A\u300C\u300E\u3010\u3014\u3016\u3018\u301A\u301D\uFF08\uFF3B\uFF5B\uFF5F\uFF62";

bool among(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

// Characters that belong to the one before them: combining marks, joiners,
// variation selectors and emoji modifiers.
bool extends(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x3099 && c <= 0x309A) ||
         (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Thai, Lao, Myanmar and Khmer: written without spaces between words, which
// only a dictionary finds.
bool unspaced(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF);
}

// The byte offsets of `word` where a dictionary puts a word boundary; empty
// when the word has no letters of those scripts. One iterator per thread, as
// building one loads its rules and dictionaries.
std::vector<bool> dictionary_boundaries(std::string_view word) {
  std::vector<bool> at;
  thread_local std::unique_ptr<icu::BreakIterator> words = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  if (!words) return at;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, word.data(), static_cast<std::int64_t>(word.size()), &status);
  if (U_SUCCESS(status)) {
    words->setText(text, status);
    if (U_SUCCESS(status)) {
      at.assign(word.size() + 1, false);
      for (auto b = words->first(); b != icu::BreakIterator::DONE; b = words->next())
        if (b >= 0 && static_cast<std::size_t>(b) <= word.size()) at[static_cast<std::size_t>(b)] = true;
    }
    // The iterator keeps its own copy of the text handle; detach it before
    // the word goes away.
    words->setText(icu::UnicodeString());
  }
  utext_close(text);
  return at;
}

bool breaks_between(char32_t before, char32_t after) {
  if (!error::text::is_cjk(before) && !error::text::is_cjk(after)) return false;
  return !extends(after) && !among(kNoStart, after) && !among(kNoEnd, before) && before != 0x200D;
}

// Between two letters of a script written without spaces, where the
// dictionary puts a word boundary.
bool breaks_between_words(char32_t before, char32_t after, bool boundary) {
  return boundary && unspaced(before) && unspaced(after) && !extends(after) && !among(kNoStart, after);
}

bool has_unspaced(std::string_view word) {
  for (std::size_t pos = 0; pos < word.size();) {
    auto cp = error::text::decode(word, pos);
    if (cp.valid && unspaced(cp.value)) return true;
    pos += cp.size;
  }
  return false;
}

}  // namespace

std::vector<std::string> break_word(std::string_view word) {
  std::vector<std::string> pieces;
  const auto boundaries = has_unspaced(word) ? dictionary_boundaries(word) : std::vector<bool>{};
  char32_t before = 0;
  for (std::size_t pos = 0; pos < word.size();) {
    auto cp = error::text::decode(word, pos);
    char32_t c = cp.valid ? cp.value : U'\uFFFD';
    bool boundary = pos < boundaries.size() && boundaries[pos];
    if (pieces.empty() || breaks_between(before, c) || breaks_between_words(before, c, boundary)) pieces.emplace_back();
    pieces.back().append(word.substr(pos, cp.size));
    before = c;
    pos += cp.size;
  }
  return pieces;
}

std::vector<std::string> wrap_pieces(const std::vector<std::string>& pieces,
                                     const std::function<double(std::string_view)>& width, double max_px) {
  std::vector<std::string> lines;
  double line_width = 0;
  for (const auto& piece : pieces) {
    double w = width(piece);
    if (!lines.empty() && line_width + w <= max_px) {
      lines.back() += piece;
      line_width += w;
    } else {
      lines.push_back(piece);
      line_width = w;
    }
  }
  return lines;
}

}  // namespace pipeline::captions
