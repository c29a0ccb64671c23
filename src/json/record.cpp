/*
 * Turns JSON text or an already parsed value into a flat token tape, and holds the non-template
 * half of reading typed records from that tape and writing them back as JSON. tokenize_text drives
 * nlohmann's SAX parser through TapeBuilder, while tokenize_value walks the tree; in both tapes an
 * opening token stores the index of its closing one, so readers can jump over a container. Reader
 * moves a cursor along the tape and Writer appends to one string. Both keep the first failure and
 * go on returning normally, so callers must check for it before using the result.
 */
#include "json/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace json::record {

namespace {

// number_end uses this to tell whether the last character read still belongs to the number or is
// the one after it.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Exactly the four whitespace characters of JSON; std::isspace would also take form feeds and
// depend on the C locale.
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// " at line L column C" for the character at `offset` (both counted from 1).
std::string place(std::string_view text, std::size_t offset) {
  if (text.empty()) return " at line 1 column 0";
  if (offset >= text.size()) offset = text.size() - 1;
  std::size_t line = 1;
  std::size_t line_start = 0;
  // The scan stops before `offset`, so a newline standing at `offset` itself still counts as part
  // of the line it ends. Columns count bytes, not characters.
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start + 1);
}

// An input iterator that remembers how far the JSON lexer has read, so that
// every token gets its place in the text.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points at the read mark owned by tokenize_text. The parser takes its iterators by value, so a
  // mark kept inside the iterator would be lost in the copies.
  const char** high = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *high = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    // Goes through the prefix form so that the shared read mark moves as well.
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
};

// Strips nlohmann's prefix ("[json.exception.parse_error.101] parse error at
// line 1, column 2: ") and its echo of the input ("; last read: '...'").
std::string syntax_message(const std::string& what) {
  std::string_view s = what;
  if (auto close = s.find("] "); close != std::string_view::npos) s.remove_prefix(close + 2);
  if (s.starts_with("parse error")) {
    if (auto colon = s.find(": "); colon != std::string_view::npos) s.remove_prefix(colon + 2);
  }
  if (auto echo = s.find("; last read"); echo != std::string_view::npos) s = s.substr(0, echo);
  return std::string(s);
}

// SAX handler that appends tokens to the tape. The parser makes each token callback before it
// reads the next token, so the shared read mark tells where the current token ends. Returning
// false from a callback stops the parse.
class TapeBuilder {
 public:
  TapeBuilder(Tape& tape, std::string_view text, const char** high)
      : tape_(tape), text_(text), high_(high) {}

  // Set by parse_error and open() before they return false; tokenize_text hands it out as the
  // final message.
  std::optional<std::string> failure;

  bool null() { return push(Tok::Null, plain_end()); }
  bool boolean(bool v) { return push(v ? Tok::True : Tok::False, plain_end()); }
  bool number_integer(std::int64_t v) {
    // Keeps Int for negative numbers only. "-0" arrives here as the signed value 0 and becomes
    // Uint 0, so the integer codecs need no case for a non-negative Int.
    if (v >= 0) return number_unsigned(static_cast<std::uint64_t>(v));
    Token& t = add(Tok::Int, number_end());
    t.i = v;
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    Token& t = add(Tok::Uint, number_end());
    t.u = v;
    return true;
  }
  // The parser also delivers integer literals too large for 64 bits here: 18446744073709551616
  // becomes a Float token, which the integer codecs then refuse as a wrong type.
  bool number_float(double v, const std::string&) {
    Token& t = add(Tok::Float, number_end());
    t.f = v;
    return true;
  }
  bool string(std::string& v) { return add_string(Tok::String, v); }
  // JSON text has no binary literal; the SAX interface merely requires the callback.
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool key(std::string& v) { return add_string(Tok::Key, v); }
  bool start_object(std::size_t) { return open(Tok::BeginObject); }
  bool start_array(std::size_t) { return open(Tok::BeginArray); }
  bool end_object() { return close(Tok::EndObject); }
  bool end_array() { return close(Tok::EndArray); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The lexer counts its read of the end of input as one more character, so a position beyond
    // the text size means that the text stopped too early.
    if (position > text_.size()) {
      failure = "EOF while parsing a value" + place(text_, text_.size());
    } else {
      // `position` is the number of characters read, so the offending character lies one before
      // it; 0 is kept at 0 to avoid wrapping around.
      const std::size_t at = position == 0 ? 0 : position - 1;
      failure = (is_trailing_comma(at) ? std::string("trailing comma") : syntax_message(ex.what())) + place(text_, at);
    }
    return false;
  }

  // A closing bracket right after a comma: [1,2,] or {"a":1,}.
  bool is_trailing_comma(std::size_t at) const {
    // For "[1,2, ]" the parser stops at offset 6, the bracket. The scan steps back over the space
    // at 5 and finds the comma at 4.
    if (at >= text_.size() || (text_[at] != ']' && text_[at] != '}')) return false;
    std::size_t i = at;
    while (i > 0 && is_whitespace(text_[i - 1])) --i;
    return i > 0 && text_[i - 1] == ',';
  }

  // Where the top-level value ends (one past its last character).
  std::size_t value_end() const { return tape_.tokens.empty() ? 0 : tape_.tokens.back().pos + 1; }

 private:
  // The read mark stands one past the last character read, so this is a count, and the last
  // character read has the offset one below it.
  std::size_t consumed() const { return static_cast<std::size_t>(*high_ - text_.data()); }
  std::size_t plain_end() const { return consumed() - 1; }
  // The lexer reads one character past a number unless the text ends there.
  std::size_t number_end() const {
    // In "[12,3]" the lexer must read the comma to know that 12 is over, so n is 4 and the number
    // ends at offset 2. In the text "12" nothing follows, n is 2 and the end is offset 1.
    const std::size_t n = consumed();
    return (n > 0 && !is_number_char(text_[n - 1])) ? n - 2 : n - 1;
  }

  // The returned reference is good only until the next token is added, since the vector may move
  // its elements. Fill in the payload at once.
  Token& add(Tok kind, std::size_t pos) {
    Token& t = tape_.tokens.emplace_back();
    t.kind = kind;
    t.pos = pos;
    return t;
  }
  bool push(Tok kind, std::size_t pos) {
    add(kind, pos);
    return true;
  }
  bool add_string(Tok kind, const std::string& v) {
    Token& t = add(kind, plain_end());
    // An offset rather than a pointer, because `chars` may move as later strings are appended. It
    // must be taken before the append.
    t.str = tape_.chars.size();
    t.len = static_cast<std::uint32_t>(v.size());
    tape_.chars += v;
    return true;
  }
  bool open(Tok kind) {
    // Tested before the new level is added, so 128 open containers are accepted and the 129th is
    // refused, the same limit as in walk_value.
    if (open_.size() >= static_cast<std::size_t>(max_depth)) {
      failure = "recursion limit exceeded" + place(text_, plain_end());
      return false;
    }
    // Taken before the push, so it is the index that the opening token is about to get.
    open_.push_back(tape_.tokens.size());
    return push(kind, plain_end());
  }
  bool close(Tok kind) {
    // The end token is pushed just after this, so the current size is its index. For "[1]" the
    // tokens are 0, 1 and 2, and token 0 gets close = 2.
    tape_.tokens[open_.back()].close = tape_.tokens.size();
    open_.pop_back();
    return push(kind, plain_end());
  }

  Tape& tape_;
  std::string_view text_;
  const char** high_;
  // Tape indices of the containers still open, innermost last; its size is the current nesting
  // depth.
  std::vector<std::size_t> open_;
};

// The escapes that JSON text and messages share.
const char* common_escape(char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    // Null tells the caller to apply its own rule, since messages and JSON text treat the
    // remaining control characters differently.
    default: return nullptr;
  }
}

void append_escaped_for_message(std::string& out, std::string_view s) {
  for (char c : s) {
    if (const char* e = common_escape(c)) {
      out += e;
      continue;
    }
    switch (c) {
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not well formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so neither
  // is accepted as a first byte. With C2 as the lowest, two-byte sequences need no overlong test
  // later.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and then 0x20AC,
    // the euro sign.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses code points written with more bytes than they need, those beyond U+10FFFF, and the
  // surrogates D800 to DFFF, which are not valid in UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Appends the tokens of `v` and its children in document order, one recursive call per child. A
// failure leaves a partly filled tape behind, so the tape must not be read after one. Positions
// stay 0, because a parsed value has no text to point into.
std::optional<std::string> walk_value(const Value& v, Tape& tape, int depth) {
  Token& t = tape.tokens.emplace_back();
  switch (v.type()) {
    case Value::value_t::null: t.kind = Tok::Null; break;
    case Value::value_t::boolean: t.kind = v.get<bool>() ? Tok::True : Tok::False; break;
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // The same rule as in TapeBuilder: a non-negative number becomes Uint even when the tree
      // stores it as signed.
      if (i >= 0) {
        t.kind = Tok::Uint;
        t.u = static_cast<std::uint64_t>(i);
      } else {
        t.kind = Tok::Int;
        t.i = i;
      }
      break;
    }
    case Value::value_t::number_unsigned:
      t.kind = Tok::Uint;
      t.u = v.get<std::uint64_t>();
      break;
    case Value::value_t::number_float:
      t.kind = Tok::Float;
      t.f = v.get<double>();
      break;
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      t.kind = Tok::String;
      t.str = tape.chars.size();
      t.len = static_cast<std::uint32_t>(s.size());
      tape.chars += s;
      break;
    }
    case Value::value_t::array:
    case Value::value_t::object: {
      // The top value has depth 0, so 128 nested containers pass. Scalars are not tested, as they
      // add no level.
      if (depth >= max_depth) return std::string("recursion limit exceeded");
      const bool is_object = v.is_object();
      t.kind = is_object ? Tok::BeginObject : Tok::BeginArray;
      // Remembered as an index because the children's tokens may move the vector and leave `t`
      // dangling. From here on the opening token is reached only through `open`.
      const std::size_t open = tape.tokens.size() - 1;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (is_object) {
          Token& k = tape.tokens.emplace_back();
          k.kind = Tok::Key;
          k.str = tape.chars.size();
          k.len = static_cast<std::uint32_t>(it.key().size());
          tape.chars += it.key();
        }
        if (auto failure = walk_value(*it, tape, depth + 1)) return failure;
      }
      tape.tokens[open].close = tape.tokens.size();
      tape.tokens.emplace_back().kind = is_object ? Tok::EndObject : Tok::EndArray;
      break;
    }
    default: return std::string("invalid type: binary data, expected any valid JSON value");
  }
  return std::nullopt;
}

}  // namespace

bool nesting_within(const Value& value, int limit) {
  struct Level {
    Value::const_iterator next, end;
  };
  if (!value.is_structured()) return true;
  // An explicit stack of iterator ranges, one for each container on the path down to the current
  // element.
  std::vector<Level> open{{value.cbegin(), value.cend()}};
  while (!open.empty()) {
    // Testing before going further keeps the stack to at most one entry above the limit. With
    // limit 1, [1] passes and [[]] does not.
    if (static_cast<int>(open.size()) > limit) return false;
    auto& top = open.back();
    if (top.next == top.end) {
      open.pop_back();
      continue;
    }
    // The iterator moves on before the push, which may relocate the stack and leave `top`
    // dangling. `child` refers into the value itself and stays usable.
    const Value& child = *top.next++;
    if (child.is_structured()) open.push_back({child.cbegin(), child.cend()});
  }
  return true;
}

namespace {

// Rebuilds the value that starts at `at` and leaves `at` just past it, end token included. Both
// tokenizers refuse nesting beyond max_depth, and that also bounds the recursion here.
Value value_at(const Tape& tape, std::size_t& at) {
  const Token& t = tape.tokens[at++];
  switch (t.kind) {
    case Tok::Null: return nullptr;
    case Tok::False: return false;
    case Tok::True: return true;
    case Tok::Int: return t.i;
    case Tok::Uint: return t.u;
    case Tok::Float: return t.f;
    case Tok::String:
    case Tok::Key: return std::string(tape.chars.data() + t.str, t.len);
    case Tok::BeginArray: {
      Value v = Value::array();
      while (tape.tokens[at].kind != Tok::EndArray) v.push_back(value_at(tape, at));
      ++at;
      return v;
    }
    case Tok::BeginObject: {
      Value v = Value::object();
      while (tape.tokens[at].kind != Tok::EndObject) {
        const Token& k = tape.tokens[at++];
        std::string key(tape.chars.data() + k.str, k.len);
        // Assignment lets the last of several equal keys win, unlike the record reader, which
        // reports a duplicate.
        v[key] = value_at(tape, at);
      }
      ++at;
      return v;
    }
    default: return nullptr;
  }
}

}  // namespace

std::optional<std::string> tokenize_text(std::string_view text, Tape& tape) {
  tape.tokens.clear();
  tape.chars.clear();
  // Only a size estimate to save reallocations; the vector still grows when a text has more
  // tokens.
  tape.tokens.reserve(text.size() / 6 + 4);
  // The tape keeps a view, not a copy, so the caller's text must outlive the tape and each Reader
  // that may still ask for a message with its place.
  tape.text = text;
  tape.from_text = true;
  const char* high = text.data();
  TapeBuilder builder(tape, text, &high);
  CountingIterator first{text.data(), &high};
  CountingIterator last{text.data() + text.size(), &high};
  try {
    // Non-strict parsing stops right after the first value, which leaves the rest of the text to
    // the loop below and its own message.
    const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                              /*strict=*/false);
    if (!ok) return builder.failure ? *builder.failure : std::string("invalid JSON") + place(text, 0);
  } catch (const std::exception& e) {
    return syntax_message(e.what()) + place(text, 0);
  }
  for (std::size_t i = builder.value_end(); i < text.size(); ++i) {
    if (!is_whitespace(text[i])) return "trailing characters" + place(text, i);
  }
  return std::nullopt;
}

std::optional<std::string> tokenize_value(const Value& value, Tape& tape) {
  tape.tokens.clear();
  tape.chars.clear();
  // Drops the view left by an earlier use of the tape; with from_text false, Reader::message adds
  // no place.
  tape.text = {};
  tape.from_text = false;
  return walk_value(value, tape, 0);
}

std::string describe_token(const Tape& tape, const Token& t) {
  switch (t.kind) {
    case Tok::Null: return "null";
    case Tok::False: return "boolean `false`";
    case Tok::True: return "boolean `true`";
    case Tok::Int: return fmt::format("integer `{}`", t.i);
    case Tok::Uint: return fmt::format("integer `{}`", t.u);
    case Tok::Float: return "floating point `" + format_float(t.f) + "`";
    case Tok::String:
    case Tok::Key: {
      std::string out = "string \"";
      append_escaped_for_message(out, {tape.chars.data() + t.str, t.len});
      return out + "\"";
    }
    case Tok::BeginObject: return "map";
    case Tok::BeginArray: return "sequence";
    default: return "end of container";
  }
}

namespace {

// Lays out the shortest scientific text of a finite non-zero value (from
// std::to_chars) as plain digits for moderate magnitudes, else as 1.5e-7.
std::string layout_shortest(std::string_view s, double v) {
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // std::to_chars in scientific form gives one digit, perhaps a point and more digits, then a
  // signed exponent: 1234.5 is "1.2345e+03", so the digits are 12345 and the exponent is 3.
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = s.substr(e + 1);
  // std::from_chars accepts a minus sign but no plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const double a = std::fabs(v);
  if (a >= 1e-5 && a < 1e16) {
    const int point = exp + 1;  // digits before the decimal point
    // 0.001 has digit 1 and exponent -3, so point is -2: two zeros go after "0." and then the
    // digit.
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      // With 85, digits "85" and point 2, no zeros are needed and ".0" is added, which keeps the
      // number a float when it is read back.
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 12345 with point 4 becomes 1234.5.
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp);
  }
  return out;
}

}  // namespace

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Zero is handled apart because layout_shortest expects a non-zero value, and v == 0 holds for
  // negative zero too, so the sign bit decides.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout_shortest(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), v);
}

std::string format_float32(float v) {
  if (!std::isfinite(v) || v == 0) return format_float(v);
  char buf[64];
  // The float overload finds the digits, so they are the shortest for 32 bits. The value is
  // widened only afterwards, where layout_shortest uses it just to choose between plain and
  // exponent form.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout_shortest(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), v);
}

std::string expected_names(const std::vector<std::string_view>& names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// ----- Reader

std::size_t Reader::array_length(std::size_t start) const {
  std::size_t n = 0;
  std::size_t i = start + 1;
  while (tape_.tokens[i].kind != Tok::EndArray) {
    const Tok k = tape_.tokens[i].kind;
    // A nested container counts as one element: its `close` index leads straight past it. In
    // [1,[2,3],4] the walk goes from token 2 to token 6 and the result is 3.
    i = (k == Tok::BeginObject || k == Tok::BeginArray) ? tape_.tokens[i].close + 1 : i + 1;
    ++n;
  }
  return n;
}

// Always returns false so that callers can write `return r.fail(...)`. Later failures are ignored
// until clear_failure, which keeps the message closest to the cause.
bool Reader::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    // The place is that of the cursor now, so report a problem before advancing past the token at
    // fault.
    failed_at_ = at_;
  }
  return false;
}

bool Reader::invalid_type(std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", found(), expected));
}

bool Reader::invalid_value(std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", found(), expected));
}

bool Reader::invalid_length(std::size_t length, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", length, expected));
}

Value Reader::value() { return value_at(tape_, at_); }

std::string Reader::message() const {
  if (!tape_.from_text || tape_.tokens.empty()) return message_;
  // The cursor may have moved past the last token, in which case the last one supplies the place.
  const std::size_t index = std::min(failed_at_, tape_.tokens.size() - 1);
  return message_ + place(tape_.text, tape_.tokens[index].pos);
}

bool fail_too_long(Reader& r, std::size_t array_start) {
  // The cursor stands on the first surplus element, whose place a text message will show. A parsed
  // value has no place, so the whole array is counted instead: three elements where two fit give
  // "invalid length 3".
  if (r.from_text()) return r.fail("trailing characters");
  return r.invalid_length(r.array_length(array_start), "fewer elements in array");
}

// Checks the spelling and splits a key into sign and magnitude: "-12" gives 12 and negative.
// Whether the number fits the map's key type is left to key_in_range in the map codec.
bool read_map_key(Reader& r, std::string_view key, std::uint64_t& magnitude, bool& negative) {
  if (key.empty() || !((key[0] >= '0' && key[0] <= '9') || key[0] == '-')) {
    return r.fail("invalid value: expected key to be a number in quotes");
  }
  negative = key[0] == '-';
  const std::string_view digits = negative ? key.substr(1) : key;
  // One text per key: no leading zeros and no "-0", or two texts would name
  // the same key and the order they came in would decide which value stays.
  const bool plain = !digits.empty() && (digits.size() == 1 || digits[0] != '0') && !(negative && digits == "0") &&
                     std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!plain) return r.fail("invalid number");
  // After the checks above only overflow can fail here, that is, a magnitude above
  // 18446744073709551615.
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (res.ec != std::errc()) return r.fail("number out of range");
  return true;
}

std::string RecordNaming::type() const {
  if (outer.empty()) return fmt::format("{} {}", prefix, name);
  return fmt::format("{} {}::{}", prefix, outer, name);
}

std::string RecordNaming::with_elements(std::size_t n) const {
  return fmt::format("{} with {} element{}", type(), n, n == 1 ? "" : "s");
}

namespace detail {

// Both return false like fail(); read_map negates the result to note that a required key is
// missing.
bool fail_missing(Reader& r, std::string_view key) { return r.fail(fmt::format("missing field `{}`", key)); }
bool fail_duplicate(Reader& r, std::string_view key) { return r.fail(fmt::format("duplicate field `{}`", key)); }

}  // namespace detail

namespace {

constexpr std::string_view kSingleKey = "invalid value: map, expected map with a single key";

// Finds the text of the current String or Key token in `names`; the resulting index is also the
// position in the description's own table. The cursor stays on the name, so a failure points at it
// and a successful caller must advance itself.
bool lookup_variant(Reader& r, const std::vector<std::string_view>& names, std::size_t& index) {
  const std::string_view s = r.string();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      index = i;
      return true;
    }
  }
  return r.fail(fmt::format("unknown variant `{}`, expected {}", s, expected_names(names)));
}

}  // namespace

bool read_enum_index(Reader& r, const std::vector<std::string_view>& names, std::size_t& index) {
  if (r.kind() == Tok::String) {
    if (!lookup_variant(r, names, index)) return false;
    r.advance();
    return true;
  }
  if (r.kind() != Tok::BeginObject) {
    return r.from_text() ? r.fail("expected value") : r.invalid_type("string or map");
  }
  const std::size_t start = r.mark();
  // Counts tokens between the braces, not members: {"a":null} has its end at start + 3, which
  // gives 2, the key and its null.
  const std::size_t members = (r.token().close - start - 1);
  r.advance();
  // {"name": null}: exactly one member, a unit value.
  if (r.kind() == Tok::EndObject) return r.from_text() ? r.fail("expected value") : r.fail(std::string(kSingleKey));
  if (!lookup_variant(r, names, index)) return false;
  r.advance();
  // The cursor is on the value here, so the message names what was found in place of null.
  if (r.kind() != Tok::Null) return r.invalid_type("unit");
  r.advance();
  if (r.kind() != Tok::EndObject || members != 2) {
    if (r.from_text()) return r.fail("expected `}`");
    r.reset(start);
    return r.fail(std::string(kSingleKey));
  }
  r.advance();
  return true;
}

bool find_tag(Reader& r, std::string_view tag_key, const std::vector<std::string_view>& tags,
              std::string_view enum_name, std::size_t& index) {
  (void)enum_name;
  const auto read_tag = [&]() {
    if (r.kind() != Tok::String) return r.invalid_type("variant identifier");
    return lookup_variant(r, tags, index);
  };
  // The array form carries the tag as its first element. On success the cursor stands on the
  // second one, where read_seq goes on.
  if (r.kind() == Tok::BeginArray) {
    r.advance();
    if (r.kind() == Tok::EndArray) return detail::fail_missing(r, tag_key);
    if (!read_tag()) return false;
    r.advance();
    return true;
  }
  r.advance();
  bool found = false;
  // The scan runs to the end even after the tag is found, so that a second tag is noticed wherever
  // it stands. The cursor ends on the closing brace, and the caller resets it to read the members.
  while (r.kind() != Tok::EndObject) {
    const bool is_tag = r.string() == tag_key;
    if (is_tag && found) return detail::fail_duplicate(r, tag_key);
    r.advance();
    if (is_tag) {
      if (!read_tag()) return false;
      found = true;
    }
    // Passes over the tag's own value as well, since read_tag does not advance.
    r.skip_value();
  }
  if (!found) return detail::fail_missing(r, tag_key);
  return true;
}

// ----- Writer

void Writer::integer(std::int64_t v) {
  // The longest 64-bit value needs 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void Writer::number(double v) {
  if (!std::isfinite(v)) {
    fail(fmt::format("cannot write the non-finite number {} (field `{}`) as JSON", format_float(v), current_key_));
    // A placeholder keeps the text well formed while writing goes on; write_into hands out no text
    // once a failure is recorded.
    out += "null";
    return;
  }
  out += format_float(v);
}

void Writer::number32(float v) {
  if (!std::isfinite(v)) {
    number(v);  // fails with the same message
    return;
  }
  out += format_float32(v);
}

// Writes a quoted JSON string. Characters beyond ASCII are copied as UTF-8 rather than escaped,
// after each sequence has been checked.
void Writer::string(std::string_view v) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < v.size()) {
    const char c = v[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const std::size_t n = utf8_sequence(v, i);
      if (n == 0) {
        fail(fmt::format("cannot write a text that is not UTF-8 (field `{}`) as JSON", current_key_));
        // Moves on by one byte only, so the scan can pick up again at the next well-formed
        // sequence.
        ++i;
        continue;
      }
      out.append(v.data() + i, n);
      i += n;
      continue;
    }
    if (const char* e = common_escape(c)) {
      out += e;
      ++i;
      continue;
    }
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 0xF];
        } else {
          out += c;
        }
    }
    ++i;
  }
  out += '"';
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: null(); break;
    case Value::value_t::boolean: boolean(v.get<bool>()); break;
    case Value::value_t::number_integer: integer(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: unsigned_integer(v.get<std::uint64_t>()); break;
    // number() keeps ".0" on whole floats, so 2.0 does not turn into an integer when the text is
    // parsed again.
    case Value::value_t::number_float: number(v.get<double>()); break;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        value(item);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // key() keeps only a view of the name for failure messages. The name lives in `v`, so the
        // view stays good while the member's value is written.
        key(it.key());
        value(*it);
      }
      out += '}';
      break;
    }
    default:
      fail("cannot write binary data as JSON");
      null();
  }
}

}  // namespace json::record
