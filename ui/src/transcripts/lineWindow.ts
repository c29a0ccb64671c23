// The lines of the reader's window as the page holds them: the window itself
// (wordWindow.ts) grown towards its goal a short stretch a frame and widened
// by two markers near its ends, and its lines in blocks of a fixed number. A block
// out of view is neither styled, laid out nor painted (content-visibility),
// so a scroll step costs the block or two it brings in, not the thousands of
// words around it. A block stands at an estimated height until it is first
// drawn; when it is drawn above the view, the view moves by the difference so
// that the text read stays still.
import { createMemo, createSignal, onCleanup, onMount, type Accessor } from "solid-js";
import type { ModelSegment, ReadingModel } from "./model";
import { liftWord } from "./wordRuns";
import { lineIndex, linesOf, sameWindow, startOf, stepToward, widen, windowAround, windowFor, type WordWindow } from "./wordWindow";

/** Lines per block: about a window's height of text; smaller blocks cost more frames, larger ones longer frames. */
export const BLOCK_LINES = 16;
const MARKER_MARGIN = "400px 0px";
// What a line's estimated height is made of, before it is first drawn.
const LINE_PADDING_PX = 16;
const ROW_PX = 26;
const LINE_GUTTER_PX = 96;
const LINE_CHIP_CHARS = 14;
const AVERAGE_CHAR_PX = 8.5;

export interface LineWindow {
  /** Every line in the page, in order. */
  lines: Accessor<ModelSegment[]>;
  /** The blocks in the page, by number. */
  blocks: Accessor<number[]>;
  /** The lines of one block that are in the page. */
  linesOf: (block: number) => ModelSegment[];
  /** The block's height until it is drawn ("auto" keeps the last drawn one). */
  estimate: (block: number) => string;
  /** Puts the word `gi` in the page (at once when it is outside) and widens the window near it. */
  bringIn: (gi: number) => void;
  /** The element of word `gi` when it is in the page, lifted out of its line's text when it has none (wordRuns). */
  wordEl: (gi: number) => HTMLElement | null;
  /** Refs of the pieces the window watches. */
  block: (el: HTMLElement, block: number) => void;
  topMarker: (el: HTMLElement) => void;
  bottomMarker: (el: HTMLElement) => void;
}

export function createLineWindow(model: ReadingModel, scroller: () => HTMLElement): LineWindow {
  const total = model.words.length;
  const windowed = total > 0;
  const index = lineIndex(model);
  // The window in the page, and the one it grows towards a few hundred words
  // a frame, so that no frame builds more than a short stretch of text.
  let goal = windowAround(0, total);
  const [win, setWin] = createSignal<WordWindow>(startOf(goal, 0));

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

  /** Moves the window while the lines in view stay where they are on screen. */
  const moveWindow = (next: WordWindow) => {
    const held = win();
    if (!windowed || sameWindow(next, held)) return;
    // Lines added or dropped below the view move nothing in it.
    if (next.from === held.from) return setWin(next);
    const anchor = anchorLine(scroller());
    setWin(next);
    if (anchor && anchor.el.isConnected) scroller().scrollTop += anchor.el.getBoundingClientRect().top - anchor.top;
    sizes.note();
  };

  let growFrame = 0;
  let grown = () => {};
  // A short stretch every frame: enough to stay ahead of fast scrolling, and
  // each frame's share of the building small.
  const grow = () => {
    growFrame = 0;
    if (sameWindow(win(), goal)) return grown();
    moveWindow(stepToward(win(), goal));
    growFrame = requestAnimationFrame(grow);
  };
  /** Aims the window at `next`; a word outside the page (`target`) is put in at once. */
  const aim = (next: WordWindow, target?: number) => {
    if (!windowed) return;
    goal = next;
    const held = win();
    if (target !== undefined && (target < held.from || target >= held.to)) moveWindow(startOf(next, target));
    if (!growFrame) growFrame = requestAnimationFrame(grow);
  };
  onMount(() => aim(goal));
  onCleanup(() => cancelAnimationFrame(growFrame));

  // The markers above and below the lines widen the window as they near the view.
  let top!: HTMLElement;
  let bottom!: HTMLElement;
  onMount(() => {
    if (!windowed || typeof IntersectionObserver === "undefined") return;
    let armed = false;
    // Asked afresh once the window has grown: a marker still near the view widens it again.
    const askAgain = () => {
      for (const marker of [top, bottom]) {
        observer.unobserve(marker);
        observer.observe(marker);
      }
    };
    const observer = new IntersectionObserver(
      (entries) => {
        if (!armed || !sameWindow(win(), goal)) return;
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const next = widen(goal, entry.target === top ? "top" : "bottom", total);
          if (!sameWindow(next, goal)) return aim(next);
        }
      },
      { root: scroller(), rootMargin: MARKER_MARGIN },
    );
    grown = askAgain;
    observer.observe(top);
    observer.observe(bottom);
    const frame = requestAnimationFrame(() => {
      armed = true;
      askAgain();
    });
    onCleanup(() => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    });
  });

  return {
    lines,
    blocks,
    linesOf: linesOfBlock,
    // Of the whole block, not of its lines in the page: a block that takes
    // more lines as the window grows keeps its size, and what is drawn stays.
    estimate: (block) => `auto ${model.segments.slice(block * BLOCK_LINES, (block + 1) * BLOCK_LINES).reduce((sum, seg) => sum + sizes.lineHeight(seg), 0)}px`,
    bringIn: (gi) => aim(windowFor(goal, gi, total), gi),
    wordEl,
    block: (el, block) => {
      blockEls.set(block, el);
      onCleanup(() => blockEls.get(block) === el && blockEls.delete(block));
      sizes.observe(el);
    },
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

/** The blocks' heights: estimated before they are drawn, and the view kept still when one above it is drawn. */
function createHeights(scroller: () => HTMLElement) {
  let rowChars = 80;
  onMount(() => {
    // Text columns of about the width of an average character.
    rowChars = Math.max(20, Math.floor((scroller().clientWidth - LINE_GUTTER_PX) / AVERAGE_CHAR_PX));
  });
  const lineHeight = (seg: ModelSegment) => LINE_PADDING_PX + Math.max(1, Math.ceil((seg.text.length + LINE_CHIP_CHARS) / rowChars)) * ROW_PX;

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
  return { lineHeight, note, observe };
}
