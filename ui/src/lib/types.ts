// The backend records the shell reads. Pages add fields they need.

export interface Job {
  id: string;
  video_id?: string;
  kind?: string;
  status: string;
  current_stage?: string | null;
  progress?: number | null;
  [field: string]: unknown;
}

export interface PipelineProgress {
  job_id: string;
  stage?: string | null;
  status: string;
  progress?: number | null;
  message?: string | null;
  [field: string]: unknown;
}

export interface StageInfo {
  id: string;
  label: string;
}
