// Written from the render plan's record descriptions (src/domain/plan.hpp) by tests/app/interface_contract_test.cpp; do not edit.
// BROLVEK_WRITE_INTERFACE_TYPES=1 ctest --test-dir build -R InterfaceContract writes it again.
import type { CaptionStyle, TextStyle } from "../styles/records";

export interface NormRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface SrcView {
  cx: number;
  cy: number;
  zoom: number;
  aspect: number | null;
}

export type Ease = "none" | "linear" | "ease-in" | "ease-out" | "ease-in-out";

export interface PlanKey {
  t_ms: number;
  view: SrcView;
  ease: Ease;
}

export type BrollMedia = "footage" | "image";

export interface Dims {
  w: number;
  h: number;
}

export interface VolumePoint {
  t_ms: number;
  db: number;
}

export interface PlanBroll {
  asset_id: string;
  media: BrollMedia;
  dims: Dims;
  src_start_ms: number;
  src_end_ms: number;
  view: SrcView;
  keys: PlanKey[] | null;
  muted: boolean;
  volume: VolumePoint[];
}

export interface PlanWindow {
  frame: NormRect;
  facecam: boolean;
  contain: boolean;
  src: SrcView;
  keys: PlanKey[] | null;
  broll: PlanBroll | null;
}

export interface PlanSegment {
  src_start_ms: number;
  src_end_ms: number;
  windows: PlanWindow[];
}

export interface PlanFx {
  tl_start_ms: number;
  tl_end_ms: number;
  effect: string;
}

export interface PlanText {
  tl_start_ms: number;
  tl_end_ms: number;
  content: string;
  style: TextStyle;
  x: number;
  y: number;
  size: number;
}

export interface PlanWord {
  text: string;
  start_ms: number;
  end_ms: number;
}

export interface PlanPage {
  start_ms: number;
  end_ms: number;
  words: PlanWord[];
}

export interface PlanCaption {
  tl_start_ms: number;
  tl_end_ms: number;
  x: number;
  y: number;
  size: number;
  style: CaptionStyle;
  pages: PlanPage[];
}

export interface CensorSpan {
  tl_start_ms: number;
  tl_end_ms: number;
}

export interface PlanCensor {
  spans: CensorSpan[];
  sfx_asset_id: string | null;
}

export interface PlanMusic {
  asset_id: string;
  tl_start_ms: number;
  tl_end_ms: number;
  song_offset_ms: number;
  volume: VolumePoint[];
}

export interface PlanWatermark {
  path: string;
  tl_start_ms: number;
  tl_end_ms: number;
  x: number;
  y: number;
  size: number;
  opacity: number;
}

export interface RenderPlan {
  ratio: string;
  segments: PlanSegment[];
  color_fx: PlanFx[];
  texts: PlanText[];
  caption: PlanCaption | null;
  censor: PlanCensor | null;
  music: PlanMusic[];
  voice_volume: VolumePoint[];
  watermarks: PlanWatermark[];
}
