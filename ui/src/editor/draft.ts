// Reading a stored draft back into a document. The draft is the editor's own
// JSON, but it comes from disk and may be old or damaged: its frame (version,
// the lists, the value types the editor cannot guess) must hold, and inside
// it every record is checked; a record that can be made sound is repaired,
// one that cannot is dropped. A draft whose frame is broken, or that keeps no
// segment, cannot be read; the caller keeps it aside and opens the seed.
import { readStorage, writeStorage } from "../lib/storage";
import {
  clamp,
  DRAFT_VERSION,
  EASES,
  isFiniteNumber,
  isRecord,
  LAYOUTS,
  MEDIA_DB,
  normaliseVolume,
  TEXT_SIZE,
  VOICE_DB,
  WATERMARK_SIZE,
  ZOOM_RANGE,
  type Broll,
  type Caption,
  type ColorFx,
  type Censor,
  type EditorDoc,
  type EditorSegment,
  type EditorWindow,
  type Keyframe,
  type Layout,
  type MusicItem,
  type Rect,
  type TextItem,
  type View,
  type Watermark,
} from "./document";

export type DraftRead = { ok: true; doc: EditorDoc } | { ok: false; reason: string };

type Json = Record<string, unknown>;

const isText = (value: unknown): value is string => typeof value === "string";
const isBool = (value: unknown): value is boolean => typeof value === "boolean";
const finiteOr = (value: unknown, fallback: number) => (isFiniteNumber(value) ? value : fallback);

/** The frame of a draft: what must hold for it to be read at all. */
function frameFault(raw: unknown): string | null {
  if (!isRecord(raw)) return "not an object";
  if (raw.v !== DRAFT_VERSION) return "unknown version";
  for (const key of ["segments", "colorFx", "wordEdits", "texts", "musics"]) {
    if (!Array.isArray(raw[key])) return `${key} is not a list`;
  }
  if (!isText(raw.ratio)) return "ratio is not a text";
  if (!isBool(raw.faceTracking)) return "faceTracking is not a boolean";
  if (raw.snapCuts !== undefined && !isBool(raw.snapCuts)) return "snapCuts is not a boolean";
  for (const key of ["voiceVolume", "watermarks"]) {
    if (raw[key] !== undefined && !Array.isArray(raw[key])) return `${key} is not a list`;
  }
  if (raw.caption !== null && !isRecord(raw.caption)) return "caption is not an object";
  if (!isRecord(raw.censor)) return "censor is not an object";
  if ((raw.segments as unknown[]).length === 0) return "no segments";
  const pairs = raw.wordEdits as unknown[];
  if (!pairs.every((p) => Array.isArray(p) && isFiniteNumber(p[0]) && isText(p[1]))) return "bad word edit";
  return null;
}

export function readDraft(raw: unknown): DraftRead {
  const fault = frameFault(raw);
  if (fault) return { ok: false, reason: fault };
  const d = raw as Json;
  const segments = (d.segments as unknown[]).map(readSegment).filter((s): s is EditorSegment => s !== null);
  if (segments.length === 0) return { ok: false, reason: "no sound segment" };
  const doc: EditorDoc = {
    segments,
    colorFx: (d.colorFx as unknown[]).map(readColorFx).filter((f): f is ColorFx => f !== null),
    wordEdits: new Map((d.wordEdits as [number, string][]).map(([i, text]) => [i, text])),
    ratio: readRatio(d.ratio as string),
    faceTracking: d.faceTracking as boolean,
    snapCuts: d.snapCuts === true,
    texts: uniqueIds((d.texts as unknown[]).map(readText).filter((x): x is TextItem => x !== null)),
    caption: readCaption(d.caption),
    censor: readCensor(d.censor as Json),
    musics: uniqueIds((d.musics as unknown[]).map(readMusic).filter((m): m is MusicItem => m !== null)),
    voiceVolume: normaliseVolume(d.voiceVolume, VOICE_DB),
    watermarks: uniqueIds(((d.watermarks as unknown[] | undefined) ?? []).map(readWatermark).filter((w): w is Watermark => w !== null)),
  };
  return { ok: true, doc };
}

/** A range with finite ends that is not empty, else null. */
function readRange(start: unknown, end: unknown): { start: number; end: number } | null {
  if (!isFiniteNumber(start) || !isFiniteNumber(end)) return null;
  const s = Math.max(0, start);
  return end > s ? { start: s, end } : null;
}

function readSegment(raw: unknown): EditorSegment | null {
  if (!isRecord(raw)) return null;
  const range = readRange(raw.start_ms, raw.end_ms);
  if (!range) return null;
  const layout: Layout = (LAYOUTS as readonly unknown[]).includes(raw.layout) ? (raw.layout as Layout) : "Fill";
  let windows: EditorWindow[] | null = null;
  if (Array.isArray(raw.windows)) {
    const read = raw.windows.map(readWindow);
    // A window list with a broken window is rebuilt from the layout.
    if (read.length > 0 && read.every((w) => w !== null)) windows = read as EditorWindow[];
  }
  // A custom layout has no preset to rebuild from.
  if (layout === "Custom" && windows === null) return { start_ms: range.start, end_ms: range.end, layout: "Fill", windows };
  return { start_ms: range.start, end_ms: range.end, layout, windows };
}

function readRect(raw: unknown): Rect | null {
  if (!isRecord(raw) || ![raw.x, raw.y, raw.w, raw.h].every(isFiniteNumber)) return null;
  const { x, y, w, h } = raw as unknown as Rect;
  return w > 0 && h > 0 ? { x, y, w, h } : null;
}

function readView(raw: unknown): View | null {
  if (!isRecord(raw) || !isFiniteNumber(raw.cx) || !isFiniteNumber(raw.cy)) return null;
  const aspect = isFiniteNumber(raw.aspect) && raw.aspect > 0 ? raw.aspect : null;
  return { cx: raw.cx, cy: raw.cy, zoom: clamp(finiteOr(raw.zoom, 1), ZOOM_RANGE.min, ZOOM_RANGE.max), aspect };
}

function readKeys(raw: unknown): Keyframe[] | null {
  if (!Array.isArray(raw)) return null;
  const keys: Keyframe[] = [];
  for (const k of raw) {
    if (!isRecord(k) || !isFiniteNumber(k.t)) continue;
    const view = readView(k.view);
    if (!view) continue;
    const ease = (EASES as readonly unknown[]).includes(k.ease) ? (k.ease as Keyframe["ease"]) : "linear";
    keys.push({ t: k.t, view, ease });
  }
  keys.sort((a, b) => a.t - b.t);
  return keys.length > 0 ? keys : null;
}

function readBroll(raw: unknown): Broll | null {
  if (!isRecord(raw) || !isText(raw.assetId) || !isText(raw.path)) return null;
  if (raw.media !== "footage" && raw.media !== "image") return null;
  const range = readRange(raw.start, raw.end);
  const dims = isRecord(raw.dims) && isFiniteNumber(raw.dims.w) && isFiniteNumber(raw.dims.h) ? { w: raw.dims.w, h: raw.dims.h } : null;
  if (!range || !dims || dims.w <= 0 || dims.h <= 0) return null;
  return {
    assetId: raw.assetId,
    path: raw.path,
    name: isText(raw.name) ? raw.name : "",
    media: raw.media,
    dims,
    start: range.start,
    end: range.end,
    view: readView(raw.view) ?? { cx: 0.5, cy: 0.5, zoom: 1, aspect: null },
    keys: readKeys(raw.keys),
    muted: raw.muted === undefined ? true : raw.muted === true,
    volume: normaliseVolume(raw.volume, MEDIA_DB),
  };
}

function readWindow(raw: unknown): EditorWindow | null {
  if (!isRecord(raw)) return null;
  const frame = readRect(raw.frame);
  const src = readView(raw.src);
  if (!frame || !src) return null;
  const follows = raw.follows === "speaker" || isFiniteNumber(raw.follows) ? (raw.follows as number | "speaker") : null;
  const win: EditorWindow = { frame, src, keys: readKeys(raw.keys), follows };
  if (raw.kind === "facecam") win.kind = "facecam";
  if (raw.contain === true) win.contain = true;
  // B-roll that cannot be read leaves the window showing the source.
  const broll = raw.broll === undefined ? null : readBroll(raw.broll);
  if (broll) win.broll = broll;
  return win;
}

function readColorFx(raw: unknown): ColorFx | null {
  if (!isRecord(raw) || !isText(raw.effect)) return null;
  const range = readRange(raw.start, raw.end);
  return range ? { effect: raw.effect, ...range } : null;
}

function readText(raw: unknown): TextItem | null {
  if (!isRecord(raw) || !isFiniteNumber(raw.id) || !isText(raw.content) || !isRecord(raw.style)) return null;
  const range = readRange(raw.start, raw.end);
  if (!range) return null;
  const track = clamp(Math.round(finiteOr(raw.track, 0)), 0, 2) as TextItem["track"];
  return {
    id: raw.id,
    track,
    ...range,
    content: raw.content,
    style: raw.style as unknown as TextItem["style"],
    x: finiteOr(raw.x, 0.5),
    y: finiteOr(raw.y, 0.5),
    size: clamp(finiteOr(raw.size, 40), TEXT_SIZE.min, TEXT_SIZE.max),
  };
}

function readCaption(raw: unknown): Caption | null {
  if (!isRecord(raw) || !isRecord(raw.style) || !isRecord(raw.style.base)) return null;
  const range = readRange(raw.start, raw.end);
  if (!range) return null;
  return {
    ...range,
    full: raw.full === true,
    style: raw.style as unknown as Caption["style"],
    x: finiteOr(raw.x, 0.5),
    y: finiteOr(raw.y, 0.82),
    size: finiteOr(raw.size, 50),
  };
}

function readCensor(raw: Json): Censor {
  return {
    terms: Array.isArray(raw.terms) ? raw.terms.filter(isText) : [],
    captions: isBool(raw.captions) ? raw.captions : true,
    audio: isBool(raw.audio) ? raw.audio : true,
    sfxId: isText(raw.sfxId) ? raw.sfxId : null,
  };
}

function readMusic(raw: unknown): MusicItem | null {
  if (!isRecord(raw) || !isFiniteNumber(raw.id) || !isText(raw.assetId) || !isText(raw.path)) return null;
  const range = readRange(raw.start, raw.end);
  if (!range) return null;
  const item: MusicItem = { id: raw.id, ...range, assetId: raw.assetId, path: raw.path, name: isText(raw.name) ? raw.name : "" };
  if (Array.isArray(raw.volume)) item.volume = normaliseVolume(raw.volume, MEDIA_DB);
  return item;
}

function readWatermark(raw: unknown): Watermark | null {
  if (!isRecord(raw) || !isFiniteNumber(raw.id) || !isText(raw.path)) return null;
  const range = readRange(raw.start, raw.end);
  if (!range) return null;
  return {
    id: raw.id,
    ...range,
    path: raw.path,
    x: finiteOr(raw.x, 0.85),
    y: finiteOr(raw.y, 0.08),
    size: clamp(Math.round(finiteOr(raw.size, 12)), WATERMARK_SIZE.min, WATERMARK_SIZE.max),
    opacity: clamp(Math.round(finiteOr(raw.opacity, 100)), 0, 100),
  };
}

/** "W:H" with positive whole numbers, or "none". */
function readRatio(raw: string): string {
  const m = /^(\d+):(\d+)$/.exec(raw);
  return m && Number(m[1]) > 0 && Number(m[2]) > 0 ? raw : "none";
}

/** Ids must be unique within their list: a repeated id gets the next free one. */
function uniqueIds<T extends { id: number }>(items: T[]): T[] {
  const seen = new Set<number>();
  let next = items.reduce((max, item) => Math.max(max, item.id), 0) + 1;
  return items.map((item) => {
    if (!seen.has(item.id)) {
      seen.add(item.id);
      return item;
    }
    const renumbered = { ...item, id: next++ };
    seen.add(renumbered.id);
    return renumbered;
  });
}

const ASIDE_PREFIX = "brolvek-editor-draft-aside:";

/**
 * A stored draft that cannot be read is kept here, out of the way of the
 * editor's next save, so that nothing the user made is thrown away.
 */
export function keepDraftAside(clipId: string, raw: unknown, updatedAt: string | null): void {
  let text: string;
  try {
    text = JSON.stringify({ updated_at: updatedAt, draft: raw });
  } catch {
    return;
  }
  writeStorage(ASIDE_PREFIX + clipId, text);
}

export function draftAside(clipId: string): string | null {
  return readStorage(ASIDE_PREFIX + clipId);
}
