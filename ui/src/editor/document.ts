// The clip editor's document: the twelve values that make up an edit, the
// draft the editor stores per clip (the same values with a version and the
// word edits as pairs), and the reader that takes a stored draft back.
//
// Documents are immutable: every change builds new objects along the changed
// path and shares the rest, because the history tells snapshots apart by
// identity (see history.ts).
import type { CaptionStyle, TextStyle } from "../styles/records";

export const LAYOUTS = ["Custom", "Fill", "Fit", "Split", "Three", "Four", "Facecam", "ScreenShare", "Gameplay"] as const;
export type Layout = (typeof LAYOUTS)[number];

export const EASES = ["none", "linear", "ease-in", "ease-out", "ease-in-out"] as const;
export type Ease = (typeof EASES)[number];

/** A framing of a picture: centre as fractions, zoom 1..8, aspect (null: the window's own). */
export interface View {
  cx: number;
  cy: number;
  zoom: number;
  aspect: number | null;
}

export interface Keyframe {
  /** Source milliseconds. */
  t: number;
  view: View;
  ease: Ease;
}

export interface VolumePoint {
  t: number;
  /** Decibels; -60 is muted. */
  db: number;
}

export interface Broll {
  assetId: string;
  path: string;
  name: string;
  media: "footage" | "image";
  dims: { w: number; h: number };
  /** Source milliseconds of the clip's video during which the media shows. */
  start: number;
  end: number;
  view: View;
  keys: Keyframe[] | null;
  muted: boolean;
  /** Times from `start`. */
  volume: VolumePoint[];
}

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface EditorWindow {
  /** Fractions of the output frame. */
  frame: Rect;
  src: View;
  keys: Keyframe[] | null;
  /** What automatic camera follow made the keys from: a person id or the speaker. */
  follows: number | "speaker" | null;
  kind?: "facecam";
  contain?: true;
  broll?: Broll;
}

export interface EditorSegment {
  /** The source range as the user chose it. */
  start_ms: number;
  end_ms: number;
  layout: Layout;
  /** Null until the layout's preset windows are built. */
  windows: EditorWindow[] | null;
}

/** Timeline milliseconds. */
export interface ColorFx {
  effect: string;
  start: number;
  end: number;
}

export interface TextItem {
  id: number;
  track: 0 | 1 | 2;
  start: number;
  end: number;
  content: string;
  style: TextStyle;
  x: number;
  y: number;
  size: number;
}

export interface Caption {
  start: number;
  end: number;
  /** True while the caption covers the whole clip. */
  full: boolean;
  style: CaptionStyle;
  x: number;
  y: number;
  size: number;
}

export interface Censor {
  terms: string[];
  captions: boolean;
  audio: boolean;
  sfxId: string | null;
}

export interface MusicItem {
  id: number;
  start: number;
  end: number;
  assetId: string;
  path: string;
  name: string;
  /** Times from the item's `start`. */
  volume?: VolumePoint[];
}

export interface Watermark {
  id: number;
  start: number;
  end: number;
  path: string;
  x: number;
  y: number;
  /** Percent of the frame width, 4..40. */
  size: number;
  /** 0..100. */
  opacity: number;
}

/** The editor's document: one snapshot of the history. */
export interface EditorDoc {
  segments: readonly EditorSegment[];
  colorFx: readonly ColorFx[];
  /** Global word index to corrected text. */
  wordEdits: ReadonlyMap<number, string>;
  /** "W:H" or "none" for the source's own aspect. */
  ratio: string;
  faceTracking: boolean;
  snapCuts: boolean;
  texts: readonly TextItem[];
  caption: Caption | null;
  censor: Censor;
  musics: readonly MusicItem[];
  voiceVolume: readonly VolumePoint[];
  watermarks: readonly Watermark[];
}

// Every field of the document, kept as an object typed against EditorDoc so
// the compiler refuses a field left off (or one that does not exist): a field
// missing here would make edits to it neither undoable nor saved.
const EVERY_FIELD: { [Field in keyof EditorDoc]-?: true } = {
  segments: true,
  colorFx: true,
  wordEdits: true,
  ratio: true,
  faceTracking: true,
  snapCuts: true,
  texts: true,
  caption: true,
  censor: true,
  musics: true,
  voiceVolume: true,
  watermarks: true,
};

export const DOC_FIELDS = Object.keys(EVERY_FIELD) as (keyof EditorDoc)[];

/** The stored form. */
export interface DraftDocument extends Omit<EditorDoc, "wordEdits"> {
  v: 1;
  wordEdits: [number, string][];
}

export const DRAFT_VERSION = 1;

export const VOICE_DB = { min: -60, max: 0 } as const;
export const MEDIA_DB = { min: -60, max: 6 } as const;
export const WATERMARK_SIZE = { min: 4, max: 40 } as const;
export const TEXT_SIZE = { min: 10, max: 100 } as const;
export const ZOOM_RANGE = { min: 1, max: 8 } as const;

export function defaultCensor(): Censor {
  return { terms: [], captions: true, audio: true, sfxId: null };
}

/** Two snapshots are the same when every value is the same object. */
export function sameDoc(a: EditorDoc, b: EditorDoc): boolean {
  return DOC_FIELDS.every((field) => a[field] === b[field]);
}

export function toDraft(doc: EditorDoc): DraftDocument {
  return { v: DRAFT_VERSION, ...doc, wordEdits: [...doc.wordEdits.entries()] } as DraftDocument;
}

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

export const isFiniteNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

/**
 * A volume envelope made sound: points without a finite time or level go,
 * levels are clamped to the range, points are sorted by time, and of points
 * less than 0.5 ms apart the later one wins.
 */
export function normaliseVolume(points: unknown, range: { min: number; max: number }): VolumePoint[] {
  if (!Array.isArray(points)) return [];
  const kept = points
    .filter((p): p is VolumePoint => isRecord(p) && isFiniteNumber(p.t) && isFiniteNumber(p.db))
    .map((p, order) => ({ t: p.t, db: clamp(p.db, range.min, range.max), order }))
    .sort((a, b) => a.t - b.t || a.order - b.order);
  const out: VolumePoint[] = [];
  for (const p of kept) {
    const last = out[out.length - 1];
    if (last && p.t - last.t < 0.5) out[out.length - 1] = { t: p.t, db: p.db };
    else out.push({ t: p.t, db: p.db });
  }
  return out;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
