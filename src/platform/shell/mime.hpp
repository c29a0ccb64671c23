#pragma once
// Content types of the files the application serves: sniffed by magic bytes
// first, then decided by the extension.
#include <cstdint>
#include <span>
#include <string_view>

namespace platform::shell::mime {

// Type found from the leading bytes alone, or "" when nothing matched.
std::string_view sniff(std::span<const std::uint8_t> bytes);

// Type by extension (case-sensitive, as the file names we ship are lower case).
std::string_view from_extension(std::string_view path);

// The rule for embedded interface files: ".svg" by extension; else the sniffed
// type unless it is missing or "text/plain", in which case the extension decides.
std::string_view for_file(std::string_view path, std::span<const std::uint8_t> bytes);

}  // namespace platform::shell::mime
