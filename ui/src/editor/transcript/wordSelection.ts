// The words selected in the editor's transcript panel: a press on a word and
// a drag over others selects the run between them, a click without a drag
// selects the one word (and jumps there), Escape clears it, and any change of
// the clip's spans makes it stale. What the run would cut, and whether the
// clip can lose it, follow from it.
import { createEffect, createMemo, createSignal, on, onCleanup, onMount, type Accessor } from "solid-js";
import { removeRanges } from "../model";
import type { Editor } from "../state";
import { removalRange, type KeptWord } from "./words";

export interface WordSelection {
  /** The selected run by kept-word index, in order; null when nothing is selected. */
  selected: Accessor<{ from: number; to: number } | null>;
  /** The end where the run began, kept while the keyboard widens it. */
  anchor: () => number | null;
  set: (run: { a: number; b: number } | null) => void;
  isSelected: (k: number) => boolean;
  removal: Accessor<ReturnType<typeof removalRange>>;
  removable: () => boolean;
  onWordDown: (e: PointerEvent, kw: KeptWord) => void;
  onWordEnter: (kw: KeptWord) => void;
  onWordUp: (kw: KeptWord) => void;
}

export function createWordSelection(options: {
  editor: Editor;
  kept: Accessor<KeptWord[]>;
  /** A dialog of the panel is open: Escape is its own. */
  dialogOpen: () => boolean;
  jumpTo: (kw: KeptWord) => void;
}): WordSelection {
  const ed = options.editor;
  const [selection, setSelection] = createSignal<{ a: number; b: number } | null>(null);
  let press: { k: number; moved: boolean } | null = null;

  const selected = createMemo(() => {
    const s = selection();
    return s ? { from: Math.min(s.a, s.b), to: Math.max(s.a, s.b) } : null;
  });
  const isSelected = (k: number) => {
    const s = selected();
    return !!s && k >= s.from && k <= s.to;
  };
  const removal = createMemo(() => {
    const s = selected();
    return s ? removalRange(options.kept(), ed.spans(), s.from, s.to) : null;
  });
  const removable = () => {
    const range = removal();
    return !!range && removeRanges(ed.doc(), [range]) !== null;
  };

  // Any change of the spans makes the selection's positions stale.
  createEffect(on(ed.spans, () => setSelection(null), { defer: true }));

  const onWordDown = (e: PointerEvent, kw: KeptWord) => {
    if (e.button !== 0) return;
    e.preventDefault();
    press = { k: kw.k, moved: false };
  };
  const onWordEnter = (kw: KeptWord) => {
    if (!press || kw.k === press.k) return;
    press.moved = true;
    setSelection({ a: press.k, b: kw.k });
  };
  const onWordUp = (kw: KeptWord) => {
    if (!press) return;
    const { k, moved } = press;
    press = null;
    if (moved || k !== kw.k) return;
    options.jumpTo(kw);
    setSelection({ a: k, b: k });
  };

  const endPress = () => {
    press = null;
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && selection() && !options.dialogOpen()) setSelection(null);
  };
  onMount(() => {
    window.addEventListener("pointerup", endPress);
    window.addEventListener("keydown", onKey);
  });
  onCleanup(() => {
    window.removeEventListener("pointerup", endPress);
    window.removeEventListener("keydown", onKey);
  });

  return { selected, anchor: () => selection()?.a ?? null, set: setSelection, isSelected, removal, removable, onWordDown, onWordEnter, onWordUp };
}
