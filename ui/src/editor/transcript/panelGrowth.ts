// How many of the panel's groups of words are in the page. A long clip's
// words come in over a few frames, so the editor opens without waiting for
// them: each frame adds as many as fit its budget, judged by how long the
// last step took. They start once the preview knows its file: until then the
// page's thread is the preview's.
import { createEffect, createSignal, onCleanup, onMount, type Accessor } from "solid-js";
import type { Editor } from "../state";

/** Groups put in the page when the editor opens (about a panel's height), and the first step after that. */
const FIRST_GROUPS = 12;
const MORE_GROUPS = 24;
/** What adding groups may take of a frame, so that the page answers meanwhile. */
const GROW_BUDGET_MS = 12;
/** The longest the rest of the words wait for the preview to know its file. */
const GROW_WAIT_MS = 4000;

export function createGroupGrowth(ed: Editor, total: Accessor<number>): Accessor<number> {
  const [shown, setShown] = createSignal(FIRST_GROUPS);
  const [growingOn, setGrowingOn] = createSignal(false);
  onMount(() => ed.player.whenLoaded(() => setGrowingOn(true), GROW_WAIT_MS));
  let growing = 0;
  let step = MORE_GROUPS;
  createEffect(() => {
    if (!growingOn() || shown() >= total() || growing) return;
    growing = requestAnimationFrame(() => {
      growing = 0;
      const started = performance.now();
      setShown(shown() + step);
      const took = performance.now() - started;
      step = Math.max(1, Math.min(step * 4, Math.round((step * GROW_BUDGET_MS) / Math.max(took, 1))));
    });
  });
  onCleanup(() => cancelAnimationFrame(growing));
  return shown;
}
