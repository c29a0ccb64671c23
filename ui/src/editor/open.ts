// Opening a clip: everything the editor reads once, and the document it
// starts on. Only the clip and its video are required; every other piece
// that fails counts as absent and the editor still opens.
import { invoke } from "../bridge";
import type { AssetKind } from "../library/assetTypes";
import type { EditorDoc } from "./document";
import { keepDraftAside, readDraft } from "./draft";
import { seedDocument, type RunConfig, type StoredPlan } from "./seed";
import { readHead, type ClipHead } from "./head";
import type { Silence } from "./spans";

export const DEFAULT_SNAP_WINDOW_MS = 300;

export interface EditorClip {
  id: string;
  video_id: string;
  job_id: string | null;
  title: string | null;
  segments: { start_ms: number; end_ms: number }[];
  edit: { music_asset_id?: string | null; color_effect?: string | null } | null;
  quality?: string | null;
}

export interface EditorVideo {
  id: string;
  width: number | null;
  height: number | null;
  fps?: number | null;
  duration_secs: number | null;
  local_path: string | null;
  thumbnail_path?: string | null;
  /**
   * While the preview is still being made in the background; `original`
   * names the original when it can stand in for a cut stretch, played
   * `offset_ms` into the file.
   */
  preview?: { progress: number; original?: { path: string; offset_ms: number } | null } | null;
}

/** The file the editor plays and where in it source time 0 lies. */
export interface EditorSource {
  path: string;
  offsetMs: number;
  /** The original stands in for a preview still being made. */
  standIn: boolean;
}

/** The preview file, else meanwhile the original of a cut stretch; none when there is nothing to play. */
export function editorSource(video: EditorVideo): EditorSource | null {
  if (video.local_path) return { path: video.local_path, offsetMs: 0, standIn: false };
  const original = video.preview?.original;
  if (!original || typeof original.path !== "string" || !Number.isFinite(original.offset_ms)) return null;
  return { path: original.path, offsetMs: Math.max(0, original.offset_ms), standIn: true };
}

export interface TranscriptWord {
  word: string;
  start_ms: number;
  end_ms: number;
}

export interface EditorTranscript {
  segments: { text: string; start_ms: number; end_ms: number; words: TranscriptWord[] }[];
  /** "not_english": the built-in English speech model heard another language. */
  notice?: string;
}

export interface OpenedClip {
  clip: EditorClip;
  video: EditorVideo;
  /** What the editor plays (see `editorSource`). */
  source: EditorSource | null;
  transcript: EditorTranscript | null;
  /** Whether the video's loudness peaks exist (the waveform needs them). */
  hasPeaks: boolean;
  silences: Silence[];
  config: RunConfig | null;
  plan: StoredPlan | null;
  snapWindowMs: number;
  assets: Map<string, { path: string; name: string }>;
  watermarkPaths: Set<string>;
  seed: EditorDoc;
  /** A stored draft that reads well, with when it was saved. */
  draft: { doc: EditorDoc; updatedAt: string | null } | null;
  /** A stored draft that could not be read was kept aside. */
  draftDamaged: boolean;
  quality: "hd" | "full_hd";
}

interface StoredDraft {
  clip_id?: string;
  draft: unknown;
  updated_at?: string | null;
}

const orNull = <T>(p: Promise<T>): Promise<T | null> => p.catch(() => null);

/** The draft column holds JSON text; older rows may hold the object. */
function draftValue(stored: StoredDraft): unknown {
  if (typeof stored.draft !== "string") return stored.draft;
  try {
    return JSON.parse(stored.draft);
  } catch {
    return stored.draft;
  }
}

/** `head`: the clip and its video, when they were asked for already. */
export async function openClip(clipId: string, head: Promise<ClipHead> = readHead(clipId)): Promise<OpenedClip> {
  const { clip, video } = await head;
  const [transcript, peaks, job, plan, stored, snap] = await Promise.all([
    orNull(invoke<EditorTranscript | null>("get_transcript", { videoId: video.id })),
    orNull(invoke<{ silence_spans?: Silence[] } | null>("get_peaks", { videoId: video.id })),
    clip.job_id ? orNull(invoke("get_job", { jobId: clip.job_id })) : Promise.resolve(null),
    orNull(invoke("get_clip_plan", { clipId })),
    orNull(invoke<StoredDraft | null>("get_clip_draft", { clipId })),
    invoke("get_cut_snap_window_ms").catch(() => DEFAULT_SNAP_WINDOW_MS),
  ]);
  const config = job?.pipeline_config ?? null;

  const assetIds = new Set<string>();
  if (clip.edit?.music_asset_id) assetIds.add(clip.edit.music_asset_id);
  const brolls = (plan?.segments ?? []).flatMap((s) => s.windows.flatMap((w) => (w.broll ? [w.broll] : [])));
  const kinds = new Set<AssetKind>(brolls.map((b) => b.media));
  if (clip.edit?.music_asset_id) kinds.add("song");
  const logo = config?.branding?.watermark_path;
  const [lists, watermarks] = await Promise.all([
    Promise.all([...kinds].map((kind) => invoke("list_assets", { kind }).catch(() => []))),
    logo ? invoke("list_watermarks").catch(() => []) : Promise.resolve([] as string[]),
  ]);
  const assets = new Map<string, { path: string; name: string }>();
  for (const a of lists.flat()) assets.set(a.id, { path: a.path, name: a.name });
  const watermarkPaths = new Set(Array.isArray(watermarks) ? watermarks.filter((w) => typeof w === "string") : []);

  const silences = Array.isArray(peaks?.silence_spans) ? peaks.silence_spans : [];
  const snapWindowMs = typeof snap === "number" && Number.isFinite(snap) ? snap : DEFAULT_SNAP_WINDOW_MS;
  const seed = seedDocument({
    clip,
    config,
    plan,
    hasTranscript: transcript !== null,
    silences,
    snapWindowMs,
    assets,
    watermarkPaths,
  });

  let draft: OpenedClip["draft"] = null;
  let draftDamaged = false;
  if (stored) {
    const read = readDraft(draftValue(stored));
    if (read.ok) draft = { doc: read.doc, updatedAt: stored.updated_at ?? null };
    else {
      keepDraftAside(clipId, stored.draft, stored.updated_at ?? null);
      draftDamaged = true;
    }
  }
  const quality = config?.layout?.quality === "full_hd" ? "full_hd" : "hd";
  return { clip, video, source: editorSource(video), transcript, hasPeaks: peaks !== null, silences, config, plan, snapWindowMs, assets, watermarkPaths, seed, draft, draftDamaged, quality };
}
