#pragma once
// Text overlays of a render plan as subtitle scripts: one script per fonts
// folder (the subtitle filter takes one folder), in the order the folders
// first occur. Style names count every text of the clip ("T2", "B2"), so they
// stay unique across the clip's scripts. Texts with an empty span or nothing
// visible after cleaning are left out.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/captions/font.hpp"
#include "domain/plan_tracks.hpp"

namespace pipeline::captions {

struct TextsFile {
  std::string document;
  std::filesystem::path fonts_dir;
};

using TextWithFont = std::pair<domain::plan::PlanText, SubtitleFont>;

std::vector<TextsFile> write_texts_ass(const std::vector<TextWithFont>& items, std::uint32_t width,
                                       std::uint32_t height);

// The display lines of a text: paragraphs at line feeds, each wrapped to
// `max_px`; a paragraph without words is one empty line.
std::vector<std::string> collect_text_lines(const domain::plan::PlanText& text, const StyleMetrics& metrics, double max_px);

// The words of a text split at Unicode white space.
std::vector<std::string> split_words(std::string_view text);

}  // namespace pipeline::captions
