// Which blocks of a long list of cards are in the page: those within a margin
// of the view. The others are stood in for by the space they took when last
// drawn (an estimate for one never drawn), so the page holds a bounded number
// of cards however far the user scrolls, and the scroll bar stays true. The
// page moves towards the blocks wanted a block a frame (`stepToward`), so no
// frame builds more than one block of cards.

/** Blocks [first, end). */
export interface BlockRange {
  first: number;
  end: number;
}

/**
 * The blocks among `count` that meet [top - margin, bottom + margin] (list
 * coordinates), given the heights known so far; `gap` separates blocks.
 */
export function blocksInView(heights: ReadonlyArray<number | undefined>, count: number, gap: number, top: number, bottom: number, margin: number, estimate: number): BlockRange {
  const height = (i: number) => heights[i] ?? estimate;
  const from = top - margin;
  const to = bottom + margin;
  let y = 0;
  let first = 0;
  while (first < count && y + height(first) < from) {
    y += height(first) + gap;
    first++;
  }
  let end = first;
  while (end < count && (end === first || y <= to)) {
    y += height(end) + gap;
    end++;
  }
  return { first, end };
}

/** The space blocks [from, to) take, each with the gap after it. */
export function spaceOf(heights: ReadonlyArray<number | undefined>, from: number, to: number, gap: number, estimate: number): number {
  let space = 0;
  for (let i = from; i < to; i++) space += (heights[i] ?? estimate) + gap;
  return space;
}

/**
 * One frame's move from the blocks in the page towards those wanted: blocks no
 * longer wanted go at once, one wanted block comes in (below first, then above).
 * Blocks far from the ones in the page start from the wanted range's first.
 */
export function stepToward(current: BlockRange, goal: BlockRange): BlockRange {
  const first = Math.max(current.first, goal.first);
  const end = Math.min(current.end, goal.end);
  if (first >= end) return goal.end > goal.first ? { first: goal.first, end: goal.first + 1 } : goal;
  if (end < goal.end) return { first, end: end + 1 };
  if (first > goal.first) return { first: first - 1, end };
  return { first, end };
}

export function sameRange(a: BlockRange, b: BlockRange): boolean {
  return a.first === b.first && a.end === b.end;
}
