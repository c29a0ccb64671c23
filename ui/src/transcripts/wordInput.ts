// The reader's words by pointer and keyboard. A single click that moved at
// most a few pixels and selected no text plays from the word (opens it in
// "Fix words" mode); a double click opens it. One word at a time takes the
// Tab stop (a roving tabindex): the one last reached by keyboard, else the
// playing word, else the first in the page; the arrow keys move it, Enter
// acts as a click, F2 opens the word.
import { createEffect, createSignal, type Accessor } from "solid-js";
import type { ModelSegment, ReadingModel } from "./model";
import { lowerWord, wordAtPoint } from "./wordRuns";

const CLICK_SLOP_PX = 4;
/** Presses on these are theirs, not the word's under them. */
const NOT_A_WORD = "button, input, textarea, select, [data-speaker-menu]";

export interface WordInput {
  onPointerDown: (e: PointerEvent) => void;
  onClick: (e: MouseEvent) => void;
  onDblClick: (e: MouseEvent) => void;
  onKeyDown: (e: KeyboardEvent) => void;
  onFocusIn: (e: FocusEvent) => void;
  /** Moves the keyboard's place to word `gi`, bringing it into the page first. */
  focusWord: (gi: number) => void;
}

export function createWordInput(options: {
  model: ReadingModel;
  wordEl: (gi: number) => HTMLElement | null;
  fixWords: () => boolean;
  /** What the roving stop follows: anything that redraws words. */
  redrawn: Accessor<unknown>;
  lines: Accessor<ModelSegment[]>;
  playingGi: Accessor<number>;
  bringIn: (gi: number) => void;
  open: (gi: number) => void;
  playFrom: (ms: number) => void;
}): WordInput {
  const model = options.model;
  const total = model.words.length;
  const [keyGi, setKeyGi] = createSignal<number | null>(null);

  let stop: HTMLElement | null = null;
  createEffect(() => {
    options.redrawn();
    const lines = options.lines();
    const playing = options.playingGi();
    const first = lines.find((line) => line.words.length > 0)?.words[0]?.gi ?? -1;
    const wanted = keyGi() ?? (playing >= 0 ? playing : first);
    const el = (wanted >= 0 ? options.wordEl(wanted) : null) ?? (first >= 0 ? options.wordEl(first) : null);
    if (el === stop) return;
    if (stop) {
      stop.removeAttribute("tabindex");
      lowerWord(stop);
    }
    stop = el;
    stop?.setAttribute("tabindex", "0");
  });

  const focusWord = (gi: number) => {
    if (gi < 0 || gi >= total) return;
    setKeyGi(gi);
    options.bringIn(gi);
    // The window may take the word in only now: focus it once it is drawn.
    queueMicrotask(() => {
      const el = options.wordEl(gi);
      if (!el) return;
      el.setAttribute("tabindex", "0");
      el.focus();
    });
  };

  /** The first word of the next (or previous) line that has words; the word itself at either end. */
  const lineStep = (gi: number, step: 1 | -1): number => {
    for (let seg = model.words[gi]!.seg + step; seg >= 0 && seg < model.segments.length; seg += step) {
      const first = model.segments[seg]!.words[0];
      if (first) return first.gi;
    }
    return gi;
  };

  const act = (gi: number) => {
    if (options.fixWords()) options.open(gi);
    else options.playFrom(model.words[gi]!.word.start_ms);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const word = (e.target as Element).closest?.<HTMLElement>("[data-gi]");
    if (!word || e.ctrlKey || e.metaKey || e.altKey) return;
    const gi = Number(word.dataset.gi);
    const moves: Record<string, number> = { ArrowRight: gi + 1, ArrowLeft: gi - 1, ArrowDown: lineStep(gi, 1), ArrowUp: lineStep(gi, -1) };
    if (e.key in moves) {
      e.preventDefault();
      focusWord(Math.min(total - 1, Math.max(0, moves[e.key]!)));
    } else if (e.key === "Enter" || e.key === "F2") {
      e.preventDefault();
      if (e.key === "F2") options.open(gi);
      else act(gi);
    }
  };

  let press: { gi: number; x: number; y: number } | null = null;
  /** The word under the pointer: its own element, or a word in its line's text. */
  const wordAt = (e: MouseEvent): number | null => {
    const el = e.target as Element;
    if (el.closest(NOT_A_WORD)) return null;
    const word = el.closest<HTMLElement>("[data-gi]");
    if (word) return Number(word.dataset.gi);
    const words = el.closest("[data-words]");
    return words ? wordAtPoint(words, e.clientX, e.clientY) : null;
  };
  const onPointerDown = (e: PointerEvent) => {
    press = null;
    if (e.button !== 0) return;
    const gi = wordAt(e);
    if (gi !== null) press = { gi, x: e.clientX, y: e.clientY };
  };
  const onClick = (e: MouseEvent) => {
    const held = press;
    press = null;
    if (!held || e.detail > 1) return;
    if (Math.hypot(e.clientX - held.x, e.clientY - held.y) > CLICK_SLOP_PX) return;
    const selection = window.getSelection();
    if (selection && !selection.isCollapsed && selection.toString() !== "") return;
    act(held.gi);
  };
  const onDblClick = (e: MouseEvent) => {
    const gi = wordAt(e);
    if (gi !== null) options.open(gi);
  };
  const onFocusIn = (e: FocusEvent) => {
    const word = (e.target as Element).closest?.<HTMLElement>("[data-gi]");
    if (word) setKeyGi(Number(word.dataset.gi));
  };

  return { onPointerDown, onClick, onDblClick, onKeyDown, onFocusIn, focusWord };
}
