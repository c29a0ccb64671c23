// Written from the command registry's argument and result records by tests/app/interface_contract_test.cpp; do not edit.
// BROLVEK_WRITE_INTERFACE_TYPES=1 ctest --test-dir build -R InterfaceContract writes it again.
import type { RenderPlan } from "../export/planTypes";
import type { BrandingConfig, CaptionConfig, DetectionConfig, EditingStyleConfig, LayoutConfig, ModelConfig, PipelineConfig } from "../getclips/pipelineConfigTypes";
import type { Job } from "../lib/jobTypes";
import type { Asset, AssetKind } from "../library/assetTypes";
import type { Clip, TimeRange } from "../videos/clipTypes";
import type { Video } from "../videos/videoTypes";
import type { ErrorPayload } from "./types";

export type NoArgs = Record<string, never>;

export interface AboutInfo {
  version: string;
  platform: string;
  debug_build: boolean;
}

export interface KindArgs {
  kind: AssetKind;
}

export interface AssetsStatus {
  ready: boolean;
  total_bytes: number;
  present_bytes: number;
  pending_count: number;
  total_count: number;
}

export type CeilingKind = "encoder" | "memory";

export interface Ceiling {
  kind: CeilingKind;
  max: number;
}

export interface StageReport {
  stage: string;
  backend: string;
  workers: number | null;
  limit: Ceiling | null;
}

export interface CalibrationStatus {
  needed: boolean;
  measured_at: string | null;
  stages: StageReport[];
  error: ErrorPayload | null;
}

export interface CancelExportArgs {
  clipId: string;
}

export interface JobIdArgs {
  jobId: string;
}

export interface CheckArgs {
  scheduled?: boolean | null;
}

export interface UpdateInfo {
  version: string;
  current_version: string;
  notes: string;
  pub_date: string | null;
  critical: boolean;
}

export interface ClearCacheResult {
  freed_bytes: number;
  cleared: string[];
}

export interface KeyStatus {
  present: boolean;
  hint: string;
}

export interface CountArgs {
  query?: string | null;
}

export interface UrlVideoSource {
  url: string;
  title: string;
  duration_secs: number;
  width: number;
  height: number;
  fps: number;
  thumbnail_url: string;
  extractor: string;
}

export interface FileVideoSource {
  path: string;
  file_name: string;
  duration_secs: number;
  width: number;
  height: number;
  fps: number;
  file_size_bytes: number;
}

export type VideoSourceInput = ({ type: "url" } & UrlVideoSource) | ({ type: "file" } & FileVideoSource);

export interface CreateJobInput {
  source: VideoSourceInput;
  pipeline_config: PipelineConfig;
}

export interface CreateJobArgs {
  input: CreateJobInput;
}

export type PromptKind = "detect" | "edit";

export interface NewPromptArgs {
  kind: PromptKind;
  promptText: string;
}

export interface PromptPreset {
  id: string;
  kind: PromptKind;
  name: string;
  prompt_text: string;
  is_builtin: boolean;
  created_at: string;
  updated_at: string;
}

export interface RerunArgs {
  videoId: string;
  pipelineConfig: PipelineConfig;
}

export interface NewTicketArgs {
  kind: string;
  subject: string;
  body: string;
  includeDiagnostics: boolean;
  images: string[];
}

export interface Ticket {
  id: string;
  kind: string;
  subject: string;
  status: string;
  created_at: string;
  last_message_at: string;
  unread: boolean;
}

export interface Attachment {
  id: string;
  content_type: string;
  byte_size: number;
  state: string;
  url: string;
}

export interface TicketMessage {
  id: string;
  author_kind: string;
  author_label: string;
  body: string;
  diagnostics: string;
  created_at: string;
  attachments: Attachment[];
}

export interface Unattached {
  name: string;
  message: string;
}

export interface SentThread {
  ticket: Ticket;
  messages: TicketMessage[];
  unattached: Unattached[];
}

export interface UrlMediaSource {
  url: string;
  title: string;
  duration_secs: number;
  thumbnail_url: string;
  extractor: string;
}

export interface FileMediaSource {
  path: string;
  file_name: string;
  duration_secs: number;
  has_video: boolean;
  width: number | null;
  height: number | null;
  fps: number | null;
  file_size_bytes: number;
}

export type MediaSourceInput = ({ type: "url" } & UrlMediaSource) | ({ type: "file" } & FileMediaSource);

export interface CreateTranscriptionInput {
  source: MediaSourceInput;
}

export interface TranscriptionArgs {
  input: CreateTranscriptionInput;
}

export interface LlmModelChoice {
  chosen: boolean;
  model: ModelConfig;
}

export interface PromptKindArgs {
  kind: PromptKind;
}

export interface IdArgs {
  id: string;
}

export interface ClipIdArgs {
  clipId: string;
}

export interface FamilyArgs {
  family: string;
}

export interface VideoIdArgs {
  videoId: string;
}

export interface PathArgs {
  path: string;
}

export interface DownloadClipArgs {
  clipId: string;
  destPath: string;
}

export interface DownloadClipsArgs {
  clipIds: string[];
  destDir: string;
}

export interface DownloadClipsResult {
  saved: string[];
  skipped: number;
}

export interface CensorWordArgs {
  word: string;
}

export type JobScope = "clips" | "transcribe";

export interface ActiveJobArgs {
  scope?: JobScope | null;
}

export interface VideoWindowArgs {
  videoId: string;
  startMs: number;
  endMs: number;
}

export interface FaceBox {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface PathPoint {
  ts_ms: number;
  bbox: FaceBox;
}

export interface FollowPath {
  person_id: number;
  is_primary: boolean;
  points: PathPoint[];
  cuts: number[];
  camera_cuts: number[];
}

export interface FilmstripArgs {
  videoId: string;
  intervalMs: number;
  startMs: number;
  endMs: number;
}

export interface FilmstripFrame {
  t_ms: number;
  path: string;
}

export interface Filmstrip {
  interval_ms: number;
  height: number;
  frames: FilmstripFrame[];
}

export interface MusicGainArgs {
  videoId: string;
  assetId: string;
  ranges: TimeRange[];
}

export interface StageInfo {
  id: string;
  label: string;
}

export interface SpeakerTimelineEntry {
  start_ms: number;
  person_id: number;
}

export interface StageTiming {
  stage: string;
  label: string;
  status: string;
  duration_ms: number;
  started_at: string;
  ended_at: string;
}

export interface PreviewOriginal {
  path: string;
  offset_ms: number;
}

export interface PreviewProgress {
  progress: number;
  original: PreviewOriginal | null;
}

export interface WaveformArgs {
  videoId: string;
  width: number;
  startMs?: number | null;
  endMs?: number | null;
}

export interface WaveformWindow {
  width: number;
  start_ms: number;
  end_ms: number;
  peaks: number[];
}

export interface AssetPageArgs {
  kind: AssetKind;
  offset: number;
  limit: number;
  query: string;
  tags: string[];
}

export interface PresetConfig {
  detection: DetectionConfig;
  captions: CaptionConfig;
  branding: BrandingConfig;
  layout: LayoutConfig;
  editing_style: EditingStyleConfig;
  model: ModelConfig;
}

export interface ConfigPreset {
  id: string;
  name: string;
  config: PresetConfig;
  created_at: string;
  updated_at: string;
}

export interface FontFaceEntry {
  path: string;
  weight: number;
}

export interface FontEntry {
  family: string;
  path: string;
  is_builtin: boolean;
  faces: FontFaceEntry[];
  wght_range: [number, number] | null;
}

export interface LlmModelInfo {
  id: string;
  provider: string;
  label: string;
  blurb: string;
  needs_network: boolean;
  needs_key: boolean;
  is_default: boolean;
  est_cost_per_hour_usd: number | null;
}

export interface StyleKindArgs {
  kind: string;
}

export interface StylePreset {
  id: string;
  name: string;
  kind: string;
  style: unknown;
  created_at: string;
  updated_at: string;
}

export interface TranscriptPageArgs {
  offset: number;
  limit: number;
  query?: string | null;
}

export interface TranscriptSummary {
  language: string;
  duration_ms: number;
  segment_count: number;
  word_count: number;
  speaker_count: number | null;
  preview: string;
  offset_ms: number;
  edited_at: string | null;
  created_at: string;
  updated_at: string;
}

export interface TranscriptListRow {
  video: Video;
  origin: JobScope;
  status: string | null;
  job_id: string | null;
  transcript: TranscriptSummary | null;
}

export interface PageArgs {
  offset: number;
  limit: number;
}

export interface VideoListRow {
  video: Video;
  clip_count: number;
  status: string | null;
}

export interface LocalModelStatus {
  file: string;
  dir: string;
  present: boolean;
}

export interface TicketIdArgs {
  ticketId: string;
}

export interface NoteArgs {
  note: string;
}

export interface NewMessageArgs {
  ticketId: string;
  body: string;
  images: string[];
}

export interface MediaProbe {
  path: string;
  file_name: string;
  duration_secs: number;
  has_video: boolean;
  width: number | null;
  height: number | null;
  fps: number | null;
  file_size_bytes: number;
  format_name: string;
}

export interface UrlArgs {
  url: string;
}

export interface UrlProbe {
  url: string;
  title: string;
  duration_secs: number;
  width: number;
  height: number;
  fps: number;
  thumbnail_url: string;
  extractor: string;
}

export interface VideoProbe {
  path: string;
  file_name: string;
  duration_secs: number;
  width: number;
  height: number;
  fps: number;
  file_size_bytes: number;
  format_name: string;
}

export interface CensorWordsArgs {
  words: string[];
}

export type ExportFormat = "txt" | "srt" | "vtt" | "json";

export interface ExportOptions {
  speakers: boolean;
  timestamps: boolean;
  align_to_source: boolean;
}

export interface RenderArgs {
  videoId: string;
  format: ExportFormat;
  options: ExportOptions;
  maxChars?: number | null;
}

export interface RunCalibrationArgs {
  force: boolean;
}

export interface SaveConfigPreset {
  name: string;
  config: PresetConfig;
}

export interface ConfigPresetArgs {
  input: SaveConfigPreset;
}

export interface SaveStylePreset {
  name: string;
  kind: string;
  style: unknown;
}

export interface StylePresetArgs {
  input: SaveStylePreset;
}

export interface SaveArgs {
  videoId: string;
  format: ExportFormat;
  options: ExportOptions;
  destPath: string;
}

export interface ModelArgs {
  model: ModelConfig;
}

export interface KeyArgs {
  key: string;
}

export type Locale = "en" | "de" | "fr" | "it" | "es" | "pl" | "nl" | "ro";

export interface LocaleArgs {
  locale: Locale;
}

export interface StorageUsage {
  root: string;
  proxies_bytes: number;
  artifacts_bytes: number;
  clips_bytes: number;
  assets_bytes: number;
  library_bytes: number;
  database_bytes: number;
  clearable_bytes: number;
  other_bytes: number;
  total_bytes: number;
}

export interface DiagnosticsStage {
  stage: string;
  label: string;
  backend: string;
  workers: number | null;
  note: string | null;
  limit: Ceiling | null;
}

export interface DiagnosticsCalibration {
  measured_at: string | null;
  error: string | null;
  fingerprint: string;
  stages: DiagnosticsStage[];
}

export interface EnvOverride {
  name: string;
  value: string | null;
}

export interface RecentError {
  at: string;
  shown: string;
  detail: string;
  message: string;
}

export interface BuiltInModel {
  name: string;
  maker: string;
  licence: string;
  task: string;
}

export interface Diagnostics {
  app_version: string;
  platform: string;
  os: string;
  arch: string;
  debug_build: boolean;
  logical_cores: number;
  cpu_budget: number;
  encoder: string;
  hardware_encoder: boolean;
  gpu_scale: boolean;
  tonemap: boolean;
  inference_device: string | null;
  calibration: DiagnosticsCalibration;
  env_overrides: EnvOverride[];
  openai_key_set: boolean;
  recent_errors: RecentError[];
  built_in_models: BuiltInModel[];
}

export interface TicketThread {
  ticket: Ticket;
  messages: TicketMessage[];
}

export interface UpdateAssetArgs {
  id: string;
  name: string;
  description: string;
  tags: string[];
}

/** The arguments and the result of each command typed by the backend; `invoke` checks both. */
export interface CommandTypes {
  about_info: { args: NoArgs; result: AboutInfo };
  asset_tags: { args: KindArgs; result: string[] };
  assets_status: { args: NoArgs; result: AssetsStatus };
  calibration_status: { args: NoArgs; result: CalibrationStatus };
  cancel_export: { args: CancelExportArgs; result: null };
  cancel_pipeline: { args: JobIdArgs; result: null };
  check_for_update: { args: CheckArgs; result: UpdateInfo | { unreachable: true } | null };
  check_online: { args: NoArgs; result: boolean };
  clear_cache: { args: NoArgs; result: ClearCacheResult };
  clear_openai_api_key: { args: NoArgs; result: KeyStatus };
  count_transcripts: { args: CountArgs; result: number };
  count_videos: { args: NoArgs; result: number };
  create_job: { args: CreateJobArgs; result: Job };
  create_prompt_preset: { args: NewPromptArgs; result: PromptPreset };
  create_rerun_job: { args: RerunArgs; result: Job };
  create_support_ticket: { args: NewTicketArgs; result: SentThread };
  create_transcription: { args: TranscriptionArgs; result: Job };
  default_llm_model: { args: NoArgs; result: LlmModelChoice };
  default_prompt: { args: PromptKindArgs; result: string };
  delete_asset: { args: IdArgs; result: null };
  delete_clip_draft: { args: ClipIdArgs; result: null };
  delete_config_preset: { args: IdArgs; result: null };
  delete_font: { args: FamilyArgs; result: null };
  delete_job: { args: JobIdArgs; result: null };
  delete_prompt_preset: { args: IdArgs; result: null };
  delete_style_preset: { args: IdArgs; result: null };
  delete_transcription: { args: VideoIdArgs; result: null };
  delete_video: { args: VideoIdArgs; result: null };
  delete_watermark: { args: PathArgs; result: null };
  discard_job: { args: JobIdArgs; result: null };
  download_assets: { args: NoArgs; result: null };
  download_clip: { args: DownloadClipArgs; result: string };
  download_clips: { args: DownloadClipsArgs; result: DownloadClipsResult };
  forget_censor_word: { args: CensorWordArgs; result: null };
  get_active_job: { args: ActiveJobArgs; result: Job | null };
  get_clip: { args: ClipIdArgs; result: Clip };
  get_clip_plan: { args: ClipIdArgs; result: RenderPlan | null };
  get_cut_snap_window_ms: { args: NoArgs; result: number };
  get_faces_range: { args: VideoWindowArgs; result: FollowPath[] };
  get_filmstrip: { args: FilmstripArgs; result: Filmstrip };
  get_job: { args: JobIdArgs; result: Job };
  get_music_gain: { args: MusicGainArgs; result: number };
  get_pipeline_stages: { args: JobIdArgs; result: StageInfo[] };
  get_running_job: { args: NoArgs; result: Job | null };
  get_speaker_timeline: { args: VideoWindowArgs; result: SpeakerTimelineEntry[] };
  get_stage_timings: { args: JobIdArgs; result: StageTiming[] };
  get_ui_locale: { args: NoArgs; result: string };
  get_video: { args: VideoIdArgs; result: Video & { preview: PreviewProgress | null } };
  get_waveform: { args: WaveformArgs; result: WaveformWindow };
  hurry_preview: { args: VideoIdArgs; result: boolean };
  install_update: { args: NoArgs; result: null };
  list_assets: { args: KindArgs; result: Asset[] };
  list_assets_page: { args: AssetPageArgs; result: Asset[] };
  list_censor_words: { args: NoArgs; result: string[] };
  list_config_presets: { args: NoArgs; result: ConfigPreset[] };
  list_fonts: { args: NoArgs; result: FontEntry[] };
  list_llm_models: { args: NoArgs; result: LlmModelInfo[] };
  list_prompt_presets: { args: PromptKindArgs; result: PromptPreset[] };
  list_style_presets: { args: StyleKindArgs; result: StylePreset[] };
  list_support_tickets: { args: NoArgs; result: Ticket[] | null };
  list_transcripts: { args: TranscriptPageArgs; result: TranscriptListRow[] };
  list_videos: { args: PageArgs; result: VideoListRow[] };
  list_watermarks: { args: NoArgs; result: string[] };
  local_model_status: { args: NoArgs; result: LocalModelStatus };
  mark_support_read: { args: TicketIdArgs; result: null };
  note_update: { args: NoteArgs; result: null };
  openai_key_status: { args: NoArgs; result: KeyStatus };
  post_support_message: { args: NewMessageArgs; result: SentThread };
  probe_media: { args: PathArgs; result: MediaProbe };
  probe_url: { args: UrlArgs; result: UrlProbe };
  probe_video: { args: PathArgs; result: VideoProbe };
  remember_censor_words: { args: CensorWordsArgs; result: null };
  render_transcript: { args: RenderArgs; result: string };
  run_calibration: { args: RunCalibrationArgs; result: null };
  save_config_preset: { args: ConfigPresetArgs; result: ConfigPreset };
  save_font: { args: PathArgs; result: FontEntry };
  save_style_preset: { args: StylePresetArgs; result: StylePreset };
  save_target: { args: PathArgs; result: string };
  save_transcript: { args: SaveArgs; result: string };
  save_watermark: { args: PathArgs; result: string };
  set_default_llm_model: { args: ModelArgs; result: LlmModelChoice };
  set_openai_api_key: { args: KeyArgs; result: KeyStatus };
  set_ui_locale: { args: LocaleArgs; result: null };
  start_pipeline: { args: JobIdArgs; result: null };
  storage_usage: { args: NoArgs; result: StorageUsage };
  support_diagnostics: { args: NoArgs; result: Diagnostics };
  support_thread: { args: TicketIdArgs; result: TicketThread };
  support_unread_count: { args: NoArgs; result: number };
  test_openai_api_key: { args: NoArgs; result: null };
  update_asset: { args: UpdateAssetArgs; result: Asset };
}
