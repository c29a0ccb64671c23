import { beforeEach, describe, expect, it } from "vitest";
import { placeCard, type Rect } from "./placement";
import { isTourSeen, markTourSeen, resetTours, TOURS_KEY } from "./seen";

describe("tour card placement", () => {
  const viewport = { width: 1000, height: 800 };
  const card = { width: 300, height: 200 };
  const rect = (left: number, top: number, width = 100, height = 50): Rect => ({ left, top, width, height });

  it.each<[string, Rect, string | undefined, { side: string; top: number; left: number }]>([
    ["below by default, centred", rect(450, 100), undefined, { side: "bottom", top: 170, left: 350 }],
    ["right with room", rect(100, 300), "right", { side: "right", top: 225, left: 220 }],
    ["right near the right edge flips left", rect(850, 300), "right", { side: "left", top: 225, left: 530 }],
    ["top without room flips to bottom", rect(450, 20), "top", { side: "bottom", top: 90, left: 350 }],
    ["bottom near the bottom flips to top", rect(450, 700), "bottom-start", { side: "top", top: 480, left: 442 }],
    ["start alignment shifted inside the window", rect(900, 100), "bottom-start", { side: "bottom", top: 170, left: 684 }],
    ["end alignment", rect(500, 100), "bottom-end", { side: "bottom", top: 170, left: 308 }],
    ["a huge target with no room anywhere stays inside", rect(0, 0, 1000, 800), "left", { side: "left", top: 300, left: 16 }],
  ])("%s", (_label, target, placement, expected) => {
    expect(placeCard(target, card, viewport, placement)).toEqual(expected);
  });

  it("perpendicular sides come after the opposite one", () => {
    // No room left or right (the target is nearly as wide as the window), room below.
    expect(placeCard(rect(40, 100, 920, 50), card, viewport, "left").side).toBe("bottom");
  });
});

describe("seen record", () => {
  beforeEach(() => localStorage.clear());

  it("marks tours seen, keeping the others, and resets", () => {
    markTourSeen("get-clips");
    markTourSeen("videos");
    expect(isTourSeen("get-clips")).toBe(true);
    expect(isTourSeen("videos")).toBe(true);
    expect(isTourSeen("editor")).toBe(false);
    resetTours();
    expect(localStorage.getItem(TOURS_KEY)).toBeNull();
    expect(isTourSeen("get-clips")).toBe(false);
  });

  it.each(["not json", "[true]", "null", '{"x": "true"}'])("treats %s as nothing seen and replaces it", (stored) => {
    localStorage.setItem(TOURS_KEY, stored);
    expect(isTourSeen("x")).toBe(false);
    markTourSeen("y");
    expect(JSON.parse(localStorage.getItem(TOURS_KEY)!)).toEqual(stored.startsWith("{") ? { x: "true", y: true } : { y: true });
  });
});
