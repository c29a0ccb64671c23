// Written from the Get Clips configuration's record descriptions (src/domain/pipeline_config.hpp) by tests/app/interface_contract_test.cpp; do not edit.
// BROLVEK_WRITE_INTERFACE_TYPES=1 ctest --test-dir build -R InterfaceContract writes it again.
import type { CaptionStyle } from "../styles/records";

export interface DetectionConfig {
  genre: string;
  clip_length: [number, number];
  prompt: string;
  max_clips: number | null;
}

export interface CaptionConfig {
  enabled: boolean;
  x: number;
  y: number;
  size: number;
  style: CaptionStyle;
}

export interface BrandingConfig {
  watermark_path: string | null;
  x: number;
  y: number;
  size: number;
  opacity: number;
}

export interface LayoutConfig {
  ratio: string;
  mode: string;
  quality: string;
}

export interface EditingStyleConfig {
  enabled: boolean;
  sfx: boolean;
  music: string;
  color_effect: string;
  color_effect_auto: boolean;
  broll: boolean;
  prompt: string;
  music_pool: string[];
  broll_pool: string[];
}

export interface ModelConfig {
  provider: string;
  model: string;
}

export interface PipelineConfig {
  range: [number, number];
  detection: DetectionConfig;
  captions: CaptionConfig;
  branding: BrandingConfig;
  layout: LayoutConfig;
  editing_style: EditingStyleConfig;
  model: ModelConfig;
}
