import { describe, expect, it } from "vitest";
import type { EditorWindow } from "../document";
import { composeWindows } from "./compose";
import { createWindowViews, type PictureFeed } from "./pictures";

const view = { cx: 0.5, cy: 0.5, zoom: 1, aspect: null };
const win = (over: Partial<EditorWindow>): EditorWindow => ({ frame: { x: 0, y: 0, w: 1, h: 1 }, src: view, keys: null, follows: null, ...over });
const frame = { w: 360, h: 640 };
const source = { w: 1280, h: 720 };
const image = (src: string): PictureFeed => ({ kind: "image", src });

describe("the windows as elements", () => {
  it("places each window, rounds a facecam, hides windows no longer drawn and keeps a picture to show again", () => {
    const host = document.createElement("div");
    const views = createWindowViews(host, "grey");
    const split = [win({ frame: { x: 0, y: 0, w: 1, h: 0.5 } }), win({ kind: "facecam", frame: { x: 0.6, y: 0.6, w: 0.3, h: 0.3 } })];
    const draws = composeWindows(split, 0, frame, source, () => null);
    views.show(draws, () => image("/a.png"), 1);
    const wraps = [...host.children] as HTMLElement[];
    expect(wraps.map((w) => [w.style.left, w.style.top, w.style.width, w.style.height])).toEqual([
      ["0px", "0px", "360px", "320px"],
      ["216px", "384px", "108px", "108px"],
    ]);
    expect(wraps.map((w) => w.style.borderRadius)).toEqual(["", "50%"]);
    // The 16:9 picture cut to the 9:8 window, scaled to its height: 320 / 720.
    const picture = wraps[0]!.querySelector<HTMLImageElement>("img")!;
    const [tx, ty, sx, sy] = picture.style.transform.match(/-?[\d.]+/g)!.map(Number);
    expect(sx).toBeCloseTo(320 / 720, 6);
    expect(sy).toBeCloseTo(320 / 720, 6);
    // Centred: the crop's left edge (the middle 640 of 1280 source pixels) at the window's left.
    expect(tx).toBeCloseTo(-(1280 - 720 * (360 / 320)) / 2 * (320 / 720), 1);
    expect(ty).toBe(0);
    expect([picture.style.width, picture.style.height]).toEqual(["1280px", "720px"]);

    // One window left: the other is hidden, not rebuilt.
    views.show(draws.slice(0, 1), () => image("/b.png"), 1);
    expect(host.children).toHaveLength(2);
    expect(wraps[1]!.style.display).toBe("none");
    const [first, second] = [...wraps[0]!.querySelectorAll("img")];
    expect(second!.getAttribute("src")).toBe("/b.png");
    expect(first!.style.visibility).toBe("hidden");

    // Back to the first picture: the same element shows again.
    views.show(draws, () => image("/a.png"), 1);
    expect(wraps[0]!.querySelectorAll("img")).toHaveLength(2);
    expect([first!.style.visibility, second!.style.visibility]).toEqual(["", "hidden"]);
    expect(wraps[1]!.style.display).toBe("");
    views.release();
    expect(host.children).toHaveLength(0);
  });
});
