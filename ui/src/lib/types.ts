// The backend records the shell reads, as the backend writes them.

export type { Job } from "./jobTypes";
export type { PipelineProgress } from "../bridge/eventTypes";
export type { StageInfo } from "../bridge/commandTypes";
