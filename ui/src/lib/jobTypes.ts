// Written from the job's record description (src/store/job.hpp) by tests/app/interface_contract_test.cpp; do not edit.
// BROLVEK_WRITE_INTERFACE_TYPES=1 ctest --test-dir build -R InterfaceContract writes it again.
import type { PipelineConfig } from "../getclips/pipelineConfigTypes";

export type JobKind = "get-clips" | "rerun-get-clips" | "transcribe";

export interface Job {
  id: string;
  video_id: string;
  kind: JobKind;
  pipeline_config: PipelineConfig | null;
  status: string;
  current_stage: string | null;
  progress: number;
  artifacts: Record<string, string>;
  error_message: unknown;
  notice: string | null;
  started_at: string | null;
  completed_at: string | null;
  created_at: string;
  updated_at: string;
}
