/*
 * Defines the value types of a saved preset and the JSON descriptions through which json::record
 * handles them. SaveConfigPreset wraps a PresetConfig with its name, so describing the outer type
 * relies on the description of the inner one. The pointer parameter of describe_json is unnamed
 * and serves only to select the overload by type.
 */
#pragma once
// A saved configuration: a run's configuration without its range, which
// belongs to a video's run rather than to a reusable preset.
#include <string>

#include "domain/pipeline_config.hpp"
#include "json/record.hpp"

namespace domain::config_preset {

using pipeline_config::BrandingConfig;
using pipeline_config::CaptionConfig;
using pipeline_config::DetectionConfig;
using pipeline_config::EditingStyleConfig;
using pipeline_config::LayoutConfig;
using pipeline_config::ModelConfig;

struct PresetConfig {
  DetectionConfig detection;
  CaptionConfig captions;
  BrandingConfig branding;
  LayoutConfig layout;
  EditingStyleConfig editing_style;
  ModelConfig model;
  bool operator==(const PresetConfig&) const = default;
};

// The input of saving a preset.
struct SaveConfigPreset {
  std::string name;
  PresetConfig config;
  bool operator==(const SaveConfigPreset&) const = default;
};

constexpr auto describe_json(const PresetConfig*) {
  using namespace json::record;
  // Branding, editing_style and model are marked or_default, so a stored preset that lacks them
  // still reads, with those sections at their defaults. A section added later needs the same mark
  // if presets saved before it are to stay readable.
  return record<PresetConfig>("PresetConfig",
                              field("detection", &PresetConfig::detection),
                              field("captions", &PresetConfig::captions),
                              field("branding", &PresetConfig::branding).or_default(),
                              field("layout", &PresetConfig::layout),
                              field("editing_style", &PresetConfig::editing_style).or_default(),
                              field("model", &PresetConfig::model).or_default());
}

constexpr auto describe_json(const SaveConfigPreset*) {
  using namespace json::record;
  return record<SaveConfigPreset>("SaveConfigPreset",
                                  field("name", &SaveConfigPreset::name),
                                  field("config", &SaveConfigPreset::config));
}

}  // namespace domain::config_preset
