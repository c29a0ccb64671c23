import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { dropHint } from "./drop";
import { Card } from "./overlays/Menu";

let dispose: (() => void) | null = null;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
  vi.useRealTimers();
});

/** A box at the given place, as the browser would measure it. */
function placeAt(el: Element, left: number, top: number, width: number, height: number): void {
  el.getBoundingClientRect = () => ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) });
}

/** A card above a timeline of two segments: 0-100 and 100-200 px across, 300-340 px down. */
function setUp() {
  const onClick = vi.fn();
  const onDrop = vi.fn();
  dispose = render(
    () => (
      <>
        <Card label="Vivid" testId="card" onClick={onClick} onDrop={onDrop}>
          <span>Vivid</span>
        </Card>
        <div data-testid="timeline-tracks">
          <div data-testid="timeline-segment" data-span="0" />
          <div data-testid="timeline-segment" data-span="1" />
        </div>
      </>
    ),
    document.body,
  );
  const card = document.querySelector<HTMLElement>("[data-testid=card]")!;
  placeAt(card, 0, 0, 80, 60);
  placeAt(document.querySelector("[data-testid=timeline-tracks]")!, 0, 300, 200, 40);
  document.querySelectorAll("[data-testid=timeline-segment]").forEach((el, i) => placeAt(el, i * 100, 300, 100, 40));
  return { card, onClick, onDrop };
}

// jsdom has no PointerEvent; the handlers read only what a MouseEvent carries.
const pointer = (type: string, x: number, y: number) => new MouseEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true });

describe("dragging a card onto the timeline", () => {
  it("drops on the segment under the release, marking it on the way; the release's click does not also act", () => {
    vi.useFakeTimers();
    const { card, onClick, onDrop } = setUp();
    card.dispatchEvent(pointer("pointerdown", 40, 30));
    window.dispatchEvent(pointer("pointermove", 42, 31)); // under 4 px: still a press
    expect(document.body.querySelectorAll(".shadow-lg")).toHaveLength(0);
    // The browser's own drag of a selection under the card does not start.
    const nativeDrag = new MouseEvent("dragstart", { bubbles: true, cancelable: true });
    card.dispatchEvent(nativeDrag);
    expect(nativeDrag.defaultPrevented).toBe(true);
    window.dispatchEvent(pointer("pointermove", 150, 320));
    expect(dropHint()).toBe(1);
    expect(document.body.querySelectorAll(".shadow-lg")).toHaveLength(1); // the ghost
    window.dispatchEvent(pointer("pointerup", 150, 320));
    card.click(); // the click a release over the card makes
    expect(onDrop).toHaveBeenCalledWith(1);
    expect(onClick).not.toHaveBeenCalled();
    expect(dropHint()).toBeNull();
    expect(document.body.querySelectorAll(".shadow-lg")).toHaveLength(0);
    // A later click (the keyboard, say) is the card's own again.
    vi.runAllTimers();
    card.click();
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["Escape pressed before the release", (x: number, y: number) => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      window.dispatchEvent(pointer("pointermove", x + 5, y));
      expect(dropHint()).toBeNull();
      window.dispatchEvent(pointer("pointerup", x, y));
    }],
    ["the pointer cancelled by the browser", (x: number, y: number) => window.dispatchEvent(pointer("pointercancel", x, y))],
    ["a release outside the timeline", () => window.dispatchEvent(pointer("pointerup", 150, 200))],
  ])("drops nothing after %s", (_, end) => {
    const { card, onClick, onDrop } = setUp();
    card.dispatchEvent(pointer("pointerdown", 40, 30));
    window.dispatchEvent(pointer("pointermove", 50, 320));
    expect(dropHint()).toBe(0);
    end(50, 320);
    card.click();
    expect(onDrop).not.toHaveBeenCalled();
    expect(onClick).not.toHaveBeenCalled();
    expect(dropHint()).toBeNull();
    expect(document.body.querySelectorAll(".shadow-lg")).toHaveLength(0);
  });

  it("acts as a plain click when the press does not travel", () => {
    const { card, onClick, onDrop } = setUp();
    card.dispatchEvent(pointer("pointerdown", 40, 30));
    window.dispatchEvent(pointer("pointerup", 41, 30));
    card.click();
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(onDrop).not.toHaveBeenCalled();
  });
});
