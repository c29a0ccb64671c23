// A start at the editor's address (a reload, or the window reopened on it)
// begins opening the clip while the interface itself still starts: its
// language, its setup check and the editor's code come in meanwhile. The
// clip and its video are asked for at once, from the first script; the rest
// of the opening follows once its code is in.
import { readHead } from "./head";
import type { OpenedClip } from "./open";

/** An early opening is used only this soon after it began; later it could be stale. */
const FRESH_MS = 10_000;

let early: { clipId: string; at: number; opening: Promise<OpenedClip> } | null = null;

export function openEarly(clipId: string): void {
  const head = readHead(clipId);
  const opening = import("./open").then((m) => m.openClip(clipId, head));
  // A failure is reported by the page that takes the opening, not here.
  opening.catch(() => {});
  early = { clipId, at: performance.now(), opening };
}

/** The opening begun at the start for this clip, if it is still fresh; it is handed out once. */
export function takeEarlyOpening(clipId: string): Promise<OpenedClip> | null {
  const taken = early;
  early = null;
  return taken && taken.clipId === clipId && performance.now() - taken.at <= FRESH_MS ? taken.opening : null;
}
