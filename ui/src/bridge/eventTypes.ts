// Written from the event payloads' record descriptions by tests/app/interface_contract_test.cpp; do not edit.
// BROLVEK_WRITE_INTERFACE_TYPES=1 ctest --test-dir build -R InterfaceContract writes it again.
import type { ErrorPayload } from "./types";

export interface AssetsProgress {
  status: string;
  current_file: string;
  file_index: number;
  total_files: number;
  downloaded_bytes: number;
  total_bytes: number;
  fraction: number;
  error: string | null;
}

export interface CalibrationProgress {
  status: string;
  phase: string;
  fraction: number;
  error: ErrorPayload | null;
}

export interface EditorAnalysisProgress {
  video_id: string;
  stage: string;
  fraction: number;
  status: string;
  error: string | null;
}

export interface ExportProgress {
  clip_id: string;
  stage: string;
  fraction: number;
  status: string;
  error: string | null;
  quality: string | null;
}

export interface PipelineProgress {
  job_id: string;
  stage: string;
  stage_label: string;
  stage_index: number;
  total_stages: number;
  progress: number;
  status: string;
  error: string | null;
  notice?: string | null;
  notice_message?: string | null;
}

export interface UpdateProgress {
  status: string;
  downloaded_bytes: number;
  total_bytes: number | null;
  error: string | null;
}

/** The payload of each event the backend sends; `listen` and `useEvent` check it. */
export interface EventTypes {
  "assets://progress": AssetsProgress;
  "calibrate://progress": CalibrationProgress;
  "editor-analysis://progress": EditorAnalysisProgress;
  "export://progress": ExportProgress;
  "pipeline://progress": PipelineProgress;
  "update://progress": UpdateProgress;
}
