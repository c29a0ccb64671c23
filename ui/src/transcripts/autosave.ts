// Saving the reader's corrections: changes close together are sent as one
// save of the whole value, at most one save is in flight, and a flush (before
// an export, when the reader is left) sends what is pending at once.
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";

export type SaveState = "idle" | "saving" | "saved" | "error";

export const AUTOSAVE_DELAY_MS = 600;

export interface AutosaveOptions<T> {
  /** Sends the whole value; answers the time it was stored. */
  save: (value: T) => Promise<string>;
  current: () => T;
  onState: (state: SaveState) => void;
  onSaved?: (editedAt: string) => void;
  onError?: (error: ErrorPayload | null) => void;
  delayMs?: number;
}

export interface Autosave {
  /** A change was made: save it once the changes pause. */
  changed: () => void;
  /** Saves what is pending now (after the save in flight, if any). */
  flush: () => Promise<void>;
  pending: () => boolean;
  /** Stops the timer without saving (the reader loaded other edits). */
  reset: () => void;
}

export function createAutosave<T>(options: AutosaveOptions<T>): Autosave {
  const delay = options.delayMs ?? AUTOSAVE_DELAY_MS;
  let dirty = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let inFlight: Promise<void> | null = null;

  const send = async () => {
    dirty = false;
    try {
      const editedAt = await options.save(options.current());
      options.onSaved?.(editedAt);
      // A change made while this save was on its way is still to be sent.
      if (!dirty) {
        options.onError?.(null);
        options.onState("saved");
      }
    } catch (caught) {
      dirty = true;
      options.onState("error");
      options.onError?.(normaliseError(caught, supportableError("transcripts.reader.save.failed")));
    }
  };

  const flush = async (): Promise<void> => {
    clearTimeout(timer);
    timer = undefined;
    while (inFlight) await inFlight;
    if (!dirty) return;
    inFlight = send().finally(() => {
      inFlight = null;
    });
    await inFlight;
  };

  return {
    changed() {
      dirty = true;
      options.onState("saving");
      clearTimeout(timer);
      timer = setTimeout(() => void flush(), delay);
    },
    flush,
    pending: () => dirty || inFlight !== null,
    reset() {
      clearTimeout(timer);
      timer = undefined;
      dirty = false;
    },
  };
}
