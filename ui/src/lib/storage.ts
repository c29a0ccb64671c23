// The web view's local storage; every read and write tolerates a failing storage.
// The user's choices in it are kept by the backend as well: the page's storage
// belongs to its origin, which carries the server's port, and the port moves on
// when the usual one is taken. The page takes them back before its first render.
import { keepStorage, keptStorage, type KeptStorage } from "../bridge";

/**
 * The user's choices, kept by the backend too. The language is not among
 * them: the backend holds it, and its hint here only serves the first paint.
 */
const KEPT_KEYS: readonly string[] = [
  "brolvek-theme",
  "brolvek-tutorials",
  "brolvek-getclips-dismissed-job",
  "brolvek-editor-tracks-h",
  "brolvek-editor-transcript-w",
  // Imports under way: a window after a close or a crash says which were not added.
  "brolvek-imports-under-way",
];

/** The revision of the kept choices that this origin's storage has seen. */
export const KEPT_REVISION_KEY = "brolvek-kept-revision";

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function setLocal(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    /* storage unavailable: the preference lasts for this page only */
  }
}

export function writeStorage(key: string, value: string): void {
  setLocal(key, value);
  if (KEPT_KEYS.includes(key)) keep({ [key]: value });
}

export function removeStorage(key: string): void {
  setLocal(key, null);
  if (KEPT_KEYS.includes(key)) keep({ [key]: null });
}

// Changes go to the backend one call at a time, in order; those made while a
// call is out travel together in the next.
let unsent: Record<string, string | null> | null = null;
let sending: Promise<void> | null = null;

function keep(change: Record<string, string | null>): void {
  unsent = { ...unsent, ...change };
  sending ??= sendKept();
}

async function sendKept(): Promise<void> {
  while (unsent) {
    const change = unsent;
    unsent = null;
    try {
      setLocal(KEPT_REVISION_KEY, String(await keepStorage(change)));
    } catch {
      /* the backend is out of reach: the choice lasts in this origin's storage */
    }
  }
  sending = null;
}

/** Settles once every change made so far has reached the backend (or failed to). */
export function keptStorageSent(): Promise<void> {
  return sending ?? Promise.resolve();
}

/**
 * Takes back the kept choices. Storage that saw an older revision (the page
 * has run on another port since) takes them all; storage that never saw one
 * (a new origin) keeps what it holds and takes the rest.
 */
export async function takeBackKeptStorage(): Promise<void> {
  let kept: KeptStorage;
  try {
    kept = await keptStorage();
  } catch {
    return;
  }
  const seen = readStorage(KEPT_REVISION_KEY);
  if (seen === String(kept.revision)) return;
  for (const [key, value] of Object.entries(kept.values)) {
    if (seen === null && readStorage(key) !== null) continue;
    setLocal(key, value);
  }
  setLocal(KEPT_REVISION_KEY, String(kept.revision));
}
