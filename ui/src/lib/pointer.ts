// Following a pressed pointer: the moves until its release, then one end.
// A cancelled pointer (a gesture taken over, a lost window) ends the drag as
// a release does, so no drag is left listening after the pointer is gone.

export interface PointerFollow {
  move?: (e: PointerEvent) => void;
  /** Once, with the release or the cancellation (its `type` tells which). */
  end?: (e: PointerEvent) => void;
}

/**
 * Hears the pointer's moves and its end on `target`: the window, or the
 * pressed element when it holds the pointer capture.
 */
export function followPointer(handlers: PointerFollow, target: EventTarget = window): void {
  const move = (e: Event) => handlers.move?.(e as PointerEvent);
  const end = (e: Event) => {
    target.removeEventListener("pointermove", move);
    target.removeEventListener("pointerup", end);
    target.removeEventListener("pointercancel", end);
    handlers.end?.(e as PointerEvent);
  };
  target.addEventListener("pointermove", move);
  target.addEventListener("pointerup", end);
  target.addEventListener("pointercancel", end);
}
