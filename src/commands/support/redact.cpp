#include "commands/support/redact.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "error/recent.hpp"
#include "store/app_setting.hpp"

namespace commands::support {

namespace {

constexpr std::string_view kSecret = "<secret>";
constexpr std::string_view kUser = "<user>";
constexpr std::string_view kEmail = "<email>";
// Shorter secrets and names would take ordinary words with them.
constexpr std::size_t kMinSecretBytes = 6;
constexpr std::size_t kMinNameBytes = 2;
// A run of letters and digits this long is a key, a token or a hash.
constexpr std::size_t kLongRunBytes = 32;
constexpr std::size_t kAccessKeyIdBytes = 20;

// Names whose value is a secret ("api_key=...", "token: ...", "password=...").
constexpr std::array<std::string_view, 8> kSecretNameEnds = {"key", "token", "secret", "password",
                                                             "passwd", "pwd", "auth", "authorization"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

bool is_word_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where a word of the token scan stops: blanks, quotes and brackets.
bool ends_token(char c) {
  return std::string_view(" \t\r\n\"'`,;()[]{}<>&|").find(c) != std::string_view::npos;
}

std::string replace_all(std::string text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), with);
    at += with.size();
  }
  return text;
}

// Whole-word occurrences of `name`, in any ASCII case.
std::string replace_word(const std::string& text, std::string_view name) {
  const std::string haystack = lower(text);
  const std::string needle = lower(name);
  std::string out;
  std::size_t from = 0;
  std::size_t at = 0;
  while ((at = haystack.find(needle, at)) != std::string::npos) {
    const bool starts = at == 0 || !is_word_byte(text[at - 1]);
    const std::size_t end = at + needle.size();
    const bool ends = end >= text.size() || !is_word_byte(text[end]);
    if (starts && ends) {
      out.append(text, from, at - from).append(kUser);
      from = end;
      at = end;
    } else {
      ++at;
    }
  }
  out.append(text, from);
  return out;
}

bool names_a_secret(std::string_view name) {
  std::string bare = lower(name);
  while (!bare.empty() && !is_word_byte(bare.back())) bare.pop_back();
  return std::ranges::any_of(kSecretNameEnds, [&](std::string_view end) { return bare.ends_with(end); });
}

// Cloud access key ids: four capitals naming the kind, then 16 capitals and
// digits ("AKIAIOSFODNN7EXAMPLE"). Closing punctuation may follow.
bool is_access_key_id(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kPrefixes = {"AKIA", "ASIA", "ABIA", "ACCA", "AGPA", "AIDA",
                                                                 "AIPA", "ANPA", "ANVA", "APKA", "AROA", "ASCA"};
  while (!word.empty() && std::string_view(".,;:!?").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  if (word.size() != kAccessKeyIdBytes) return false;
  if (std::ranges::none_of(kPrefixes, [&](std::string_view prefix) { return word.starts_with(prefix); })) return false;
  return std::ranges::all_of(word, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool is_scheme_word(std::string_view word) {
  const std::string lowered = lower(word);
  return lowered == "bearer" || lowered == "basic" || lowered == "digest" || lowered == "token";
}

bool looks_like_key(std::string_view word) {
  if (word.starts_with("sk-") && word.size() >= 12) return true;
  if (word.size() < kLongRunBytes) return false;
  const bool letters = std::ranges::any_of(word, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  const bool digits = std::ranges::any_of(word, [](char c) { return c >= '0' && c <= '9'; });
  return letters && digits;
}

// One pass over the words: keys by their shape, and values that follow a
// secret's name ("token=...", "password: ...", "\"api_key\": \"...\"") or a
// "Bearer"/"Basic" scheme. A quoted value is taken whole.
std::string redact_key_shapes(std::string_view text) {
  enum class Expect { Nothing, Separator, Value };
  std::string out;
  out.reserve(text.size());
  Expect expect = Expect::Nothing;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (expect == Expect::Value && (c == '"' || c == '\'')) {
      const auto close = text.find(c, pos + 1);
      const auto end = close == std::string_view::npos ? text.size() : close + 1;
      out.push_back(c);
      out.append(kSecret);
      if (close != std::string_view::npos) out.push_back(c);
      pos = end;
      expect = Expect::Nothing;
      continue;
    }
    if (ends_token(c)) {
      // Blanks and quotes may stand between a name, its separator and its value.
      if (c == '\n') expect = Expect::Nothing;
      out.push_back(c);
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && !ends_token(text[end])) ++end;
    const std::string_view word = text.substr(pos, end - pos);
    pos = end;
    const Expect before = expect;
    expect = Expect::Nothing;
    if (before == Expect::Separator && (word == ":" || word == "=")) {
      out.append(word);
      expect = Expect::Value;
      continue;
    }
    if (before == Expect::Separator && (word.front() == ':' || word.front() == '=')) {
      out.push_back(word.front());
      out.append(kSecret);
      continue;
    }
    // A scheme word ("Authorization: Bearer ...") names the kind of the
    // secret that follows it; the secret is the next word.
    const std::string lowered = lower(word);
    const bool bare_scheme = lowered == "bearer" || lowered == "basic";
    if (bare_scheme || (before == Expect::Value && is_scheme_word(word))) {
      out.append(word);
      expect = Expect::Value;
      continue;
    }
    if (before == Expect::Value) {
      out.append(kSecret);
      continue;
    }
    const auto separator = word.find_first_of(":=");
    if (separator != std::string_view::npos && separator > 0 && names_a_secret(word.substr(0, separator))) {
      out.append(word.substr(0, separator + 1));
      const auto value = word.substr(separator + 1);
      if (is_scheme_word(value)) out.append(value);
      else if (!value.empty()) out.append(kSecret);
      if (value.empty() || is_scheme_word(value)) expect = Expect::Value;
      continue;
    }
    if (looks_like_key(word)) {
      out.append(kSecret);
      continue;
    }
    if (is_access_key_id(word)) {
      // Closing punctuation stays with the sentence.
      out.append(kSecret).append(word.substr(kAccessKeyIdBytes));
      continue;
    }
    if (separator == std::string_view::npos && names_a_secret(word)) expect = Expect::Separator;
    out.append(word);
  }
  return out;
}

// ---- E-mail addresses ----

bool is_local_part_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._%+-").find(c) != std::string_view::npos;
}

bool is_domain_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

// A domain with at least two labels whose last one is two letters or more.
bool is_mail_domain(std::string_view domain) {
  const auto dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || domain.front() == '.') return false;
  const auto top = domain.substr(dot + 1);
  return top.size() >= 2 && std::ranges::all_of(top, [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

std::string redact_emails(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (auto at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at < pos) continue;
    std::size_t start = at;
    while (start > pos && is_local_part_byte(text[start - 1])) --start;
    while (start < at && text[start] == '.') ++start;
    std::size_t end = at + 1;
    while (end < text.size() && is_domain_byte(text[end])) ++end;
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    if (start == at || !is_mail_domain(text.substr(at + 1, end - at - 1))) continue;
    out.append(text, pos, start - pos).append(kEmail);
    pos = end;
  }
  out.append(text, pos);
  return out;
}

void add_name(std::vector<std::string>& names, std::string_view name) {
  if (name.size() < kMinNameBytes) return;
  if (std::ranges::find(names, name) == names.end()) names.emplace_back(name);
}

// ---- Links and paths in running text ----
//
// The recent-errors rules let a path run over blanks to the end of its
// clause, which suits one-line error details but would swallow the rest of a
// user's sentence. Here a link ends at a blank, and a path runs over a blank
// only into a word that continues it (one with a separator or a file
// extension): "/home/a/My Videos/talk 1.mp4 fails" keeps "fails".

bool starts_word(std::string_view text, std::size_t pos) {
  return pos == 0 || std::string_view(" \t\r\n\"'(<[`=").find(text[pos - 1]) != std::string_view::npos;
}

bool starts_path_or_link(std::string_view text, std::size_t pos) {
  const auto rest = text.substr(pos);
  const std::string head = lower(rest.substr(0, 8));
  if (head.starts_with("http://") || head.starts_with("https://")) return true;
  if (rest.size() > 1 && rest[0] == '/' && !std::isspace(static_cast<unsigned char>(rest[1]))) return true;
  if (rest.starts_with("~/") || rest.starts_with("./") || rest.starts_with("../") || rest.starts_with("\\\\")) return true;
  const bool drive = rest.size() > 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' &&
                     (rest[2] == '\\' || rest[2] == '/');
  return drive;
}

// The end of the word at pos, before closing punctuation.
std::size_t word_end(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
         std::string_view("\"'`<>()[]").find(text[end]) == std::string_view::npos) {
    ++end;
  }
  while (end > pos && std::string_view(",.;:!?").find(text[end - 1]) != std::string_view::npos) --end;
  return end;
}

bool continues_path(std::string_view word) {
  if (word.find_first_of("/\\") != std::string_view::npos) return true;
  const auto dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || word.size() - dot - 1 > 5 || dot + 1 == word.size()) return false;
  return std::ranges::all_of(word.substr(dot + 1), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }) &&
         std::ranges::any_of(word.substr(dot + 1), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

std::string redact_paths_in_prose(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!starts_word(text, pos) || !starts_path_or_link(text, pos)) {
      out.push_back(text[pos++]);
      continue;
    }
    const bool link = lower(text.substr(pos, 5)).starts_with("http");
    std::size_t end = word_end(text, pos);
    while (!link && end < text.size() && text[end] == ' ') {
      const std::size_t next = end + 1;
      const std::size_t next_end = word_end(text, next);
      if (next_end == next || !continues_path(text.substr(next, next_end - next))) break;
      end = next_end;
    }
    out.append(link ? "<link>" : "<path>");
    pos = end;
  }
  return out;
}

}  // namespace

std::string Redactor::apply(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets) {
    if (secret.size() >= kMinSecretBytes) out = replace_all(std::move(out), secret, kSecret);
  }
  // Paths first: a name inside a path goes with its path.
  out = error::recent::redact(redact_paths_in_prose(out));
  // Addresses before names: a name inside an address goes with it.
  out = redact_emails(out);
  for (const auto& name : names) {
    if (name.size() >= kMinNameBytes) out = replace_word(out, name);
  }
  return redact_key_shapes(out);
}

std::vector<std::string> user_names() {
  std::vector<std::string> names;
  for (const char* variable : {"USER", "LOGNAME"}) {
    if (const char* value = std::getenv(variable)) add_name(names, value);
  }
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    if (found->pw_name) add_name(names, found->pw_name);
    // The full name is the first comma-separated part of the comment field.
    const std::string_view gecos = found->pw_gecos ? found->pw_gecos : "";
    const std::string_view full = gecos.substr(0, gecos.find(','));
    add_name(names, full);
    std::size_t start = 0;
    while (start < full.size()) {
      const auto space = full.find(' ', start);
      const auto part = full.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
      if (part.size() >= 3) add_name(names, part);
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
  }
  // Longer names first, so that a full name goes before its parts.
  std::ranges::sort(names, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return names;
}

Redactor outgoing_redactor(db::Db& db, const std::vector<std::string>& extra_secrets) {
  Redactor redactor{extra_secrets, user_names()};
  if (auto key = store::app_setting::openai_api_key(db); key && *key) redactor.secrets.push_back(**key);
  std::ranges::sort(redactor.secrets, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return redactor;
}

}  // namespace commands::support
