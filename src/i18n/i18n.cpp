/*
 * Turns message keys with parameters into text in one of eight languages, and converts messages to
 * and from JSON. Translation runs from translate through plural_lookup, which takes the key form
 * that fits the count, to interpolate, which fills in the placeholders; a text missing in the
 * chosen language is looked up again in English. The catalogues are parsed once per language on
 * first use and only read afterwards, while the process-wide language sits behind a shared lock.
 * Incoming JSON passes parse_json_checked before msg_from_value checks its shape, and failures
 * there come back as error strings.
 */
#include "i18n/i18n.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "error/try.hpp"

namespace i18n {

namespace detail {
// The catalogue documents, in Locale order; generated at build time from locales/<code>.json.
extern const std::string_view catalogue_sources[8];
}  // namespace detail

namespace {

// Indexed by the numeric value of Locale and paired by position with kLocales in locale_from_code,
// so the order must match both.
constexpr std::array<std::string_view, 8> kCodes = {"en", "de", "fr", "it", "es", "pl", "nl", "ro"};

// The result indexes eight-element arrays without a bounds check, so the argument must be one of
// the enumerators.
std::size_t index_of(Locale locale) { return static_cast<std::size_t>(locale); }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The absolute value without overflow: the most negative count has no signed opposite.
std::uint64_t magnitude(std::int64_t n) {
  // Unsigned subtraction wraps by definition: -1 converts to 2^64 - 1, and 0 minus that gives 1.
  // The lowest int64 value gives 2^63.
  return n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

struct CurrentLocale {
  std::shared_mutex lock;
  Locale value = Locale::En;
};

CurrentLocale& current() {
  static CurrentLocale state;
  return state;
}

using Catalogue = std::unordered_map<std::string, std::string>;

Catalogue load_catalogue(Locale locale) {
  Catalogue result;
  try {
    auto doc = nlohmann::json::parse(catalogue_source(locale));
    // Iterating a JSON array would yield its indices as keys, so a document that is not an object
    // is refused before the loop.
    if (!doc.is_object()) {
      std::fprintf(stderr, "i18n: locales/%s.json is unreadable (not a JSON object)\n",
                   std::string(code(locale)).c_str());
      return result;
    }
    for (auto& [key, value] : doc.items()) {
      // Members that are not strings are skipped, so their keys count as untranslated and take the
      // usual fallbacks.
      if (value.is_string()) result.emplace(key, value.get<std::string>());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "i18n: locales/%s.json is unreadable (%s)\n", std::string(code(locale)).c_str(), e.what());
    // An empty catalogue is the sign of failure: plural_lookup then finds nothing and translate
    // goes on to English or the key.
    result.clear();
  }
  return result;
}

// Each language has its own once flag, so threads asking for the same one wait for a single load
// and the others are not held up. A failed load is kept as an empty catalogue and not retried. The
// map does not change after loading, so readers need no lock and the pointer stays valid.
const Catalogue* lookup_catalogue(Locale locale) {
  static std::array<std::once_flag, 8> once;
  static std::array<Catalogue, 8> catalogues;
  auto i = index_of(locale);
  std::call_once(once[i], [&] { catalogues[i] = load_catalogue(locale); });
  return &catalogues[i];
}

std::optional<std::string> find(const Catalogue& catalogue, const std::string& key) {
  auto it = catalogue.find(key);
  if (it == catalogue.end()) return std::nullopt;
  return it->second;
}

// Throws while parsing when one object names a member twice.
struct DuplicateMember {
  std::string name;
};

}  // namespace

std::string_view code(Locale locale) { return kCodes[index_of(locale)]; }

std::optional<Locale> locale_from_code(std::string_view text) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == text) return kLocales[i];
  }
  return std::nullopt;
}

std::optional<Locale> parse_locale_tag(std::string_view tag) {
  tag = trim(tag);
  // Keeps only the language part: "DE_de.UTF-8" is cut at "_" to "DE" and lowered to "de". Without
  // a separator the position is npos and the whole tag is taken.
  auto end = tag.find_first_of("-_.@");
  std::string primary(tag.substr(0, end));
  if (primary.empty()) return std::nullopt;
  for (auto& c : primary) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return locale_from_code(primary);
}

std::optional<Locale> locale_from_tag(std::string_view tag) { return parse_locale_tag(tag); }

std::optional<Locale> system_language() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset. The first one with content decides alone: if its language
    // is not among the eight, the result is empty and later variables are not read.
    if (value == nullptr || *value == '\0') continue;
    std::string_view text(value);
    // LANGUAGE is a colon-separated priority list; its first entry is the preferred one.
    return parse_locale_tag(text.substr(0, text.find(':')));
  }
  return std::nullopt;
}

Locale current_locale() {
  std::shared_lock guard(current().lock);
  return current().value;
}

void set_current_locale(Locale locale) {
  std::unique_lock guard(current().lock);
  current().value = locale;
}

std::string_view plural_category(Locale locale, std::int64_t count) {
  const std::uint64_t n = magnitude(count);
  // French, Italian and Spanish use "many" for whole millions: 2,000,000 qualifies, 2,500,000 does
  // not. Zero is divisible too, so it is excluded explicitly.
  const bool millions = n != 0 && n % 1'000'000 == 0;
  switch (locale) {
    case Locale::En:
    case Locale::De:
    case Locale::Nl:
      return n == 1 ? "one" : "other";
    case Locale::Fr:
      if (n == 0 || n == 1) return "one";
      return millions ? "many" : "other";
    case Locale::It:
    case Locale::Es:
      if (n == 1) return "one";
      return millions ? "many" : "other";
    case Locale::Pl: {
      if (n == 1) return "one";
      const auto last = n % 10, last_two = n % 100;
      // 22 ends in 2 and gives "few"; 12 and 112 fall in the 12 to 14 exception and give "many",
      // as do 0, 5 and 21.
      if (last >= 2 && last <= 4 && !(last_two >= 12 && last_two <= 14)) return "few";
      return "many";
    }
    case Locale::Ro: {
      if (n == 1) return "one";
      const auto last_two = n % 100;
      // The last two digits decide: 102 and 119 give "few", 101 and 120 give "other".
      if (n == 0 || (last_two >= 2 && last_two <= 19)) return "few";
      return "other";
    }
  }
  return "other";
}

// With Polish, key "files" and count 5, this tries "files_many", then "files_other", then "files".
// Without a count only the plain key is tried.
std::optional<std::string> plural_lookup(Locale locale, std::string_view key, std::optional<std::int64_t> count) {
  const Catalogue& entries = catalogue(locale);
  if (entries.empty()) return std::nullopt;
  std::string plain(key);
  if (!count) return find(entries, plain);
  const std::string category(plural_category(locale, *count));
  if (auto text = find(entries, plain + "_" + category)) return text;
  if (auto text = find(entries, plain + "_other")) return text;
  return find(entries, plain);
}

// Inserted values are not scanned again, so braces inside a parameter stay literal. In "{{name}}"
// the first brace fails the name check and is kept, then "{name}" is replaced, leaving the value
// in single braces.
std::string interpolate(std::string_view text, const std::map<std::string, Arg>& params) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto open = text.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    auto close = text.find('}', open + 1);
    bool well_formed = close != std::string_view::npos && close > open + 1;
    for (auto i = open + 1; well_formed && i < close; ++i) well_formed = is_name_char(text[i]);
    if (!well_formed) {
      // Not a placeholder: keep the brace and rescan what follows it.
      out.push_back('{');
      pos = open + 1;
      continue;
    }
    std::string name(text.substr(open + 1, close - open - 1));
    auto it = params.find(name);
    if (it == params.end()) {
      // An unknown name keeps its placeholder, braces included.
      out.append(text.substr(open, close - open + 1));
    } else if (auto* number = std::get_if<std::int64_t>(&it->second)) {
      out.append(std::to_string(*number));
    } else {
      out.append(std::get<std::string>(it->second));
    }
    pos = close + 1;
  }
  return out;
}

std::string translate(const Msg& msg, Locale locale) {
  std::optional<std::int64_t> count;
  if (auto it = msg.params.find("count"); it != msg.params.end()) {
    // Only an integer "count" selects a plural form; a string under that name is still
    // interpolated but leads to the plain key.
    if (auto* number = std::get_if<std::int64_t>(&it->second)) count = *number;
  }
  auto text = plural_lookup(locale, msg.key, count);
  // The category is worked out anew by English rules: 5 is "many" in Polish but "other" here.
  if (!text && locale != Locale::En) text = plural_lookup(Locale::En, msg.key, count);
  if (!text) return msg.key;
  return interpolate(*text, msg.params);
}

std::string translate(const Msg& msg) { return translate(msg, current_locale()); }

const std::unordered_map<std::string, std::string>& catalogue(Locale locale) { return *lookup_catalogue(locale); }

std::string_view catalogue_source(Locale locale) { return detail::catalogue_sources[index_of(locale)]; }

nlohmann::ordered_json to_value(const Msg& msg) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["key"] = msg.key;
  if (!msg.params.empty()) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [name, arg] : msg.params) {
      // Numbers are written as JSON numbers, not strings, so that arg_from_value restores the same
      // kind of argument.
      if (auto* number = std::get_if<std::int64_t>(&arg)) {
        params[name] = *number;
      } else {
        params[name] = std::get<std::string>(arg);
      }
    }
    out["params"] = std::move(params);
  }
  return out;
}

std::string to_json(const Msg& msg) { return dump_compact(to_value(msg)); }

std::expected<Arg, std::string> arg_from_value(const nlohmann::json& value) {
  // The parser stores non-negative integers as unsigned, hence the range check below:
  // 9223372036854775808 would otherwise turn negative in the signed conversion. Fractions,
  // booleans and null end in the final error.
  if (value.is_number_integer()) {
    // Unsigned values above the signed range are not a Num.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(std::string("data did not match any variant of untagged enum Arg"));
    }
    return Arg{value.get<std::int64_t>()};
  }
  if (value.is_string()) return Arg{value.get<std::string>()};
  return std::unexpected(std::string("data did not match any variant of untagged enum Arg"));
}

// "params" may be absent, but if present it must be an object, so null is refused. The first bad
// argument ends the conversion with its error, and members with other names are ignored.
std::expected<Msg, std::string> msg_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct Msg"));
  auto key = value.find("key");
  if (key == value.end()) return std::unexpected(std::string("missing field `key`"));
  if (!key->is_string()) return std::unexpected(std::string("invalid type: expected a string for `key`"));
  Msg msg{key->get<std::string>(), {}};
  auto params = value.find("params");
  if (params != value.end()) {
    if (!params->is_object()) return std::unexpected(std::string("invalid type: expected a map for `params`"));
    for (auto& [name, arg_value] : params->items()) {
      BROLVEK_TRY(arg, arg_from_value(arg_value));
      msg.params.emplace(name, std::move(*arg));
    }
  }
  return msg;
}

std::expected<Msg, std::string> msg_from_json(std::string_view text) {
  BROLVEK_TRY(value, parse_json_checked(text));
  return msg_from_value(*value);
}

std::expected<nlohmann::json, std::string> parse_json_checked(std::string_view text) {
  // One set of member names per open object; a key event checks the innermost.
  std::vector<std::vector<std::string>> open_objects;
  // The stack keeps nested objects apart: {"a":{"a":1}} passes, {"a":1,"a":2} is rejected. The
  // check has to happen during parsing, because the finished object holds each name only once.
  auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty()) {
      auto name = parsed.get<std::string>();
      auto& seen = open_objects.back();
      for (const auto& earlier : seen) {
        if (earlier == name) throw DuplicateMember{name};
      }
      seen.push_back(std::move(name));
    }
    // Returning false would make the parser drop the element.
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateMember& duplicate) {
    return std::unexpected("duplicate field `" + duplicate.name + "`");
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace i18n
