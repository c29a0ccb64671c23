// The render plan the editor sends with `export_clip`, built from the current
// document: the kept spans as source segments with their windows, and every
// track on the clip's own timeline in whole milliseconds. Keys are the
// backend's (lower snake case); records the backend stores as given (the
// text and caption styles) pass through untouched.
import type { Caption, ColorFx, EditorDoc, EditorWindow, Keyframe, Layout, MusicItem, TextItem, View, VolumePoint, Watermark } from "../editor/document";
import type { Span } from "../editor/spans";
import type {
  PlanKey,
  PlanPage,
  PlanSegment,
  PlanWindow,
  RenderPlan,
  SrcView as PlanView,
  VolumePoint as PlanVolumePoint,
} from "./planTypes";

export type { RenderPlan } from "./planTypes";

/** A caption page of the clip on its timeline: words with their caption texts (edited, masked where censored). */
export interface CaptionPage {
  start: number;
  end: number;
  words: { text: string; start: number; end: number }[];
}

export interface PlanInputs {
  /** The document's spans (snapped as the editor plays them). */
  spans: readonly Span[];
  /** The preset windows of a layout for the frame and source of the export. */
  presetWindows: (layout: Layout) => EditorWindow[];
  /** The caption pages of the clip (empty without a transcript). */
  captionPages: readonly CaptionPage[];
  /** The censored spans on the timeline (empty when nothing is censored). */
  censoredSpans: readonly { start: number; end: number }[];
}

const round = (ms: number) => Math.round(ms);
const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

// The backend refuses views outside these bounds; a view that drifted a hair
// past them (a drag, rounding) is brought back rather than refused.
function view(v: View): PlanView {
  return { cx: clamp(v.cx, 0, 1), cy: clamp(v.cy, 0, 1), zoom: clamp(v.zoom, 1, 8), aspect: v.aspect };
}

function keys(list: readonly Keyframe[] | null | undefined): PlanKey[] | null {
  if (!list || list.length === 0) return null;
  return list.map((k) => ({ t_ms: round(k.t), view: view(k.view), ease: k.ease }));
}

function planWindow(w: EditorWindow): PlanWindow {
  const b = w.broll;
  return {
    frame: { x: w.frame.x, y: w.frame.y, w: w.frame.w, h: w.frame.h },
    facecam: w.kind === "facecam",
    contain: w.contain === true,
    src: view(w.src),
    keys: keys(w.keys),
    broll: b
      ? {
          asset_id: b.assetId,
          media: b.media,
          dims: { w: Math.max(1, round(b.dims.w)), h: Math.max(1, round(b.dims.h)) },
          src_start_ms: round(b.start),
          src_end_ms: round(b.end),
          view: view(b.view),
          keys: keys(b.keys),
          muted: b.muted,
          volume: b.volume.map((p) => ({ t_ms: round(p.t), db: p.db })),
        }
      : null,
  };
}

/** The level of an envelope at a time: linear between its points, held before the first and after the last. */
export function levelAt(points: readonly VolumePoint[], t: number): number {
  if (points.length === 0) return 0;
  if (t <= points[0]!.t) return points[0]!.db;
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1]!;
    const b = points[i]!;
    if (t <= b.t) return b.t === a.t ? b.db : a.db + ((b.db - a.db) * (t - a.t)) / (b.t - a.t);
  }
  return points[points.length - 1]!.db;
}

/** An envelope seen through the window t0..t1, its times counted from t0. */
export function rebase(envelope: readonly VolumePoint[], t0: number, t1: number): PlanVolumePoint[] {
  if (envelope.every((p) => p.db === 0)) return [];
  const points = [...envelope].sort((a, b) => a.t - b.t);
  if (!(t1 > t0)) return [{ t_ms: 0, db: levelAt(points, t0) }];
  return [
    { t_ms: 0, db: levelAt(points, t0) },
    ...points.filter((p) => p.t > t0 && p.t < t1).map((p) => ({ t_ms: round(p.t - t0), db: p.db })),
    { t_ms: round(t1 - t0), db: levelAt(points, t1) },
  ];
}

interface Piece {
  start: number;
  end: number;
  owner: number;
}

/**
 * The timeline cut at every item's edge (rounded, within 0..D); each piece
 * belongs to the last item that holds its midpoint, so a later item covers
 * an earlier one; pieces nobody holds are dropped and neighbours of one
 * owner join.
 */
export function pieces(items: readonly { start: number; end: number }[], duration: number): Piece[] {
  const edges = [...new Set(items.flatMap((i) => [clamp(round(i.start), 0, duration), clamp(round(i.end), 0, duration)]))].sort((a, b) => a - b);
  const out: Piece[] = [];
  for (let e = 1; e < edges.length; e++) {
    const start = edges[e - 1]!;
    const end = edges[e]!;
    const mid = (start + end) / 2;
    let owner = -1;
    items.forEach((item, i) => {
      if (item.start <= mid && mid <= item.end) owner = i;
    });
    if (owner < 0) continue;
    const last = out[out.length - 1];
    if (last && last.end === start && last.owner === owner) last.end = end;
    else out.push({ start, end, owner });
  }
  return out;
}

function colorFx(effects: readonly ColorFx[], duration: number): RenderPlan["color_fx"] {
  const out: RenderPlan["color_fx"] = [];
  for (const p of pieces(effects, duration)) {
    const effect = effects[p.owner]!.effect;
    if (effect === "original") continue;
    const last = out[out.length - 1];
    if (last && last.tl_end_ms === p.start && last.effect === effect) last.tl_end_ms = p.end;
    else out.push({ tl_start_ms: p.start, tl_end_ms: p.end, effect });
  }
  return out;
}

function music(items: readonly MusicItem[], duration: number): RenderPlan["music"] {
  return pieces(items, duration).map((p) => {
    const item = items[p.owner]!;
    const from = p.start - item.start;
    return {
      asset_id: item.assetId,
      tl_start_ms: p.start,
      tl_end_ms: p.end,
      song_offset_ms: Math.max(0, round(from)),
      volume: rebase(item.volume ?? [], from, p.end - item.start),
    };
  });
}

function watermarks(items: readonly Watermark[], duration: number): RenderPlan["watermarks"] {
  return pieces(items, duration).map((p) => {
    const w = items[p.owner]!;
    return { path: w.path, tl_start_ms: p.start, tl_end_ms: p.end, x: w.x, y: w.y, size: round(w.size), opacity: round(w.opacity) };
  });
}

function texts(items: readonly TextItem[], duration: number): RenderPlan["texts"] {
  const out: RenderPlan["texts"] = [];
  for (const t of items) {
    const start = clamp(round(t.start), 0, duration);
    const end = clamp(round(t.end), 0, duration);
    if (end <= start || t.content.trim() === "") continue;
    out.push({ tl_start_ms: start, tl_end_ms: end, content: t.content, style: t.style, x: t.x, y: t.y, size: round(t.size) });
  }
  return out;
}

function caption(c: Caption | null, pages: readonly CaptionPage[], duration: number): RenderPlan["caption"] {
  if (!c) return null;
  const start = c.full ? 0 : clamp(round(c.start), 0, duration);
  const end = c.full ? duration : clamp(round(c.end), 0, duration);
  if (end <= start) return null;
  const kept: PlanPage[] = [];
  for (const page of pages) {
    const from = clamp(round(page.start), start, end);
    const to = clamp(round(page.end), start, end);
    if (to <= from || page.words.length === 0) continue;
    kept.push({ start_ms: from, end_ms: to, words: page.words.map((w) => ({ text: w.text, start_ms: round(w.start), end_ms: round(w.end) })) });
  }
  if (kept.length === 0) return null;
  return { tl_start_ms: start, tl_end_ms: end, x: c.x, y: c.y, size: round(c.size), style: c.style, pages: kept };
}

function censor(doc: EditorDoc, spans: readonly { start: number; end: number }[], duration: number): RenderPlan["censor"] {
  if (!doc.censor.audio) return null;
  const kept = spans
    .map((s) => ({ tl_start_ms: clamp(round(s.start), 0, duration), tl_end_ms: clamp(round(s.end), 0, duration) }))
    .filter((s) => s.tl_end_ms > s.tl_start_ms);
  return kept.length === 0 ? null : { spans: kept, sfx_asset_id: doc.censor.sfxId };
}

export function buildRenderPlan(doc: EditorDoc, inputs: PlanInputs): RenderPlan {
  const segments: PlanSegment[] = [];
  for (const span of inputs.spans) {
    const src_start_ms = round(span.srcStart);
    const src_end_ms = round(span.srcEnd);
    if (src_end_ms <= src_start_ms) continue;
    const windows = span.windows ?? inputs.presetWindows(span.layout);
    segments.push({ src_start_ms, src_end_ms, windows: windows.map(planWindow) });
  }
  // The clip's length as the backend counts it: the rounded segments end to end.
  const duration = segments.reduce((sum, s) => sum + (s.src_end_ms - s.src_start_ms), 0);
  return {
    ratio: doc.ratio,
    segments,
    color_fx: colorFx(doc.colorFx, duration),
    texts: texts(doc.texts, duration),
    caption: caption(doc.caption, inputs.captionPages, duration),
    censor: censor(doc, inputs.censoredSpans, duration),
    music: music(doc.musics, duration),
    voice_volume: rebase(doc.voiceVolume, 0, duration),
    watermarks: watermarks(doc.watermarks, duration),
  };
}
