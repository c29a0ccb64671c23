// Written from the clip's record description (src/store/clip.hpp) by tests/app/interface_contract_test.cpp; do not edit.
// BROLVEK_WRITE_INTERFACE_TYPES=1 ctest --test-dir build -R InterfaceContract writes it again.

export interface TimeRange {
  start_ms: number;
  end_ms: number;
}

export interface BrollInsert {
  asset_id: string;
  at_ms: number;
  duration_ms: number;
}

export interface EditDecisions {
  music_asset_id: string | null;
  color_effect: string;
  sfx: boolean;
  broll: BrollInsert[];
  emphasis_ms: number[];
}

export interface Clip {
  id: string;
  video_id: string;
  job_id: string;
  title: string;
  description: string;
  hook: string | null;
  score: number;
  segments: TimeRange[];
  start_ms: number;
  end_ms: number;
  edit: EditDecisions;
  status: string;
  output_path: string | null;
  quality: string | null;
  render_error: unknown;
}
