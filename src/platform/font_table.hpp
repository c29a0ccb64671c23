#pragma once
// The OpenType and TrueType font-table reader (FreeType): of the first font
// of a file (collection index 0), the records of its `name` table, the weight
// class of its `OS/2` table and the axes of its `fvar` table.
#include <cstdint>
#include <memory>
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

// A font opened for measuring text: its vertical metrics, its raw OS/2 table
// and the advance of a character's glyph. One thread at a time.
class MeasuringFace {
 public:
  // None when the bytes hold no font FreeType can open.
  static std::shared_ptr<MeasuringFace> open(std::string bytes);
  ~MeasuringFace();
  MeasuringFace(const MeasuringFace&) = delete;
  MeasuringFace& operator=(const MeasuringFace&) = delete;

  std::uint16_t units_per_em() const;
  // As FreeType reports them (hhea, falling back to OS/2), in font units.
  std::int16_t ascender() const;
  std::int16_t descender() const;
  // The OS/2 table as stored; empty without one.
  const std::string& os2() const { return os2_; }
  bool has_horizontal_metrics() const { return has_hmtx_; }
  // The advance of the glyph the character map gives the character, in font
  // units; none without a glyph or a readable advance.
  std::optional<std::int64_t> advance(char32_t c) const;
  // The advance of the run shaped whole (joined letters, ligatures, kerning),
  // in font units.
  std::int64_t shaped_advance(std::u32string_view run) const;
  // Whether the character map gives the character a glyph.
  bool has_glyph(char32_t c) const;

 private:
  MeasuringFace() = default;
  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::string bytes_;  // FreeType reads the face from these bytes
  std::string os2_;
  bool has_hmtx_ = false;
};

// UTF-16 big-endian to UTF-8; none for an odd length or an unpaired surrogate.
std::optional<std::string> utf16be_to_utf8(std::string_view bytes);

}  // namespace platform::font_table
