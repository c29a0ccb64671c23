// What a window shows over its segment, as the window content editor edits
// it: a static view or keyframes, and a B-roll fill over part of the segment.
// Every function returns new values; times are source milliseconds.
import type { Broll, Ease, Keyframe, View } from "../document";
import type { Range } from "../spans";
import { snapMove, snapTrimEnd, snapTrimStart, tickLabel } from "../timeline";
import { viewAt } from "./geometry";

/** A fill shorter than this is dropped; a fill trimmed on the bar stops here. */
export const MIN_FILL_MS = 200;
/** Keys at most this far after a group's last key join the group. */
export const GROUP_GAP_MS = 2;
/** A dragged group stays this far from an unselected neighbour. */
export const NEIGHBOUR_GAP_MS = 3;
/** Within this of the asked time the last presented frame's time is taken. */
export const FRAME_NEAR_MS = 200;
/** A face box shows this long before its first and after its last observation. */
export const BOX_HOLD_MS = 300;

/** The part an edit changes: the window's own view and keys, or its fill's. */
export interface Target {
  src: View;
  keys: Keyframe[] | null;
}

/**
 * Keys cut to a range: those inside it, a key at the start (the view there,
 * ease "none") when keys lie before it, a key at the end (the view there,
 * the later key's ease) when keys lie after it.
 */
export function cutKeys(src: View, keys: readonly Keyframe[] | null, range: Range): Keyframe[] | null {
  if (!keys || keys.length === 0) return null;
  const inside = keys.filter((k) => k.t >= range.start && k.t <= range.end);
  const out: Keyframe[] = [];
  if (keys.some((k) => k.t < range.start) && !inside.some((k) => k.t === range.start)) out.push({ t: range.start, view: viewAt(src, keys, range.start), ease: "none" });
  out.push(...inside);
  const later = keys.find((k) => k.t > range.end);
  if (later && !inside.some((k) => k.t === range.end)) out.push({ t: range.end, view: viewAt(src, keys, range.end), ease: later.ease });
  return out.length > 0 ? out : null;
}

/** A fill cut to the segment's range (its keys to its own), or null when less than 200 ms remain. */
export function cutFill(b: Broll, range: Range): Broll | null {
  const start = Math.max(b.start, range.start);
  const end = Math.min(b.end, range.end);
  if (end - start < MIN_FILL_MS) return null;
  return { ...b, start, end, keys: cutKeys(b.view, b.keys, { start, end }) };
}

export interface Group {
  /** Indexes of its keys. */
  from: number;
  to: number;
  /** The marker's time: its last key's. */
  t: number;
}

export function groupsOf(keys: readonly Keyframe[] | null): Group[] {
  const out: Group[] = [];
  (keys ?? []).forEach((k, i) => {
    const last = out[out.length - 1];
    if (last && k.t - last.t <= GROUP_GAP_MS) {
      last.to = i;
      last.t = k.t;
    } else out.push({ from: i, to: i, t: k.t });
  });
  return out;
}

/** The time an edit lands on: the shown frame's when near, whole milliseconds, inside the range. */
export function editTime(t: number, lastFrame: number | null, range: Range): number {
  const at = lastFrame !== null && Math.abs(lastFrame - t) <= FRAME_NEAR_MS ? lastFrame : t;
  return Math.min(Math.max(Math.floor(at), range.start), range.end);
}

/**
 * A view set at time t: a static target takes it; a dynamic one puts it in the
 * selected group nearest to `now`, else in a key at t (new, ease "none", or
 * the one already there).
 */
export function applyView(target: Target, v: View, t: number, selected: readonly Group[], now: number): Target {
  if (!target.keys) return { src: v, keys: null };
  const keys = target.keys.slice();
  if (selected.length > 0) {
    const g = selected.reduce((best, x) => (Math.abs(x.t - now) < Math.abs(best.t - now) ? x : best));
    keys[g.to] = { ...keys[g.to]!, view: v };
    return { ...target, keys };
  }
  const at = keys.findIndex((k) => k.t === t);
  if (at >= 0) keys[at] = { ...keys[at]!, view: v };
  else {
    const after = keys.findIndex((k) => k.t > t);
    keys.splice(after < 0 ? keys.length : after, 0, { t, view: v, ease: "none" });
  }
  return { ...target, keys };
}

/** Static to dynamic: one key at `start` with the static view. */
export const toDynamic = (target: Target, start: number): Target => ({ src: target.src, keys: [{ t: start, view: target.src, ease: "none" }] });
/** Dynamic to static: the view at `now` stays, the keys go. */
export const toStatic = (target: Target, now: number): Target => ({ src: viewAt(target.src, target.keys, now), keys: null });

/**
 * The selected groups moved together by `delta` ms (whole), never past the
 * range and never within 3 ms of a group that is not moving.
 */
export function moveGroups(keys: readonly Keyframe[], selected: ReadonlySet<number>, delta: number, range: Range): Keyframe[] {
  const groups = groupsOf(keys);
  let lo = -Infinity;
  let hi = Infinity;
  groups.forEach((g, gi) => {
    if (!selected.has(gi)) return;
    const first = keys[g.from]!.t;
    lo = Math.max(lo, range.start - first);
    hi = Math.min(hi, range.end - g.t);
    for (let n = gi - 1; n >= 0; n--) {
      if (selected.has(n)) continue;
      lo = Math.max(lo, groups[n]!.t + NEIGHBOUR_GAP_MS - first);
      break;
    }
    for (let n = gi + 1; n < groups.length; n++) {
      if (selected.has(n)) continue;
      hi = Math.min(hi, keys[groups[n]!.from]!.t - NEIGHBOUR_GAP_MS - g.t);
      break;
    }
  });
  const d = Math.round(Math.min(Math.max(delta, lo), hi));
  if (!Number.isFinite(d) || lo > hi) return keys.slice();
  const moving = new Set(groups.flatMap((g, gi) => (selected.has(gi) ? Array.from({ length: g.to - g.from + 1 }, (_, k) => g.from + k) : [])));
  return keys.map((k, i) => (moving.has(i) ? { ...k, t: k.t + d } : k)).sort((a, b) => a.t - b.t);
}

/** Deletes the keys of the selected groups; none left makes the target static at its first view. */
export function deleteGroups(target: Target, selected: ReadonlySet<number>): Target {
  if (!target.keys) return target;
  const groups = groupsOf(target.keys);
  const gone = new Set(groups.flatMap((g, gi) => (selected.has(gi) ? Array.from({ length: g.to - g.from + 1 }, (_, k) => g.from + k) : [])));
  const keys = target.keys.filter((_, i) => !gone.has(i));
  return { src: target.src, keys };
}

/** The ease of every key after the first time up to and including the second. */
export function setEase(keys: readonly Keyframe[], from: number, to: number, ease: Ease): Keyframe[] {
  return keys.map((k) => (k.t > from && k.t <= to ? { ...k, ease } : k));
}

/** The ease those keys share, or null when they differ. */
export function commonEase(keys: readonly Keyframe[], from: number, to: number): Ease | null {
  const eases = new Set(keys.filter((k) => k.t > from && k.t <= to).map((k) => k.ease));
  return eases.size === 1 ? [...eases][0]! : null;
}

/** A fill moved by `delta` ms inside the segment; its keys move with it. */
export function moveFill(b: Broll, delta: number, range: Range): Broll {
  const d = Math.round(Math.min(Math.max(delta, range.start - b.start), range.end - b.end));
  return { ...b, start: b.start + d, end: b.end + d, keys: b.keys ? b.keys.map((k) => ({ ...k, t: k.t + d })) : null };
}

/**
 * A fill dragged on the bar by `delta` ms: moved whole or trimmed at one
 * edge, snapping to the segment's start and end within `snapMs`.
 */
export function dragFill(b: Broll, part: "move" | "start" | "end", delta: number, range: Range, snapMs: number): Broll {
  const length = range.end - range.start;
  const edges = [0, length];
  const start = b.start - range.start;
  const end = b.end - range.start;
  if (part === "move") return moveFill(b, snapMove(start + delta, end - start, edges, snapMs, length) - start, range);
  if (part === "start") return trimFill(b, "start", range.start + snapTrimStart(start + delta, end, edges, snapMs, MIN_FILL_MS), range);
  return trimFill(b, "end", range.start + snapTrimEnd(start, end + delta, edges, snapMs, MIN_FILL_MS, length), range);
}

/** A fill's start or end moved to `t`, at least 200 ms long and inside the segment. */
export function trimFill(b: Broll, edge: "start" | "end", t: number, range: Range): Broll {
  const at = Math.round(t);
  if (edge === "start") return { ...b, start: Math.min(Math.max(at, range.start), b.end - MIN_FILL_MS) };
  return { ...b, end: Math.max(Math.min(at, range.end), b.start + MIN_FILL_MS) };
}

export interface FacePoint {
  ts_ms: number;
  bbox: { x: number; y: number; w: number; h: number };
}
export interface FaceTrack {
  person_id: number;
  points: FacePoint[];
  cuts: number[];
}

/**
 * A person's box at time t: held for 300 ms beyond the first and last
 * observations, linear between two, except across a scene cut (the earlier
 * box until it, the later from it) and none over a gap above 300 ms.
 */
export function boxAt(track: FaceTrack, t: number): FacePoint["bbox"] | null {
  const p = track.points;
  if (p.length === 0) return null;
  const first = p[0]!;
  const last = p[p.length - 1]!;
  if (t < first.ts_ms - BOX_HOLD_MS || t > last.ts_ms + BOX_HOLD_MS) return null;
  if (t <= first.ts_ms) return first.bbox;
  if (t >= last.ts_ms) return last.bbox;
  let i = 1;
  while (p[i]!.ts_ms < t) i++;
  const a = p[i - 1]!;
  const b = p[i]!;
  if (b.ts_ms - a.ts_ms > BOX_HOLD_MS) return null;
  const cut = track.cuts.find((c) => c > a.ts_ms && c <= b.ts_ms);
  if (cut !== undefined) return t < cut ? a.bbox : b.bbox;
  if (b.ts_ms === a.ts_ms) return b.bbox;
  const f = (t - a.ts_ms) / (b.ts_ms - a.ts_ms);
  return {
    x: a.bbox.x + (b.bbox.x - a.bbox.x) * f,
    y: a.bbox.y + (b.bbox.y - a.bbox.y) * f,
    w: a.bbox.w + (b.bbox.w - a.bbox.w) * f,
    h: a.bbox.h + (b.bbox.h - a.bbox.h) * f,
  };
}

// ---- the keyframe lane -------------------------------------------------------

/** The lane zooms from fitting the segment up to this many pixels per second. */
export const LANE_MAX_ZOOM = 1000;
const LANE_STEPS_S = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60];
/** A drag on the empty track becomes a band after this many pixels. */
export const BAND_START_PX = 2;
/** A band takes the groups within this many pixels of it. */
export const BAND_REACH_PX = 3;
/** Near an edge of the lane by this many pixels, a drag scrolls it. */
export const EDGE_SCROLL_PX = 24;
const EDGE_SCROLL_MAX = 16;

/** The ruler's major step: the first at least 56 px wide. */
export function laneStepSeconds(zoom: number): number {
  return LANE_STEPS_S.find((s) => s * zoom >= 56) ?? 60;
}

/** A tick's label, with tenths while the step is under a second. */
export function laneTickLabel(ms: number, stepS: number): string {
  if (stepS >= 1) return tickLabel(ms);
  const tenths = Math.round(ms / 100);
  const s = Math.floor(tenths / 10);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}.${tenths % 10}`;
}

/** The groups whose markers (at `xs`, pixels) lie within 3 px of the band from a to b. */
export function groupsInBand(xs: readonly number[], a: number, b: number): number[] {
  const lo = Math.min(a, b) - BAND_REACH_PX;
  const hi = Math.max(a, b) + BAND_REACH_PX;
  return xs.flatMap((x, i) => (x >= lo && x <= hi ? [i] : []));
}

/**
 * How far a drag held near (or beyond) an edge of the lane scrolls it this
 * frame: faster the closer it is, negative at the left.
 */
export function edgeScrollStep(x: number, left: number, right: number): number {
  const speed = (into: number) => Math.ceil(Math.min(1, (EDGE_SCROLL_PX - into) / EDGE_SCROLL_PX) * EDGE_SCROLL_MAX);
  if (x < left + EDGE_SCROLL_PX) return -speed(Math.max(0, x - left));
  if (x > right - EDGE_SCROLL_PX) return speed(Math.max(0, right - x));
  return 0;
}
