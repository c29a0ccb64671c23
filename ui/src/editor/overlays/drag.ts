// Dragging a tool menu's card onto the timeline: pressing a card and moving
// 4 px starts a drag; a small copy of the card follows the pointer and a
// ring marks the timeline's segment under it; releasing over a segment adds the
// item over that segment's range; anywhere else, or after Escape, nothing
// happens. The click that ends a drag does not also run the card's action.
import { spanAtPoint } from "../drop";
import type { Range } from "../spans";
import type { Editor } from "../state";

export const DRAG_START_PX = 4;

/** The segment block under a point of the timeline's tracks, by its left and right edges. */
function blockUnder(x: number, y: number, root: ParentNode): HTMLElement | null {
  const tracks = root.querySelector<HTMLElement>("[data-testid=timeline-tracks]");
  if (!tracks) return null;
  const area = tracks.getBoundingClientRect();
  if (y < area.top || y > area.bottom || x < area.left || x > area.right) return null;
  for (const block of root.querySelectorAll<HTMLElement>("[data-testid=timeline-segment]")) {
    const r = block.getBoundingClientRect();
    // The blocks are inset by a few pixels; the gap between two belongs to neither.
    if (x >= r.left - 2 && x <= r.right + 2) return block;
  }
  return null;
}

/** A ring laid over the segment block under the pointer, or taken away. */
function markBlock(marker: HTMLElement, block: HTMLElement | null): void {
  if (!block) {
    marker.remove();
    return;
  }
  const r = block.getBoundingClientRect();
  for (const [name, value] of [["left", r.left], ["top", r.top], ["width", r.width], ["height", r.height]] as const) marker.style.setProperty(name, `${value}px`);
  if (!marker.isConnected) document.body.append(marker);
}

export interface CardDrag {
  onPointerDown: (e: PointerEvent) => void;
  /** True once for the click that ends a drag. */
  swallowClick: () => boolean;
}

export function cardDrag(editor: Editor, drop: (range: Range) => void): CardDrag {
  let swallow = false;
  return {
    swallowClick() {
      const was = swallow;
      swallow = false;
      return was;
    },
    onPointerDown(e: PointerEvent) {
      if (e.button !== 0) return;
      const card = e.currentTarget as HTMLElement;
      const start = { x: e.clientX, y: e.clientY };
      let ghost: HTMLElement | null = null;
      const marker = document.createElement("div");
      marker.className = "fixed z-50 pointer-events-none rounded-sm ring-2 ring-secondary";
      marker.dataset.testid = "card-drop-target";
      let dragged = false;
      let cancelled = false;
      const clear = () => {
        ghost?.remove();
        ghost = null;
        marker.remove();
      };
      const move = (ev: PointerEvent) => {
        if (cancelled) return;
        if (!dragged) {
          if (Math.hypot(ev.clientX - start.x, ev.clientY - start.y) < DRAG_START_PX) return;
          dragged = true;
          ghost = card.cloneNode(true) as HTMLElement;
          ghost.removeAttribute("data-testid");
          ghost.classList.add("fixed", "z-50", "pointer-events-none", "w-24", "opacity-80", "shadow-lg");
          document.body.append(ghost);
        }
        ghost?.style.setProperty("left", `${ev.clientX + 8}px`);
        ghost?.style.setProperty("top", `${ev.clientY + 8}px`);
        const block = blockUnder(ev.clientX, ev.clientY, document);
        markBlock(marker, block);
      };
      const up = (ev: PointerEvent) => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        window.removeEventListener("pointercancel", up);
        window.removeEventListener("keydown", key, true);
        const target = dragged && !cancelled && ev.type === "pointerup" ? spanAtPoint(ev.clientX, ev.clientY) : null;
        clear();
        if (!dragged) return;
        // The click this release may make belongs to the drag.
        swallow = true;
        setTimeout(() => (swallow = false), 0);
        const span = target === null ? undefined : editor.spans()[target];
        if (span) drop({ start: span.tlStart, end: span.tlEnd });
      };
      const key = (ev: KeyboardEvent) => {
        if (ev.key !== "Escape" || !dragged || cancelled) return;
        ev.preventDefault();
        ev.stopPropagation();
        cancelled = true;
        clear();
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
      window.addEventListener("pointercancel", up);
      window.addEventListener("keydown", key, true);
    },
  };
}
