// The undo and redo keys, taken alike by the workspace and the dialogs that
// edit the clip while it is covered.
import type { Editor } from "./state";

/** Ctrl/Cmd+Z undoes, Ctrl/Cmd+Shift+Z and Ctrl/Cmd+Y redo; whether the key was one of them. */
export function historyKey(ed: Editor, e: KeyboardEvent): boolean {
  if (!(e.ctrlKey || e.metaKey)) return false;
  const key = e.key.toLowerCase();
  if (key === "z") {
    e.preventDefault();
    if (e.shiftKey) ed.redo();
    else ed.undo();
    return true;
  }
  if (key === "y") {
    e.preventDefault();
    ed.redo();
    return true;
  }
  return false;
}
