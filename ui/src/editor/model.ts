// The editing model's pure steps: segment edits, playback across cuts and
// frame stepping. Each takes a document (or spans) and returns a new one;
// nothing here changes what it was given.
import type { EditorDoc, EditorSegment } from "./document";
import { sourceToTimeline, type Range, type Span } from "./spans";

/** A split needs this much of the segment on both sides. */
export const SPLIT_MARGIN_MS = 10;
/** How near the shown frame must be to the playhead to split there. */
export const SPLIT_FRAME_TOLERANCE_MS = 200;

const nonEmpty = (ranges: readonly Range[]) => ranges.filter((r) => r.end > r.start);
const overlaps = (s: EditorSegment, r: Range) => s.start_ms < r.end && r.start < s.end_ms;

/** Whether two segments frame the picture alike: the same layout and windows. */
function sameFraming(a: EditorSegment, b: EditorSegment): boolean {
  return a.layout === b.layout && (a.windows === b.windows || JSON.stringify(a.windows) === JSON.stringify(b.windows));
}

/**
 * A range that overlaps no segment but touches one (words brought back next
 * to a kept part) joins it, so it keeps that part's framing and camera
 * follow and no cut is snapped inside it: it grows the segment it follows,
 * else the one it precedes; between two parts framed alike (one segment that
 * a removal split) all three become one again. Null when it touches none.
 */
function joinTouching(segments: readonly EditorSegment[], r: Range): EditorSegment[] | null {
  const before = segments.find((s) => s.end_ms === r.start);
  const after = segments.find((s) => s.start_ms === r.end);
  if (!before && !after) return null;
  const rest = segments.filter((s) => s !== before && s !== after);
  if (before && after && sameFraming(before, after)) return [...rest, { ...before, end_ms: after.end_ms }];
  if (before) return [...rest, { ...before, end_ms: r.end }, ...(after ? [after] : [])];
  return [...rest, { ...after!, start_ms: r.start }];
}

/**
 * Merges source ranges into the segments: each merged range absorbs the
 * segments it overlaps (more than an edge) and takes the earliest one's
 * layout and windows; a range that only touches a segment joins it (see
 * `joinTouching`); one that meets none is a new "Fit" segment.
 */
export function addSegments(doc: EditorDoc, ranges: readonly Range[]): EditorDoc {
  const sorted = nonEmpty(ranges)
    .map((r) => ({ ...r }))
    .sort((a, b) => a.start - b.start);
  if (sorted.length === 0) return doc;
  const merged: Range[] = [];
  for (const r of sorted) {
    const last = merged[merged.length - 1];
    if (last && r.start <= last.end) merged[merged.length - 1] = { start: last.start, end: Math.max(last.end, r.end) };
    else merged.push(r);
  }
  let segments = [...doc.segments];
  for (const r of merged) {
    const absorbed = segments.filter((s) => overlaps(s, r));
    const rest = segments.filter((s) => !overlaps(s, r));
    if (absorbed.length === 0) {
      const joined = joinTouching(rest, r);
      if (joined) rest.splice(0, rest.length, ...joined);
      else rest.push({ start_ms: r.start, end_ms: r.end, layout: "Fit", windows: null });
    } else {
      const earliest = absorbed.reduce((a, b) => (b.start_ms < a.start_ms ? b : a));
      rest.push({
        start_ms: Math.min(r.start, ...absorbed.map((s) => s.start_ms)),
        end_ms: Math.max(r.end, ...absorbed.map((s) => s.end_ms)),
        layout: earliest.layout,
        windows: earliest.windows,
      });
    }
    segments = rest;
  }
  segments.sort((a, b) => a.start_ms - b.start_ms);
  return { ...doc, segments };
}

/** Cuts source ranges out of the segments; null when nothing would remain. */
export function removeRanges(doc: EditorDoc, ranges: readonly Range[]): EditorDoc | null {
  const cuts = nonEmpty(ranges);
  if (cuts.length === 0) return doc;
  let segments: EditorSegment[] = [...doc.segments];
  for (const r of cuts) {
    segments = segments.flatMap((s) => {
      if (!overlaps(s, r)) return [s];
      const parts: EditorSegment[] = [];
      if (s.start_ms < r.start) parts.push({ ...s, end_ms: r.start });
      if (r.end < s.end_ms) parts.push({ ...s, start_ms: r.end });
      return parts;
    });
  }
  if (segments.length === 0) return null;
  return { ...doc, segments };
}

/** Where a split at the playhead cuts: the shown frame when it is close, else the playhead. */
export function splitSourceTime(playheadSrc: number, shownFrame: number | null): number {
  if (shownFrame !== null && Math.abs(shownFrame - playheadSrc) <= SPLIT_FRAME_TOLERANCE_MS) return Math.round(shownFrame);
  return Math.round(playheadSrc);
}

/** The index of the segment a split at `src` in `span` would cut, or -1. */
export function splitTarget(doc: EditorDoc, span: Span | undefined, src: number): number {
  if (!span) return -1;
  const i = doc.segments.findIndex((s) => s.start_ms === span.rawStart);
  if (i < 0) return -1;
  const seg = doc.segments[i]!;
  return src - seg.start_ms >= SPLIT_MARGIN_MS && seg.end_ms - src >= SPLIT_MARGIN_MS ? i : -1;
}

export function splitSegment(doc: EditorDoc, index: number, src: number): EditorDoc {
  const seg = doc.segments[index];
  if (!seg) return doc;
  const segments = [...doc.segments];
  segments.splice(index, 1, { ...seg, end_ms: src }, { ...seg, start_ms: src });
  return { ...doc, segments };
}

/** Removes a span's raw range; only when more than one span exists. */
export function deleteSpan(doc: EditorDoc, spans: readonly Span[], index: number): EditorDoc | null {
  const span = spans[index];
  if (!span || spans.length < 2) return null;
  return removeRanges(doc, [{ start: span.rawStart, end: span.rawEnd }]);
}

export type PlaybackStep = { kind: "play"; playhead: number } | { kind: "jump"; src: number; playhead: number } | { kind: "end"; playhead: number };

/**
 * What the player does at a source time: a removed part jumps to the next
 * kept one, past the last span it stops at the clip's end.
 */
export function playbackStep(spans: readonly Span[], src: number): PlaybackStep {
  const span = spans.find((s) => s.srcEnd > src);
  if (!span) return { kind: "end", playhead: spans.length === 0 ? 0 : spans[spans.length - 1]!.tlEnd };
  if (src < span.srcStart) return { kind: "jump", src: span.srcStart, playhead: span.tlStart };
  return { kind: "play", playhead: span.tlStart + (src - span.srcStart) };
}

export interface FrameStepInput {
  direction: 1 | -1;
  /** The last shown frame's time, else the element's time (source ms). */
  anchor: number;
  interval: number;
  boost: number;
  playhead: number;
  spans: readonly Span[];
  range?: Range;
}

export function frameInterval(measured: number | null, fps: number | null | undefined): number {
  if (measured !== null) return measured;
  return 1000 / Math.min(fps && fps > 0 ? fps : 30, 30);
}

/** The timeline time one frame forward or back. */
export function stepFrameTarget(input: FrameStepInput): number {
  const { direction, anchor, interval, boost, playhead, spans } = input;
  const src = direction > 0 ? anchor + (1.5 + boost) * interval : anchor - (0.5 + boost) * interval;
  let tl = sourceToTimeline(spans, src);
  if (direction < 0 && tl >= playhead) {
    // The step fell into a removed part: go to the end of the span before.
    const before = [...spans].reverse().find((s) => s.tlEnd <= playhead + 1);
    if (before) tl = before.tlEnd - Math.min(interval / 2, before.tlEnd - before.tlStart);
  }
  if (input.range) tl = Math.min(Math.max(tl, input.range.start), input.range.end);
  return tl;
}

/** The step's boost: repeating from the same anchor in the same direction goes further. */
export function nextBoost(last: { anchor: number; direction: number; boost: number } | null, anchor: number, direction: number): number {
  return last && last.anchor === anchor && last.direction === direction ? last.boost + 1 : 0;
}

/** m:ss or h:mm:ss of a length in milliseconds. */
export function clockText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

/** Minutes, seconds and tenths. */
export function positionText(ms: number): string {
  const tenths = Math.floor((Math.max(0, ms) % 1000) / 100);
  return `${clockText(ms)}.${tenths}`;
}

/** A length as a user reads it: with tenths under ten seconds, where whole seconds say too little. */
export function lengthText(ms: number): string {
  return ms < 10_000 ? positionText(ms) : clockText(ms);
}
