// Level envelopes: how loud a sound is over time, as points of decibels.
// The editing steps of the volume dialog's lanes (adding, dragging, nudging
// and removing points), the lane's vertical scale and the texts that show a
// level. Every step returns a new list; nothing here changes what it was given.
import type { VolumePoint } from "../document";

export { levelAt } from "../../export/plan";

/** The level that means muted. */
export const MUTED_DB = -60;
/** The lowest level drawn on the linear part of a lane; below it only muted remains. */
export const FLOOR_DB = -36;
/** A new point this close to an existing one replaces that point's level. */
export const SAME_POINT_MS = 0.5;
/** Dragged or nudged points stay this far from their neighbours. */
export const NEIGHBOUR_GAP_MS = 1;
/** Levels this close to 0 dB land on it. */
export const ZERO_SNAP_DB = 0.75;

export const LANE_PX = 80;
export const MUTE_BAND_PX = 10;
export const TOP_PX = 6;

const tenth = (db: number) => Math.round(db * 10) / 10;

/** Where a level sits in a lane of height `h` (0 at the top). */
export function levelY(db: number, maxDb: number, h = LANE_PX): number {
  if (db <= MUTED_DB) return h - MUTE_BAND_PX / 2;
  const shown = Math.min(maxDb, Math.max(FLOOR_DB, db));
  return TOP_PX + ((maxDb - shown) / (maxDb - FLOOR_DB)) * (h - MUTE_BAND_PX - TOP_PX);
}

/** The level a pointer height means: muted in the bottom band, else linear, snapped to 0 near it. */
export function levelFromY(y: number, maxDb: number, h = LANE_PX): number {
  if (y >= h - MUTE_BAND_PX) return MUTED_DB;
  const db = maxDb - ((y - TOP_PX) / (h - MUTE_BAND_PX - TOP_PX)) * (maxDb - FLOOR_DB);
  const kept = Math.min(maxDb, Math.max(FLOOR_DB, db));
  return Math.abs(kept) <= ZERO_SNAP_DB ? 0 : tenth(kept);
}

/** The grid lines of a lane whose top is `maxDb`. */
export function gridLevels(maxDb: number): number[] {
  return [6, 0, -6, -12, -24].filter((db) => db <= maxDb);
}

export interface Placed {
  points: VolumePoint[];
  /** The index of the point that was placed. */
  index: number;
}

/** A point added at time `t` (whole ms, within 0..length); one within half a millisecond takes the new level instead. */
export function addPoint(points: readonly VolumePoint[], t: number, db: number, length: number): Placed {
  const at = Math.min(Math.max(Math.round(t), 0), Math.max(0, length));
  const near = points.findIndex((p) => Math.abs(p.t - at) < SAME_POINT_MS);
  if (near >= 0) return { points: points.map((p, i) => (i === near ? { t: p.t, db } : p)), index: near };
  const next = [...points, { t: at, db }].sort((a, b) => a.t - b.t);
  return { points: next, index: next.findIndex((p) => p.t === at && p.db === db) };
}

/** The times point `index` may take: a millisecond inside its neighbours, 0 and `length` outside. */
export function timeLimits(points: readonly VolumePoint[], index: number, length: number): { min: number; max: number } {
  const before = points[index - 1];
  const after = points[index + 1];
  const min = before ? before.t + NEIGHBOUR_GAP_MS : 0;
  const max = after ? after.t - NEIGHBOUR_GAP_MS : Math.max(0, length);
  return { min, max: Math.max(min, max) };
}

/** Point `index` moved to time `t` and level `db`, kept between its neighbours and within the range. */
export function movePoint(points: readonly VolumePoint[], index: number, t: number, db: number, length: number, maxDb: number): VolumePoint[] {
  if (!points[index]) return [...points];
  const { min, max } = timeLimits(points, index, length);
  const moved = { t: Math.min(max, Math.max(min, t)), db: Math.min(maxDb, Math.max(MUTED_DB, db)) };
  return points.map((p, i) => (i === index ? moved : p));
}

export function removePoint(points: readonly VolumePoint[], index: number): VolumePoint[] {
  return points.filter((_, i) => i !== index);
}

export type NudgeKey = "ArrowLeft" | "ArrowRight" | "ArrowUp" | "ArrowDown";

/**
 * A selected point nudged by the keyboard: Left and Right by 50 ms (500 with
 * Shift) within its neighbours, Up and Down by 0.5 dB (3 with Shift). Up from
 * muted goes to the floor; Down below the floor mutes.
 */
export function nudgePoint(points: readonly VolumePoint[], index: number, key: NudgeKey, shift: boolean, length: number, maxDb: number): VolumePoint[] {
  const p = points[index];
  if (!p) return [...points];
  if (key === "ArrowLeft" || key === "ArrowRight") {
    const step = (shift ? 500 : 50) * (key === "ArrowLeft" ? -1 : 1);
    return movePoint(points, index, p.t + step, p.db, length, maxDb);
  }
  const step = shift ? 3 : 0.5;
  let db: number;
  if (key === "ArrowUp") db = p.db <= MUTED_DB ? FLOOR_DB : Math.min(maxDb, tenth(p.db + step));
  else {
    db = tenth(p.db - step);
    if (db < FLOOR_DB) db = MUTED_DB;
  }
  return points.map((q, i) => (i === index ? { t: q.t, db } : q));
}

/** The signed number of a level with one decimal; values within 0.05 of zero read as zero. */
export function signedLevel(db: number): string {
  if (Math.abs(db) < 0.05) return "0.0";
  return `${db > 0 ? "+" : "-"}${Math.abs(db).toFixed(1)}`;
}

/** A grid line's label: its signed whole value. */
export function gridLabel(db: number): string {
  return db === 0 ? "0" : `${db > 0 ? "+" : "-"}${Math.abs(db)}`;
}

const RULER_STEPS_S = [0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300];

/** The dialog ruler's step in ms: the first that makes at most ten steps over the clip. */
export function rulerStepMs(durationMs: number): number {
  const step = RULER_STEPS_S.find((s) => durationMs / (s * 1000) <= 10);
  return (step ?? 600) * 1000;
}

/** Whether an envelope has points to reset. */
export const hasPoints = (points: readonly VolumePoint[] | undefined) => (points?.length ?? 0) > 0;
