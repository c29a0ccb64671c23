// From the document's segments to the clip's timeline: cut snapping to
// silences, the spans laid end to end, and the mapping between timeline time
// and source time.
import type { EditorSegment, EditorWindow, Layout } from "./document";

export interface Silence {
  start_ms: number;
  end_ms: number;
}

export interface Range {
  start: number;
  end: number;
}

/** One played piece of the clip; derived, never stored. */
export interface Span {
  srcStart: number;
  srcEnd: number;
  /** The segment's own range; the segment is found again by `rawStart`. */
  rawStart: number;
  rawEnd: number;
  tlStart: number;
  tlEnd: number;
  layout: Layout;
  windows: EditorWindow[] | null;
}

/** The silence nearest to an edge within `window` ms gives its midpoint; else the edge stays. */
function snapEdge(edge: number, silences: readonly Silence[], window: number): number {
  let best: Silence | null = null;
  let bestDistance = Infinity;
  for (const s of silences) {
    const distance = Math.abs(Math.min(Math.max(edge, s.start_ms), s.end_ms) - edge);
    if (distance <= window && distance < bestDistance) {
      best = s;
      bestDistance = distance;
    }
  }
  return best ? Math.trunc((best.start_ms + best.end_ms) / 2) : edge;
}

/**
 * The source ranges the segments play after their inner cuts moved to the
 * nearest silence. The clip's first start and last end never move, and nor
 * does a join where a segment goes on from the one before it in the source:
 * the sound runs on there, and the picture may cut between framings on that
 * very frame (the camera's own cut).
 */
export function snapSegments(segments: readonly EditorSegment[], silences: readonly Silence[], window: number): Range[] {
  const raw = segments.map((s) => ({ start: s.start_ms, end: s.end_ms }));
  if (segments.length < 2 || silences.length === 0 || !(window > 0)) return raw;
  const last = segments.length - 1;
  const joined = (i: number) => i > 0 && raw[i - 1]!.end === raw[i]!.start;
  const out = raw.map((r, i) => {
    const start = i === 0 || joined(i) ? r.start : snapEdge(r.start, silences, window);
    const end = i === last || joined(i + 1) ? r.end : snapEdge(r.end, silences, window);
    return start < end ? { start, end } : { ...r };
  });
  for (let i = 1; i < out.length; i++) {
    const prev = out[i - 1]!;
    const cur = out[i]!;
    if (cur.start >= prev.end) continue;
    if (prev.end < cur.end) out[i] = { ...cur, start: prev.end };
    else {
      out[i - 1] = { ...prev, end: raw[i - 1]!.end };
      out[i] = { ...cur, start: raw[i]!.start };
    }
  }
  return out;
}

export function buildSpans(segments: readonly EditorSegment[], snapped: readonly Range[]): Span[] {
  const spans: Span[] = [];
  let tl = 0;
  segments.forEach((seg, i) => {
    const { start, end } = snapped[i]!;
    if (end - start <= 0) return;
    spans.push({
      srcStart: start,
      srcEnd: end,
      rawStart: seg.start_ms,
      rawEnd: seg.end_ms,
      tlStart: tl,
      tlEnd: tl + (end - start),
      layout: seg.layout,
      windows: seg.windows,
    });
    tl += end - start;
  });
  return spans;
}

export function spansOf(segments: readonly EditorSegment[], snapCuts: boolean, silences: readonly Silence[], window: number): Span[] {
  const ranges = snapCuts ? snapSegments(segments, silences, window) : segments.map((s) => ({ start: s.start_ms, end: s.end_ms }));
  return buildSpans(segments, ranges);
}

export function durationOf(spans: readonly Span[]): number {
  return spans.length === 0 ? 0 : spans[spans.length - 1]!.tlEnd;
}

/** The last span whose timeline start is at or before `tl` (spans sorted). */
export function spanIndexAt(spans: readonly Span[], tl: number): number {
  let lo = 0;
  let hi = spans.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (spans[mid]!.tlStart <= tl) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

export function timelineToSource(spans: readonly Span[], tl: number): number {
  if (spans.length === 0) return 0;
  const t = Math.min(Math.max(tl, 0), durationOf(spans));
  const span = spans[Math.max(0, spanIndexAt(spans, t))]!;
  return Math.min(span.srcStart + (t - span.tlStart), span.srcEnd);
}

export function sourceToTimeline(spans: readonly Span[], src: number): number {
  for (const span of spans) {
    if (src < span.srcStart) return span.tlStart;
    if (src < span.srcEnd) return span.tlStart + (src - span.srcStart);
  }
  return durationOf(spans);
}
