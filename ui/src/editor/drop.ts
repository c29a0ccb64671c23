// Dragging a tool's card onto the timeline: the segment under the pointer is
// found from the timeline's segment blocks (each carries its span index), and
// the timeline highlights it while a card is held over it.
import { createSignal } from "solid-js";
import { followPointer } from "../lib/pointer";
import type { Range } from "./spans";
import type { Editor } from "./state";

/** The span a dragged card is over, highlighted by the timeline. */
export const [dropHint, setDropHint] = createSignal<number | null>(null);

/** A card press becomes a drag after this many pixels of travel. */
export const CARD_DRAG_PX = 4;

/** The span under a screen point when the point lies in the timeline's track area, else null. */
export function spanAtPoint(x: number, y: number, root: ParentNode = document): number | null {
  const tracks = root.querySelector<HTMLElement>('[data-testid="timeline-tracks"]');
  if (!tracks) return null;
  const area = tracks.getBoundingClientRect();
  if (x < area.left || x > area.right || y < area.top || y > area.bottom) return null;
  for (const block of tracks.querySelectorAll<HTMLElement>("[data-span]")) {
    const r = block.getBoundingClientRect();
    if (x >= r.left && x <= r.right) return Number(block.dataset.span);
  }
  return null;
}

export interface CardDrag {
  /** Drops onto the span under the pointer. */
  onDrop: (span: number) => void;
  /** The small picture that follows the pointer. */
  ghost: () => HTMLElement;
}

/**
 * Follows a press on a card: past 4 px it is a drag whose ghost follows the
 * pointer; releasing over a segment drops there, elsewhere nothing happens;
 * Escape cancels. Returns whether the press ended as a drag: the card's click
 * that comes with the release must not also act (a later click does).
 */
export function pressCard(e: PointerEvent, drag: CardDrag): { dragged: () => boolean } {
  let dragged = false;
  let cancelled = false;
  let ghost: HTMLElement | null = null;
  const x0 = e.clientX;
  const y0 = e.clientY;
  const stopShowing = () => {
    ghost?.remove();
    ghost = null;
    setDropHint(null);
  };
  const move = (ev: PointerEvent) => {
    if (cancelled || (!dragged && Math.hypot(ev.clientX - x0, ev.clientY - y0) < CARD_DRAG_PX)) return;
    if (!dragged) {
      dragged = true;
      ghost = drag.ghost();
      Object.assign(ghost.style, { position: "fixed", pointerEvents: "none", zIndex: "60" });
      document.body.append(ghost);
    }
    ghost!.style.left = `${ev.clientX + 8}px`;
    ghost!.style.top = `${ev.clientY + 8}px`;
    setDropHint(spanAtPoint(ev.clientX, ev.clientY));
  };
  // A cancelled pointer (a gesture, a lost window) drops nothing.
  const up = (ev: PointerEvent) => {
    window.removeEventListener("keydown", key, true);
    window.removeEventListener("dragstart", keepPointer, true);
    const span = dragged && !cancelled && ev.type === "pointerup" ? spanAtPoint(ev.clientX, ev.clientY) : null;
    stopShowing();
    // The release's own click runs in this task; a later one is the card's again.
    if (dragged) setTimeout(() => (dragged = false), 0);
    if (span !== null) drag.onDrop(span);
  };
  // A press on selected text would start the browser's own drag of the
  // selection, which takes the pointer away (pointercancel) mid-drag.
  const keepPointer = (ev: DragEvent) => ev.preventDefault();
  const key = (ev: KeyboardEvent) => {
    if (ev.key !== "Escape" || !dragged || cancelled) return;
    ev.preventDefault();
    ev.stopPropagation();
    cancelled = true;
    stopShowing();
  };
  if (e.button === 0) {
    followPointer({ move, end: up });
    window.addEventListener("keydown", key, true);
    window.addEventListener("dragstart", keepPointer, true);
  }
  return { dragged: () => dragged };
}

/** A drop that hands on the timeline range of the span it lands on. */
export function dropOnRange(editor: Editor, add: (range: Range) => void): (span: number) => void {
  return (span) => {
    const target = editor.spans()[span];
    if (target) add({ start: target.tlStart, end: target.tlEnd });
  };
}
