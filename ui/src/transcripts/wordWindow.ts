// Which part of a long transcript is in the page: a range of word indices,
// shown as the whole lines it touches. It opens around a word, grows by a
// step when the reader nears one of its ends, and gives up lines at the far
// end past a cap, so the page holds a bounded number of elements however far
// the reader scrolls. The page moves towards a new window a block of lines
// at a time (`stepToward`), starting from the words around the one asked for.
import type { ReadingModel } from "./model";

/** Words [from, to). */
export interface WordWindow {
  from: number;
  to: number;
}

export const WINDOW_SIDE = 600;
export const WINDOW_EDGE = 200;
export const WINDOW_STEP = 800;
export const WINDOW_CAP = 2 * WINDOW_SIDE + 2 * WINDOW_STEP;

export function windowAround(target: number, total: number): WordWindow {
  return { from: Math.max(0, target - WINDOW_SIDE), to: Math.min(total, target + WINDOW_SIDE + 1) };
}

/** Keeps the window within the cap by giving up words on the side away from `keep`. */
function capped(win: WordWindow, keep: "top" | "bottom"): WordWindow {
  if (win.to - win.from <= WINDOW_CAP) return win;
  return keep === "top" ? { from: win.from, to: win.from + WINDOW_CAP } : { from: win.to - WINDOW_CAP, to: win.to };
}

/** The window that shows `target`: a new one around it when outside, else widened at an end it nears. */
export function windowFor(current: WordWindow, target: number, total: number): WordWindow {
  if (target < current.from || target >= current.to) return windowAround(target, total);
  let { from, to } = current;
  if (target - from < WINDOW_EDGE && from > 0) return capped({ from: Math.max(0, from - WINDOW_STEP), to }, "top");
  if (to - 1 - target < WINDOW_EDGE && to < total) to = Math.min(total, to + WINDOW_STEP);
  return capped({ from, to }, "bottom");
}

export function widen(current: WordWindow, side: "top" | "bottom", total: number): WordWindow {
  return side === "top"
    ? capped({ from: Math.max(0, current.from - WINDOW_STEP), to: current.to }, "top")
    : capped({ from: current.from, to: Math.min(total, current.to + WINDOW_STEP) }, "bottom");
}

/** Words put in the page at once on each side of a word outside the window. */
export const WINDOW_CHUNK = 200;
/** Lines per block: the page builds and gives up lines a block at a time; about a window's height of text. */
export const BLOCK_LINES = 16;

/** The part of `goal` put in the page at once for a word outside it: the word and a stretch on each side. */
export function startOf(goal: WordWindow, target: number): WordWindow {
  return { from: Math.max(goal.from, target - WINDOW_CHUNK), to: Math.min(goal.to, target + WINDOW_CHUNK + 1) };
}

/** Which ends of the window may move in a frame. */
export interface Ends {
  top: boolean;
  bottom: boolean;
}

/**
 * One frame's move from `current` towards `goal` at the ends asked: an end
 * that grows takes the rest of its block and the whole next one, one that
 * shrinks gives up its block, neither past the goal. So a frame starts or
 * drops at most one block at each end, and a block begun at the goal's edge
 * is finished in the same frame as the next one, not in a frame of its own.
 */
export function stepToward(current: WordWindow, goal: WordWindow, index: LineIndex, ends: Ends): WordWindow {
  const [first, last] = linesOf(index, current);
  const lines = index.firstGis.length;
  let { from, to } = current;
  if (ends.top && goal.from < from) {
    const line = (Math.floor(first / BLOCK_LINES) - 1) * BLOCK_LINES;
    from = Math.max(goal.from, Math.min(from - 1, index.firstGis[Math.max(0, line)]!));
  } else if (ends.top && goal.from > from) {
    const line = (Math.floor(first / BLOCK_LINES) + 1) * BLOCK_LINES;
    from = Math.min(goal.from, Math.max(from + 1, index.firstGis[line] ?? Infinity));
  }
  if (ends.bottom && goal.to > to) {
    const line = (Math.floor(last / BLOCK_LINES) + 2) * BLOCK_LINES - 1;
    to = Math.min(goal.to, Math.max(to + 1, index.lastGis[Math.min(lines - 1, line)]! + 1));
  } else if (ends.bottom && goal.to < to) {
    const line = Math.floor(last / BLOCK_LINES) * BLOCK_LINES - 1;
    to = Math.max(goal.to, Math.min(to - 1, (index.lastGis[line] ?? -Infinity) + 1));
  }
  return { from, to };
}

export function sameWindow(a: WordWindow, b: WordWindow): boolean {
  return a.from === b.from && a.to === b.to;
}

/** Per line, the first and last word it stands at (a line without words stands at its `firstGi`). */
export interface LineIndex {
  firstGis: number[];
  lastGis: number[];
}

export function lineIndex(model: Pick<ReadingModel, "segments">): LineIndex {
  return {
    firstGis: model.segments.map((s) => s.firstGi),
    lastGis: model.segments.map((s) => s.firstGi + Math.max(1, s.words.length) - 1),
  };
}

/** Index of the last value below `limit` in a non-decreasing list; -1 when none. */
function lastBelow(values: readonly number[], limit: number): number {
  let lo = 0;
  let hi = values.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (values[mid]! < limit) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

/** The lines [first, last] the window touches. */
export function linesOf(index: LineIndex, win: WordWindow): [number, number] {
  const first = lastBelow(index.lastGis, win.from) + 1;
  const last = lastBelow(index.firstGis, win.to);
  return [first, Math.max(first - 1, last)];
}
