// The panel's words by keyboard: one tab stop among them (the last one moved
// to, else the selection's first, else the playing one); the arrows move it,
// Shift with an arrow widens the selection, Home and End go to either end,
// Enter jumps there as a click does, Delete cuts the selection.
import { createMemo, createSelector, createSignal, type Accessor } from "solid-js";
import type { WordSelection } from "./wordSelection";
import type { KeptWord } from "./words";

export interface WordKeys {
  isTabStop: (k: number) => boolean;
  /** Remembers where the keyboard is (a word took focus). */
  setCursor: (k: number) => void;
  /** Moves the focus to kept word `k` once it is drawn. */
  focusWord: (k: number) => void;
  onWordKey: (e: KeyboardEvent, kw: KeptWord) => void;
}

export function createWordKeys(options: {
  kept: Accessor<KeptWord[]>;
  playing: Accessor<number>;
  selection: WordSelection;
  wordEl: (k: number) => HTMLElement | null;
  jumpTo: (kw: KeptWord) => void;
  removeSelection: () => void;
}): WordKeys {
  const sel = options.selection;
  const [cursor, setCursor] = createSignal<number | null>(null);
  const tabStop = createMemo(() => {
    const c = cursor();
    if (c !== null && c < options.kept().length) return c;
    return sel.selected()?.from ?? Math.max(0, options.playing());
  });
  // A selector: a move of the tab stop touches two words, not all of them.
  const isTabStop = createSelector(tabStop);
  const focusWord = (k: number) => {
    setCursor(k);
    queueMicrotask(() => options.wordEl(k)?.focus());
  };
  const onWordKey = (e: KeyboardEvent, kw: KeptWord) => {
    const last = options.kept().length - 1;
    const step: Record<string, number> = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };
    const to = e.key in step ? kw.k + step[e.key]! : e.key === "Home" ? 0 : e.key === "End" ? last : null;
    if (to !== null) {
      const next = Math.min(Math.max(to, 0), last);
      if (e.shiftKey) sel.set({ a: sel.anchor() ?? kw.k, b: next });
      focusWord(next);
    } else if (e.key === "Enter") {
      options.jumpTo(kw);
      sel.set({ a: kw.k, b: kw.k });
    } else if ((e.key === "Delete" || e.key === "Backspace") && sel.selected()) {
      options.removeSelection();
    } else return;
    // Not the workspace's: its arrows step frames and its Delete removes a segment.
    e.preventDefault();
    e.stopPropagation();
  };
  return { isTabStop, setCursor, focusWord, onWordKey };
}
