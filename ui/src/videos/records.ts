// The video and clip records the Videos pages show, and the values drawn
// from them: titles, durations, scores, chips and saved file names.
import { t } from "../i18n";
import type { Job } from "../lib/types";
import type { ErrorPayload } from "../lib/errors";
import type { Clip as ClipRecord } from "./clipTypes";
import type { Video as VideoRecord } from "./videoTypes";

/** The fields of the backend's video record (generated) these pages read. */
export interface Video
  extends Pick<VideoRecord, "id" | "title" | "source_type" | "source_id" | "local_path" | "duration_secs" | "width" | "height" | "created_at"> {
  /** While the preview is still being made in the background after the run. */
  preview?: { progress: number } | null;
}

export interface VideoListRow {
  video: Video;
  clip_count: number;
  status: string | null;
}

/** The fields of the backend's clip record (generated) these pages read; a
 * score the store holds as NULL is written as null. */
export interface Clip extends Pick<ClipRecord, "id" | "title" | "hook" | "description" | "segments" | "output_path" | "quality"> {
  score: number | null;
  edit: { music_asset_id?: string | null; color_effect?: string | null; broll?: unknown[] | null } | null;
  /** Why its last render failed, already in the interface language; absent on older records. */
  render_error?: ErrorPayload | null;
}

/** The backend's job record (generated), its stored failure already in the interface language. */
export interface RunJob extends Omit<Job, "error_message"> {
  error_message: ErrorPayload | null;
}

export interface VideoDetails {
  video: Video;
  jobs: Array<{ job: RunJob; clips: Clip[] }>;
}

export function shownTitle(title: string | null | undefined): string {
  const trimmed = (title ?? "").trim();
  return trimmed === "" || trimmed === "Untitled" ? t("common.untitled") : trimmed;
}

export function clipSeconds(clip: Pick<Clip, "segments">): number {
  return (clip.segments ?? []).reduce((sum, s) => sum + Math.max(0, s.end_ms - s.start_ms), 0) / 1000;
}

export function scorePercent(score: number | null | undefined): number {
  const s = typeof score === "number" && Number.isFinite(score) ? score : 0;
  return Math.round(Math.min(1, Math.max(0, s)) * 100);
}

// Whole class names: the style build keeps only the names it finds written out.
const SCORE_BADGES = { success: "badge-success", primary: "badge-primary", warning: "badge-warning" } as const;

export function scoreTone(percent: number): keyof typeof SCORE_BADGES {
  return percent >= 90 ? "success" : percent >= 80 ? "primary" : "warning";
}

/** The badge class of a score: green from 90, the primary colour from 80, amber below. */
export function scoreBadgeClass(percent: number): string {
  return SCORE_BADGES[scoreTone(percent)];
}

/** The chips under a clip, in order, as their texts. */
export function clipChips(clip: Clip): string[] {
  const chips: string[] = [];
  if (clip.quality === "full_hd") chips.push(t("presets.quality.full_hd"));
  const cuts = (clip.segments?.length ?? 0) - 1;
  if (cuts > 0) chips.push(t("videos.clip.chip.cuts", { count: cuts }));
  const edit = clip.edit ?? {};
  if (edit.music_asset_id) chips.push(t("videos.clip.chip.music"));
  if (edit.color_effect && edit.color_effect !== "original") chips.push(colourEffectLabel(edit.color_effect));
  const broll = Array.isArray(edit.broll) ? edit.broll.length : 0;
  if (broll > 0) chips.push(t("videos.clip.chip.broll", { count: broll }));
  return chips;
}

const NAMED_COLOURS = new Set(["original", "vivid", "warm", "vintage", "faded", "dramatic", "bw", "noir"]);

export function colourEffectLabel(value: string): string {
  return NAMED_COLOURS.has(value) ? t(`presets.color.${value}`) : value;
}

/**
 * A name the file systems of every platform accept: the reserved characters
 * become spaces, at most 80 characters, no trailing dots or spaces.
 */
export function cleanFileName(title: string): string {
  const cleaned = title
    .replace(/[<>:"/\\|?*]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  // Cut by characters, not UTF-16 units: half an emoji is no text a file
  // system or the backend's JSON reader takes.
  const cut = Array.from(cleaned).slice(0, 80).join("").replace(/[. ]+$/, "");
  return cut === "" ? t("presets.fileName.clip") : cut;
}

/** A stable colour per id behind media that has not loaded. */
export function placeholderGradient(id: string): string {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) >>> 0;
  const hue = h % 360;
  return `linear-gradient(135deg, hsl(${hue} 42% 24%), hsl(${(hue + 45) % 360} 48% 11%))`;
}

export function sourceLabel(video: Pick<Video, "source_type" | "source_id">): { icon: "document" | "film" | "circle"; text: string } {
  if (video.source_type === "file") return { icon: "document", text: t("videos.source.file") };
  const id = (video.source_id ?? "").toLowerCase();
  if (id.includes("youtube")) return { icon: "film", text: "YouTube" };
  if (id.includes("twitch")) return { icon: "film", text: "Twitch" };
  return { icon: "circle", text: t("videos.source.web") };
}

/**
 * A clip that could not be rendered: it has no file, and its last render
 * failed (its own reason kept), or its run failed rendering before clips kept
 * one. While its run is at work it may still render.
 */
export function renderFailed(job: Pick<RunJob, "status" | "current_stage">, clip: Pick<Clip, "output_path" | "render_error">): boolean {
  if (clip.output_path || job.status === "queued" || job.status === "running") return false;
  return Boolean(renderReason(clip)) || (job.status === "failed" && job.current_stage === "render");
}

/** The clip's own reason for its failed render, when it kept one. */
export function renderReason(clip: Pick<Clip, "render_error">): ErrorPayload | null {
  const kept = clip.render_error;
  return kept && typeof kept.message === "string" && kept.message.trim() !== "" ? kept : null;
}

export function statusBadgeKey(status: string | null | undefined, onRunHeader = false): string | null {
  switch (status) {
    case "queued":
    case "running":
      return "videos.status.processing";
    // Stopped by an exit, waiting for Resume: nothing is processing it.
    case "paused":
      return "videos.status.paused";
    case "failed":
      return "videos.status.failed";
    case "cancelled":
      return "videos.status.canceled";
    case "completed":
      return onRunHeader ? "videos.status.completed" : null;
    default:
      return null;
  }
}

/** The run asked for Full HD and at least one of its rendered clips came out in another quality. */
export function fullHdFallback(job: { pipeline_config: { layout: { quality: string } } | null }, clips: Clip[]): boolean {
  const layout = job.pipeline_config?.layout;
  if (layout?.quality !== "full_hd") return false;
  return clips.some((c) => c.output_path && (c.quality ?? "hd") !== "full_hd");
}

/** Proportions of a run's frames: its layout ratio when it is two numbers, else 16:9. */
export function runAspect(job: RunJob): string {
  const ratio = (job.pipeline_config as { layout?: { ratio?: string } } | null | undefined)?.layout?.ratio ?? "";
  const match = /^(\d+):(\d+)$/.exec(ratio);
  return match ? `${match[1]} / ${match[2]}` : "16 / 9";
}
