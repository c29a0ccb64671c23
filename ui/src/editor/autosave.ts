// The draft saves itself: after every change of the history the editor
// decides what the stored draft should become (the current document, or
// nothing when the edit is back where it started) and does it once the user
// pauses. Leaving the editor or closing the window does it at once, so an
// edit made just before is never lost.
import { sameDoc, type EditorDoc } from "./document";
import type { History } from "./history";
import { currentDoc } from "./history";

export const AUTOSAVE_DELAY_MS = 800;

export type DraftAction = { kind: "save"; doc: EditorDoc } | { kind: "delete" } | { kind: "none" };

/** What the stored draft should become after a change of the history. */
export function draftAction(h: History, flags: { continued: boolean; stored: boolean }): DraftAction {
  const doc = currentDoc(h);
  if (flags.continued || !sameDoc(doc, h.baseline)) return { kind: "save", doc };
  return flags.stored ? { kind: "delete" } : { kind: "none" };
}

export interface AutosaveDeps {
  save: (doc: EditorDoc) => Promise<unknown>;
  remove: () => Promise<unknown>;
  /** A failed save (with its error) or a later successful one (null). */
  onSaveResult: (error: unknown | null) => void;
}

export interface Autosave {
  /** After a change of the history (not while the resume choice is open). */
  changed(h: History): void;
  /** Runs the pending action now (leaving, window unloading). */
  flush(): void;
  /** Saves the current document again (the retry of a failed save). */
  retry(h: History): void;
  setStored(stored: boolean): void;
  setContinued(continued: boolean): void;
  stored(): boolean;
  /** Drops a pending action without running it. */
  cancel(): void;
}

export function createAutosave(deps: AutosaveDeps, initial: { stored: boolean; continued?: boolean }): Autosave {
  let stored = initial.stored;
  let continued = initial.continued ?? false;
  let pending: DraftAction | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const clearTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  const run = (action: DraftAction) => {
    if (action.kind === "save") {
      stored = true;
      deps.save(action.doc).then(
        () => deps.onSaveResult(null),
        (error) => deps.onSaveResult(error ?? new Error("save failed")),
      );
    } else if (action.kind === "delete") {
      stored = false;
      deps.remove().catch(() => {});
    }
  };

  const flush = () => {
    clearTimer();
    const action = pending;
    pending = null;
    if (action) run(action);
  };

  return {
    changed(h) {
      pending = draftAction(h, { continued, stored });
      clearTimer();
      timer = setTimeout(flush, AUTOSAVE_DELAY_MS);
    },
    flush,
    retry(h) {
      clearTimer();
      pending = null;
      run({ kind: "save", doc: currentDoc(h) });
    },
    setStored(value) {
      stored = value;
    },
    setContinued(value) {
      continued = value;
    },
    stored: () => stored,
    cancel() {
      clearTimer();
      pending = null;
    },
  };
}
