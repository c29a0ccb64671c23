#pragma once
// The OpenType and TrueType font-table reader (FreeType): of the first font
// of a file (collection index 0), the records of its `name` table, the weight
// class of its `OS/2` table and the axes of its `fvar` table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::font_table {

struct NameRecord {
  std::uint16_t platform_id = 0;
  std::uint16_t encoding_id = 0;
  std::uint16_t language_id = 0;
  std::uint16_t name_id = 0;
  std::string bytes;  // as stored: UTF-16 big-endian for the Unicode and Windows platforms
};

struct Axis {
  std::string tag;  // four characters, "wght"
  float min = 0;
  float max = 0;
};

struct FontTables {
  std::vector<NameRecord> names;           // in table order
  std::optional<std::uint16_t> weight_class;  // none without a readable OS/2 table
  std::vector<Axis> axes;                  // in table order
};

// None when the bytes hold no font FreeType can open.
std::optional<FontTables> read(std::string_view bytes);

// UTF-16 big-endian to UTF-8; none for an odd length or an unpaired surrogate.
std::optional<std::string> utf16be_to_utf8(std::string_view bytes);

}  // namespace platform::font_table
