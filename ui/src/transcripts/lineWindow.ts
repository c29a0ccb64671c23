// The lines of the reader's window as the page holds them: the window itself
// (wordWindow.ts), widened by two markers near its ends, and its lines in
// blocks of a fixed number. A block is drawn whole when it comes in, and is
// contained (its layout and paint are its own), so a block coming in or going
// costs the browser that block, not the thousands of words around it. When a
// block wholly above the view changes height, the view moves by the
// difference so that the text read stays still.
//
// The page follows the window a block a frame at each end, and only as the
// view needs it: an end grows while its marker is in reach, and the far end
// gives up a block each time the near one takes one. So while the user
// scrolls, a frame builds and drops at most a block, about one frame in a
// block's height of scrolling does so, and the frames in between do nothing;
// what is left is done once scrolling pauses. Blocks given up above the view
// leave their height behind as blank space, so the view needs no measuring to
// stay still; the space goes (and the view is held by a line in it) when the
// window next widens at the top, jumps, or the view reaches the space.
import { batch, createMemo, createSignal, onCleanup, onMount, type Accessor } from "solid-js";
import type { ModelSegment, ReadingModel } from "./model";
import { liftWord } from "./wordRuns";
import { BLOCK_LINES, lineIndex, linesOf, sameWindow, startOf, stepToward, widen, windowAround, windowFor, type WordWindow } from "./wordWindow";

const MARKER_MARGIN = "400px 0px";
/** Scrolling has paused after this long without a scroll. */
const SETTLE_MS = 150;

type End = "top" | "bottom";

export interface LineWindow {
  /** Every line in the page, in order. */
  lines: Accessor<ModelSegment[]>;
  /** The blocks in the page, by number. */
  blocks: Accessor<number[]>;
  /** The lines of one block that are in the page. */
  linesOf: (block: number) => ModelSegment[];
  /** The height of the blocks given up above the window, kept as blank space. */
  space: Accessor<number>;
  /** Puts the word `gi` in the page (at once when it is outside) and widens the window near it. */
  bringIn: (gi: number) => void;
  /** The element of word `gi` when it is in the page, lifted out of its line's text when it has none (wordRuns). */
  wordEl: (gi: number) => HTMLElement | null;
  /** Refs of the pieces the window watches. */
  block: (el: HTMLElement, block: number) => void;
  spacer: (el: HTMLElement) => void;
  topMarker: (el: HTMLElement) => void;
  bottomMarker: (el: HTMLElement) => void;
}

export function createLineWindow(model: ReadingModel, scroller: () => HTMLElement): LineWindow {
  const total = model.words.length;
  const windowed = total > 0;
  const index = lineIndex(model);
  // The window the page holds, and the one it moves towards a block a frame.
  let goal = windowAround(0, total);
  const [win, setWin] = createSignal<WordWindow>(startOf(goal, 0));
  const [space, setSpace] = createSignal(0);

  const range = createMemo((): [number, number] => (windowed ? linesOf(index, win()) : [0, model.segments.length - 1]), undefined, {
    equals: (a, b) => a[0] === b[0] && a[1] === b[1],
  });
  const lines = createMemo(() => model.segments.slice(range()[0], range()[1] + 1));
  const blocks = createMemo(
    () => {
      const [first, last] = range();
      const out: number[] = [];
      for (let b = Math.floor(first / BLOCK_LINES); last >= first && b <= Math.floor(last / BLOCK_LINES); b++) out.push(b);
      return out;
    },
    undefined,
    { equals: (a, b) => a.length === b.length && a[0] === b[0] },
  );
  const linesOfBlock = (block: number) => {
    const [first, last] = range();
    return model.segments.slice(Math.max(first, block * BLOCK_LINES), Math.min(last, block * BLOCK_LINES + BLOCK_LINES - 1) + 1);
  };

  const sizes = createHeights(scroller);
  // Looked up in its block: a search of the whole list would walk thousands of words.
  const blockEls = new Map<number, HTMLElement>();
  const wordEl = (gi: number) => {
    const seg = model.words[gi]?.seg;
    const [first, last] = range();
    if (seg === undefined || seg < first || seg > last) return null;
    const line = blockEls.get(Math.floor(seg / BLOCK_LINES))?.querySelector(`:scope > [data-seg="${seg}"]`);
    const words = line?.querySelector(":scope > [data-words]");
    // A line with a word open has an element per word.
    return words ? liftWord(words, gi) : (line?.querySelector<HTMLElement>(`[data-gi="${gi}"]`) ?? null);
  };

  /** Makes `change` while the line at the top of the view stays where it is on screen. */
  const holdStill = (change: () => void) => {
    const anchor = anchorLine(scroller());
    change();
    if (anchor && anchor.el.isConnected) scroller().scrollTop += anchor.el.getBoundingClientRect().top - anchor.top;
    sizes.note();
  };
  /** What the whole blocks given up above the view between `held` and `next` stood at. */
  const heightGivenUp = (held: WordWindow, next: WordWindow) => {
    let height = 0;
    for (let b = Math.floor(linesOf(index, held)[0] / BLOCK_LINES); b < Math.floor(linesOf(index, next)[0] / BLOCK_LINES); b++) {
      const el = blockEls.get(b);
      if (el) height += sizes.heightOf(el) ?? el.getBoundingClientRect().height;
    }
    return height;
  };
  /** Moves the window while the lines in view stay where they are on screen. */
  const moveWindow = (next: WordWindow) => {
    const held = win();
    if (!windowed || sameWindow(next, held)) return;
    // Lines added or dropped below the view move nothing in it.
    if (next.from === held.from) return setWin(next);
    // Lines given up above: the space they leave holds the view, with nothing to measure.
    if (next.from > held.from && next.from < held.to) {
      const height = heightGivenUp(held, next);
      return batch(() => {
        setWin(next);
        setSpace((s) => s + height);
      });
    }
    holdStill(() =>
      batch(() => {
        setWin(next);
        setSpace(0);
      }),
    );
  };

  // Whether each end's marker is within reach of the view, as last observed.
  const near: Record<End, boolean> = { top: false, bottom: false };
  let armed = false;
  let lastScroll = -Infinity;
  const settled = () => performance.now() - lastScroll >= SETTLE_MS;
  let frame = 0;
  let settleTimer: ReturnType<typeof setTimeout> | undefined;
  const schedule = () => {
    if (!frame) frame = requestAnimationFrame(step);
  };
  // Asks the marker of an end afresh: a marker still in reach is seen again.
  let askAgain = (_end: End) => {};
  /** Widens the window at an end whose marker is in reach, once the page holds the window (or more) there. */
  const widenNear = () => {
    const held = win();
    for (const end of ["bottom", "top"] as const) {
      if (!near[end] || (end === "top" ? held.from > goal.from : held.to < goal.to)) continue;
      const next = widen(goal, end, total);
      if (!sameWindow(next, goal)) return void (goal = next);
    }
  };
  const step = () => {
    frame = 0;
    if (armed) widenNear();
    const held = win();
    if (sameWindow(held, goal)) return;
    const calm = settled();
    const grows = { top: goal.from < held.from && (near.top || calm), bottom: goal.to > held.to && (near.bottom || calm) };
    // The far end gives up a block as the near one takes one, so the page
    // stays about the same size; an end in the view's reach gives up nothing.
    const gives = grows.top || grows.bottom || calm;
    const next = stepToward(held, goal, index, {
      top: grows.top || (gives && goal.from > held.from && !near.top),
      bottom: grows.bottom || (gives && goal.to < held.to && !near.bottom),
    });
    if (sameWindow(next, held)) {
      // The view is far from both ends: the rest waits until scrolling pauses.
      clearTimeout(settleTimer);
      settleTimer = setTimeout(schedule, SETTLE_MS - (performance.now() - lastScroll));
      return;
    }
    moveWindow(next);
    // Whether an end still needs more is known once the page is drawn again.
    for (const end of ["top", "bottom"] as const) {
      if (end === "top" ? next.from === held.from : next.to === held.to) continue;
      near[end] = false;
      askAgain(end);
    }
    schedule();
  };
  /** Aims the window at `next`; a word outside the page (`target`) is put in at once. */
  const aim = (next: WordWindow, target?: number) => {
    if (!windowed) return;
    goal = next;
    const held = win();
    if (target !== undefined && (target < held.from || target >= held.to)) moveWindow(startOf(next, target));
    schedule();
  };
  onMount(() => aim(goal));
  onCleanup(() => {
    cancelAnimationFrame(frame);
    clearTimeout(settleTimer);
  });

  // The markers above and below the lines: the window widens and the page
  // takes lines at an end whose marker is in reach; the space above goes
  // once the view comes near it.
  let top!: HTMLElement;
  let bottom!: HTMLElement;
  let spacer!: HTMLElement;
  onMount(() => {
    if (!windowed) return;
    const reach = Number.parseFloat(MARKER_MARGIN);
    const noteScroll = () => {
      lastScroll = performance.now();
      // Seen as the view moves, a frame before the observer tells: the page
      // takes its block in the frame the view moved in. The layout is that
      // of the frame drawn last, so nothing is laid out for it.
      const area = scroller().getBoundingClientRect();
      if (!near.bottom && bottom.getBoundingClientRect().top < area.bottom + reach) near.bottom = true;
      if (!near.top && top.getBoundingClientRect().bottom > area.top - reach) near.top = true;
      if (near.top || near.bottom) schedule();
    };
    scroller().addEventListener("scroll", noteScroll, { passive: true });
    onCleanup(() => scroller().removeEventListener("scroll", noteScroll));
    if (typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (entry.target !== spacer) near[entry.target === top ? "top" : "bottom"] = entry.isIntersecting;
          else if (entry.isIntersecting && space() > 0) holdStill(() => setSpace(0));
        }
        if (near.top || near.bottom) schedule();
      },
      { root: scroller(), rootMargin: MARKER_MARGIN },
    );
    askAgain = (end) => {
      const marker = end === "top" ? top : bottom;
      observer.unobserve(marker);
      observer.observe(marker);
    };
    for (const el of [top, bottom, spacer]) observer.observe(el);
    // The markers act from the first frame after the opening window on.
    const first = requestAnimationFrame(() => {
      armed = true;
      askAgain("top");
      askAgain("bottom");
    });
    onCleanup(() => {
      cancelAnimationFrame(first);
      observer.disconnect();
    });
  });

  return {
    lines,
    blocks,
    linesOf: linesOfBlock,
    space,
    bringIn: (gi) => aim(windowFor(goal, gi, total), gi),
    wordEl,
    block: (el, block) => {
      blockEls.set(block, el);
      onCleanup(() => blockEls.get(block) === el && blockEls.delete(block));
      sizes.observe(el);
    },
    spacer: (el) => (spacer = el),
    topMarker: (el) => (top = el),
    bottomMarker: (el) => (bottom = el),
  };
}

/** The first line at least partly in view, and where it stands: looked for in the first block in view only. */
function anchorLine(scroller: HTMLElement): { el: Element; top: number } | null {
  const top = scroller.getBoundingClientRect().top;
  const block = firstBelow(scroller.querySelectorAll(":scope > [data-block]"), top);
  const line = block && firstBelow(block.querySelectorAll(":scope > [data-seg]"), top);
  const el = line ?? block;
  return el ? { el, top: el.getBoundingClientRect().top } : null;
}

/** The first of `all` (in page order) whose bottom is below `top`. */
function firstBelow(all: NodeListOf<Element>, top: number): Element | null {
  let lo = 0;
  let hi = all.length - 1;
  let found: Element | null = null;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (all[mid]!.getBoundingClientRect().bottom > top) {
      found = all[mid]!;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return found;
}

/** The blocks' heights as last drawn, and the view kept still when one above it changes. */
function createHeights(scroller: () => HTMLElement) {
  // Each block's height as the view last allowed for it.
  const heights = new WeakMap<Element, number>();
  /** After a change at the top the view was moved by what changed: every block counts at its height now. */
  const note = () => {
    for (const el of scroller().children) heights.set(el, el.getBoundingClientRect().height);
  };
  const sizes =
    typeof ResizeObserver === "undefined"
      ? null
      : new ResizeObserver((entries) => {
          const top = scroller().getBoundingClientRect().top;
          let shift = 0;
          for (const entry of entries) {
            const height = entry.borderBoxSize?.[0]?.blockSize ?? entry.contentRect.height;
            const before = heights.get(entry.target);
            heights.set(entry.target, height);
            if (before === undefined || before === height || !entry.target.isConnected) continue;
            if (entry.target.getBoundingClientRect().top + before <= top) shift += height - before;
          }
          if (shift !== 0) scroller().scrollTop += shift;
        });
  onCleanup(() => sizes?.disconnect());
  const observe = (el: HTMLElement) => {
    if (!sizes) return;
    sizes.observe(el);
    onCleanup(() => sizes.unobserve(el));
  };
  /** The block's height as last drawn or measured, if it was. */
  const heightOf = (el: Element) => heights.get(el);
  return { note, observe, heightOf };
}
