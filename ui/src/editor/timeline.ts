// The timeline's arithmetic: zoom and its bounds, scrolling to an anchor,
// ruler ticks, snapping while dragging items, and which filmstrip stills to
// ask for. The timeline view (Timeline.tsx) only draws what these return.
import type { Span } from "./spans";

export const MAX_ZOOM = 200;
export const BUTTON_ZOOM = 1.5;
export const WHEEL_ZOOM_IN = 1.25;
export const WHEEL_ZOOM_OUT = 0.8;
export const SNAP_PX = 6;
export const DRAG_START_PX = 3;
export const FILMSTRIP_LANE_PX = 56;
export const FILMSTRIP_MAX_INTERVAL_S = 1024;
/** The backend makes at most this many stills per request. */
export const FILMSTRIP_MAX_PER_REQUEST = 120;

/** The zoom at which the whole clip fills the viewport (pixels per second). */
export function fitZoom(viewportPx: number, durationMs: number): number {
  if (!(viewportPx > 0) || !(durationMs > 0)) return MAX_ZOOM;
  return (viewportPx / durationMs) * 1000;
}

/**
 * The zoom in effect. Zoom never goes below fit; when even the fit zoom is
 * above the maximum (a very short clip in a wide window) fit wins, so the
 * bounds never cross.
 */
export function effectiveZoom(stored: number, fit: number, max = MAX_ZOOM): number {
  if (stored === 0) return fit;
  return Math.max(fit, Math.min(stored, Math.max(max, fit)));
}

export interface ZoomResult {
  zoom: number;
  scroll: number;
}

/** Zoom by a factor keeping the time under the anchor (px from the viewport's left) still. */
export function zoomAround(
  current: number,
  factor: number,
  fit: number,
  scrollPx: number,
  anchorPx: number,
  contentMs: number,
  viewportPx: number,
  max = MAX_ZOOM,
): ZoomResult {
  const zoom = effectiveZoom(current * factor, fit, max);
  const anchorMs = ((scrollPx + anchorPx) / current) * 1000;
  return { zoom, scroll: clampScroll((anchorMs / 1000) * zoom - anchorPx, contentMs, zoom, viewportPx) };
}

export function clampScroll(scrollPx: number, durationMs: number, zoom: number, viewportPx: number): number {
  const max = Math.max(0, (durationMs / 1000) * zoom - viewportPx);
  return Math.min(Math.max(0, scrollPx), max);
}

/** Where the view scrolls to follow the playhead, or null when it need not. */
export function followScroll(playheadMs: number, zoom: number, scrollPx: number, viewportPx: number, playing: boolean): number | null {
  const x = (playheadMs / 1000) * zoom;
  if (x >= scrollPx && x <= scrollPx + viewportPx - 8) return null;
  return playing ? x - 24 : x - viewportPx / 2;
}

const MAJOR_STEPS_S = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800];

export interface Tick {
  ms: number;
  major: boolean;
}

export function majorStepSeconds(zoom: number): number {
  return MAJOR_STEPS_S.find((s) => s * zoom >= 80) ?? 1800;
}

/** Ticks within a quarter viewport beyond each edge of the view, majors every `majorS` seconds. */
export function rulerTicks(zoom: number, scrollPx: number, viewportPx: number, durationMs: number, majorS = majorStepSeconds(zoom)): Tick[] {
  const major = Math.round(majorS * 1000);
  const minor = (major / 5 / 1000) * zoom >= 12 ? major / 5 : major;
  const margin = viewportPx / 4;
  const from = Math.max(0, ((scrollPx - margin) / zoom) * 1000);
  const to = Math.min(durationMs, ((scrollPx + viewportPx + margin) / zoom) * 1000);
  const ticks: Tick[] = [];
  for (let ms = Math.ceil(from / minor) * minor; ms <= to; ms += minor) {
    ticks.push({ ms, major: Math.round(ms) % major === 0 });
  }
  return ticks;
}

/** m:ss of a tick. */
export function tickLabel(ms: number): string {
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** Edges an item in a lane may snap to: span starts, the clip's end and the lane's other items. */
export function snapCandidates(spans: readonly Span[], durationMs: number, others: readonly { start: number; end: number }[]): number[] {
  return [...spans.map((s) => s.tlStart), durationMs, ...others.flatMap((o) => [o.start, o.end])];
}

function nearest(value: number, candidates: readonly number[], within: number): { at: number; distance: number } | null {
  let best: { at: number; distance: number } | null = null;
  for (const c of candidates) {
    const d = Math.abs(c - value);
    if (d <= within && (!best || d < best.distance)) best = { at: c, distance: d };
  }
  return best;
}

/** A moved item's new start: its nearer edge snaps (the start on a tie), kept inside the clip. */
export function snapMove(start: number, length: number, candidates: readonly number[], snapMs: number, durationMs: number): number {
  const s = nearest(start, candidates, snapMs);
  const e = nearest(start + length, candidates, snapMs);
  let next = start;
  if (s && (!e || s.distance <= e.distance)) next = s.at;
  else if (e) next = e.at - length;
  return Math.round(Math.min(Math.max(next, 0), Math.max(0, durationMs - length)));
}

export function snapTrimStart(start: number, end: number, candidates: readonly number[], snapMs: number, minLength: number): number {
  const s = nearest(start, candidates, snapMs);
  return Math.round(Math.min(Math.max(s ? s.at : start, 0), end - minLength));
}

export function snapTrimEnd(start: number, end: number, candidates: readonly number[], snapMs: number, minLength: number, durationMs: number): number {
  const e = nearest(end, candidates, snapMs);
  return Math.round(Math.max(Math.min(e ? e.at : end, durationMs), start + minLength));
}

/** Shortest lengths of trimmed items. */
export const MIN_ITEM_MS = { caption: 200, colorFx: 100, text: 200, music: 200, watermark: 200 } as const;

/** Width of one still: the lane's height times the source aspect (16:9 when unknown). */
export function thumbWidth(aspect: number | null): number {
  return FILMSTRIP_LANE_PX * (aspect && aspect > 0 ? aspect : 16 / 9);
}

/** The still interval in ms: a power-of-two number of seconds covering one still's width. */
export function filmstripInterval(thumbPx: number, zoom: number): number {
  const need = Math.max(thumbPx / zoom, 1);
  let s = 1;
  while (s < need && s < FILMSTRIP_MAX_INTERVAL_S) s *= 2;
  return s * 1000;
}

export interface Thumb {
  index: number;
  span: number;
}

/** The stills each span shows within half a viewport beyond each edge. */
export function visibleThumbs(spans: readonly Span[], intervalMs: number, zoom: number, scrollPx: number, viewportPx: number): Thumb[] {
  const from = ((scrollPx - viewportPx / 2) / zoom) * 1000;
  const to = ((scrollPx + viewportPx * 1.5) / zoom) * 1000;
  const out: Thumb[] = [];
  spans.forEach((s, span) => {
    const tl0 = Math.max(from, s.tlStart);
    const tl1 = Math.min(to, s.tlEnd);
    if (tl1 <= tl0) return;
    const first = Math.floor((s.srcStart + (tl0 - s.tlStart)) / intervalMs);
    const last = Math.floor((s.srcStart + (tl1 - s.tlStart) - 1e-6) / intervalMs);
    for (let index = first; index <= last; index++) out.push({ index, span });
  });
  return out;
}

export interface FilmstripRequest {
  intervalMs: number;
  startMs: number;
  endMs: number;
  indices: number[];
}

/** The missing stills grouped into runs of consecutive indices, one request per run. */
export function filmstripRequests(indices: readonly number[], intervalMs: number, cached: (index: number) => boolean): FilmstripRequest[] {
  const missing = [...new Set(indices)].filter((i) => !cached(i)).sort((a, b) => a - b);
  const runs: number[][] = [];
  for (const i of missing) {
    const run = runs[runs.length - 1];
    if (run && i === run[run.length - 1]! + 1 && run.length < FILMSTRIP_MAX_PER_REQUEST) run.push(i);
    else runs.push([i]);
  }
  return runs.map((run) => ({ intervalMs, startMs: run[0]! * intervalMs, endMs: run[run.length - 1]! * intervalMs, indices: run }));
}

export const thumbKey = (intervalMs: number, index: number) => `${intervalMs}:${index}`;
