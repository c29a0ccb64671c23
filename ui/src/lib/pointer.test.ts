import { describe, expect, it } from "vitest";
import { followPointer } from "./pointer";

// jsdom has no PointerEvent; the fields a drag reads are a mouse event's.
const at = (type: string, x: number) => new MouseEvent(type, { clientX: x, bubbles: true }) as PointerEvent;

describe("following a pointer", () => {
  it.each(["pointerup", "pointercancel"])("hears the moves until %s, ends once with it, then hears nothing", (ending) => {
    const target = document.createElement("div");
    const moves: number[] = [];
    const ends: string[] = [];
    followPointer({ move: (e) => moves.push(e.clientX), end: (e) => ends.push(e.type) }, target);
    target.dispatchEvent(at("pointermove", 1));
    target.dispatchEvent(at("pointermove", 2));
    target.dispatchEvent(at(ending, 3));
    target.dispatchEvent(at("pointermove", 4));
    target.dispatchEvent(at("pointerup", 5));
    expect(moves).toEqual([1, 2]);
    expect(ends).toEqual([ending]);
  });

  it("listens on the window unless told otherwise", () => {
    const moves: number[] = [];
    followPointer({ move: (e) => moves.push(e.clientX) });
    document.body.dispatchEvent(at("pointermove", 1));
    window.dispatchEvent(at("pointerup", 2));
    window.dispatchEvent(at("pointermove", 3));
    expect(moves).toEqual([1]);
  });
});
