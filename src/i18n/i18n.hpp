#pragma once
// Interface languages, the eight embedded message catalogues, and the
// translation of a Msg into text with plural forms and parameter interpolation.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "i18n/msg.hpp"

namespace i18n {

// The interface language; the order (index 0 to 7) is fixed.
enum class Locale : std::uint8_t { En, De, Fr, It, Es, Pl, Nl, Ro };

inline constexpr std::array<Locale, 8> kLocales = {Locale::En, Locale::De, Locale::Fr, Locale::It,
                                                   Locale::Es, Locale::Pl, Locale::Nl, Locale::Ro};

// "en", "de", ...
std::string_view code(Locale locale);
// Exactly one of the eight lower-case codes.
std::optional<Locale> locale_from_code(std::string_view code);
// A Locale from an operating-system or stored language tag ("de-DE", "DE_de.UTF-8", "fr@euro").
std::optional<Locale> parse_locale_tag(std::string_view tag);
// Same as parse_locale_tag; the name other modules use.
std::optional<Locale> locale_from_tag(std::string_view tag);
// The user's first preferred interface language from the environment (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG: the first one set and not empty), parsed as a tag.
std::optional<Locale> system_language();

// The process-wide interface language (English until start-up sets it).
Locale current_locale();
void set_current_locale(Locale locale);

// "one", "few", "many" or "other" for a count in a language.
std::string_view plural_category(Locale locale, std::int64_t count);

// The catalogue text of a key (with a count: key_<category>, key_other, key).
std::optional<std::string> plural_lookup(Locale locale, std::string_view key, std::optional<std::int64_t> count);

// Replaces each "{name}" whose parameter is given; malformed braces stay as written.
std::string interpolate(std::string_view text, const std::map<std::string, Arg>& params);

// The text of a message in a language, falling back to English, then to the key. Never fails.
std::string translate(const Msg& msg, Locale locale);
// The same in the current interface language.
std::string translate(const Msg& msg);

// One language's catalogue, parsed at first use; empty when its document is unreadable.
const std::unordered_map<std::string, std::string>& catalogue(Locale locale);
// The embedded JSON document of a language's catalogue.
std::string_view catalogue_source(Locale locale);

// JSON forms of Msg and Arg. Msg: {"key":...,"params":{...}} with "params" only when
// not empty, entries in name order, written compactly.
nlohmann::ordered_json to_value(const Msg& msg);
std::string to_json(const Msg& msg);
std::expected<Arg, std::string> arg_from_value(const nlohmann::json& value);
std::expected<Msg, std::string> msg_from_value(const nlohmann::json& value);
std::expected<Msg, std::string> msg_from_json(std::string_view text);

// Parses JSON text, rejecting a member given twice in one object ("duplicate field `k`")
// and trailing characters. Shared by the few small records of this module and error.
std::expected<nlohmann::json, std::string> parse_json_checked(std::string_view text);
// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace i18n
