/*
 * Reads names, weight class and variation axes out of font bytes with FreeType, and keeps faces
 * open for measuring text. read opens a library and a face for one call and returns copies, while
 * MeasuringFace::open holds the library, face, shaping font and its own bytes together. FreeType
 * reads a memory font in place, so the bytes must stay where they are while the face is in use,
 * and a face must be closed before its library.
 */
#include "platform/font_table.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H
#include FT_ADVANCES_H

#include "error/text.hpp"
#include "platform/text_shaping.hpp"

namespace platform::font_table {

namespace {

// One library per call: FreeType libraries are not shared between threads.
struct Library {
  FT_Library handle = nullptr;
  Library() {
    if (FT_Init_FreeType(&handle) != 0) handle = nullptr;
  }
  ~Library() {
    if (handle) FT_Done_FreeType(handle);
  }
};

// Declare it after its Library: destruction runs in reverse order, and FT_Done_FreeType also frees
// the faces still open, so the face has to go first.
struct Face {
  FT_Face handle = nullptr;
  ~Face() {
    if (handle) FT_Done_Face(handle);
  }
};

// Takes the high byte first: 0x77676874 becomes "wght".
std::string tag_text(FT_ULong tag) {
  return {static_cast<char>((tag >> 24) & 0xff), static_cast<char>((tag >> 16) & 0xff),
          static_cast<char>((tag >> 8) & 0xff), static_cast<char>(tag & 0xff)};
}

std::vector<Axis> axes_of(FT_Library library, FT_Face face) {
  std::vector<Axis> axes;
  if (!FT_HAS_MULTIPLE_MASTERS(face)) return axes;
  FT_MM_Var* mm = nullptr;
  if (FT_Get_MM_Var(face, &mm) != 0 || !mm) return axes;
  for (FT_UInt i = 0; i < mm->num_axis; ++i) {
    const auto& a = mm->axis[i];
    // Axis limits are 16.16 fixed-point numbers: 26214400 / 65536 is 400.
    axes.push_back({tag_text(a.tag), static_cast<float>(a.minimum / 65536.0), static_cast<float>(a.maximum / 65536.0)});
  }
  FT_Done_MM_Var(library, mm);
  return axes;
}

}  // namespace

std::optional<std::string> utf16be_to_utf8(std::string_view bytes) {
  // With an even length, the second byte that unit reads at i + 1 is within the text.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  auto unit = [&](std::size_t i) {
    // Without the casts to unsigned char, a byte of 0x80 or more could be sign-extended and spoil
    // the other half of the unit.
    return static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]));
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const char16_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
      error::text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
      // The low half has been used up here, so the loop must step over it; otherwise it would be
      // taken for an unpaired surrogate.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      error::text::append_utf8(out, u);
    }
  }
  return out;
}

std::optional<FontTables> read(std::string_view bytes) {
  Library library;
  if (!library.handle) return std::nullopt;
  Face face;
  if (FT_New_Memory_Face(library.handle, reinterpret_cast<const FT_Byte*>(bytes.data()),
                         static_cast<FT_Long>(bytes.size()), 0, &face.handle) != 0)
    return std::nullopt;
  FontTables tables;
  const FT_UInt count = FT_Get_Sfnt_Name_Count(face.handle);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName name{};
    if (FT_Get_Sfnt_Name(face.handle, i, &name) != 0) continue;
    // The stored name has no terminator and UTF-16 text holds zero bytes, so it is copied by
    // length.
    tables.names.push_back({name.platform_id, name.encoding_id, name.language_id, name.name_id,
                            std::string(reinterpret_cast<const char*>(name.string), name.string_len)});
  }
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face.handle, FT_SFNT_OS2));
  // FreeType marks a missing OS/2 table with version 0xFFFF.
  if (os2 && os2->version != 0xFFFF) tables.weight_class = os2->usWeightClass;
  tables.axes = axes_of(library.handle, face.handle);
  return tables;
}

// The library stands first so that it is destroyed last, after the face that belongs to it.
struct MeasuringFace::Handles {
  Library library;
  Face face;
  std::unique_ptr<text_shaping::ShapingFont> shaping;  // declared last: it goes before the face
};

namespace {

// Loads in two steps: the call with a null buffer only reports the length, the second fills the
// string. A missing table, an empty one and a failed load all give an empty string.
std::string sfnt_table(FT_Face face, FT_ULong tag) {
  FT_ULong length = 0;
  if (FT_Load_Sfnt_Table(face, tag, 0, nullptr, &length) != 0 || length == 0) return {};
  std::string bytes(length, '\0');
  if (FT_Load_Sfnt_Table(face, tag, 0, reinterpret_cast<FT_Byte*>(bytes.data()), &length) != 0) return {};
  return bytes;
}

}  // namespace

std::shared_ptr<MeasuringFace> MeasuringFace::open(std::string bytes) {
  std::shared_ptr<MeasuringFace> face(new MeasuringFace());
  face->handles_ = std::make_unique<Handles>();
  // The bytes move into the object before the face is opened, because the face points into bytes_;
  // moving the string afterwards could change its address.
  face->bytes_ = std::move(bytes);
  auto& h = *face->handles_;
  if (!h.library.handle) return nullptr;
  if (FT_New_Memory_Face(h.library.handle, reinterpret_cast<const FT_Byte*>(face->bytes_.data()),
                         static_cast<FT_Long>(face->bytes_.size()), 0, &h.face.handle) != 0)
    return nullptr;
  face->os2_ = sfnt_table(h.face.handle, TTAG_OS2);
  FT_ULong length = 0;
  face->has_hmtx_ = FT_Load_Sfnt_Table(h.face.handle, TTAG_hmtx, 0, nullptr, &length) == 0 && length > 0;
  h.shaping = std::make_unique<text_shaping::ShapingFont>(h.face.handle);
  return face;
}

MeasuringFace::~MeasuringFace() = default;

std::uint16_t MeasuringFace::units_per_em() const { return handles_->face.handle->units_per_EM; }
std::int16_t MeasuringFace::ascender() const { return handles_->face.handle->ascender; }
std::int16_t MeasuringFace::descender() const { return handles_->face.handle->descender; }

std::optional<std::int64_t> MeasuringFace::advance(char32_t c) const {
  FT_Face face = handles_->face.handle;
  FT_UInt glyph = FT_Get_Char_Index(face, static_cast<FT_ULong>(c));
  // Glyph 0 is the font's missing-glyph shape, so its width would not be that of the character.
  if (glyph == 0) return std::nullopt;
  FT_Fixed advance = 0;
  // FT_LOAD_NO_SCALE gives the advance in font units, so no size has to be set on the face.
  if (FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &advance) != 0) return std::nullopt;
  return static_cast<std::int64_t>(advance);
}

std::int64_t MeasuringFace::shaped_advance(std::u32string_view run) const { return handles_->shaping->advance(run); }

bool MeasuringFace::has_glyph(char32_t c) const {
  return FT_Get_Char_Index(handles_->face.handle, static_cast<FT_ULong>(c)) != 0;
}

}  // namespace platform::font_table
