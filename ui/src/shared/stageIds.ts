// Written from the stage tables (src/pipeline/pipeline.hpp) by tests/app/interface_contract_test.cpp; do not edit.
// BROLVEK_WRITE_INTERFACE_TYPES=1 ctest --test-dir build -R InterfaceContract writes it again.

/** Every stage a Get Clips run may have, in run order. */
export const CLIP_STAGE_IDS = [
  "source_prep",
  "extract_audio",
  "peaks",
  "transcribe",
  "diarize",
  "detect",
  "edit",
  "score",
  "shots",
  "faces",
  "active_speaker",
  "fetch_master",
  "render",
  "cleanup",
] as const;

/** Every stage of a transcription, in run order. */
export const TRANSCRIBE_STAGE_IDS = [
  "fetch_media",
  "extract_audio",
  "transcribe",
  "diarize",
  "cleanup",
] as const;

export type StageId = (typeof CLIP_STAGE_IDS)[number] | (typeof TRANSCRIBE_STAGE_IDS)[number];
