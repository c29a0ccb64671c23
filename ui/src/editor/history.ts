// Undo and redo over document snapshots. The history is a value: every
// operation returns a new history and leaves the old one as it was.
//
// Snapshots are compared by the identity of their twelve values, so a change
// that edits a document in place would be invisible here (and to the
// autosave); every editor operation builds new objects instead.
import { sameDoc, type EditorDoc } from "./document";

/** Commits with the same key within this time of the entry form one step. */
export const MERGE_WINDOW_MS = 1000;
export const HISTORY_CAP = 100;

export interface HistoryEntry {
  doc: EditorDoc;
  key: string | null;
  /** When the entry was last written (ms). */
  at: number;
  sealed: boolean;
}

export interface History {
  entries: readonly HistoryEntry[];
  index: number;
  /** The document the editor opened on (the seed, or the draft once loaded). */
  baseline: EditorDoc;
  /** Advances on every change of the history; the autosave watches it. */
  revision: number;
}

export function startHistory(doc: EditorDoc, revision = 0): History {
  return { entries: [{ doc, key: null, at: 0, sealed: true }], index: 0, baseline: doc, revision };
}

/** A new baseline: the history starts again on `doc`. */
export function loadHistory(h: History, doc: EditorDoc): History {
  return startHistory(doc, h.revision + 1);
}

export function currentDoc(h: History): EditorDoc {
  return h.entries[h.index]!.doc;
}

export function commit(h: History, doc: EditorDoc, key: string | null, now: number): History {
  const entry = h.entries[h.index]!;
  if (sameDoc(doc, entry.doc)) return h;
  if (key !== null && key === entry.key && !entry.sealed && now - entry.at <= MERGE_WINDOW_MS) {
    return replaceCurrent(h, { doc, key, at: now, sealed: false });
  }
  const kept = [...h.entries.slice(0, h.index + 1), { doc, key, at: now, sealed: false }];
  const entries = kept.length > HISTORY_CAP ? kept.slice(kept.length - HISTORY_CAP) : kept;
  return { ...h, entries, index: entries.length - 1, revision: h.revision + 1 };
}

/**
 * Changes the system makes itself join the current step. Made on the opening
 * document itself (camera follow planned at opening), they become part of the
 * baseline: opening a clip is no edit of the user's.
 */
export function amend(h: History, doc: EditorDoc): History {
  const current = currentDoc(h);
  if (sameDoc(doc, current)) return h;
  const next = replaceCurrent(h, { ...h.entries[h.index]!, doc });
  return h.index === 0 && current === h.baseline ? { ...next, baseline: doc } : next;
}

/** Ends the current step: the next commit starts a new one whatever its key. */
export function seal(h: History): History {
  const entry = h.entries[h.index]!;
  if (entry.sealed) return h;
  return { ...h, entries: h.entries.map((e, i) => (i === h.index ? { ...e, sealed: true } : e)) };
}

export const canUndo = (h: History) => h.index > 0;
export const canRedo = (h: History) => h.index < h.entries.length - 1;

export function undo(h: History): History {
  return canUndo(h) ? moveTo(h, h.index - 1) : h;
}

export function redo(h: History): History {
  return canRedo(h) ? moveTo(h, h.index + 1) : h;
}

function moveTo(h: History, index: number): History {
  const entries = h.entries.map((e, i) => (i === index && !e.sealed ? { ...e, sealed: true } : e));
  return { ...h, entries, index, revision: h.revision + 1 };
}

function replaceCurrent(h: History, entry: HistoryEntry): History {
  const entries = h.entries.map((e, i) => (i === h.index ? entry : e));
  return { ...h, entries, revision: h.revision + 1 };
}
