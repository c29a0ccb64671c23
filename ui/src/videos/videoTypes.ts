// Written from the video's record description (src/store/video.hpp) by tests/app/interface_contract_test.cpp; do not edit.
// BROLVEK_WRITE_INTERFACE_TYPES=1 ctest --test-dir build -R InterfaceContract writes it again.

export interface Video {
  id: string;
  title: string;
  source_type: string;
  source_id: string | null;
  source_path: string;
  local_path: string | null;
  duration_secs: number | null;
  width: number | null;
  height: number | null;
  fps: number | null;
  file_size_bytes: number | null;
  thumbnail_path: string | null;
  created_at: string;
  updated_at: string;
  media_kind: string;
}
