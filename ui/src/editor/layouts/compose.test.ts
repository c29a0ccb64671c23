import { describe, expect, it } from "vitest";
import type { Broll, EditorWindow } from "../document";
import { composeWindows, placement, type WindowDraw } from "./compose";

const view = { cx: 0.5, cy: 0.5, zoom: 1, aspect: null };
const source = { w: 1280, h: 720 };
const frame = { w: 360, h: 640 };
const win = (over: Partial<EditorWindow>): EditorWindow => ({ frame: { x: 0, y: 0, w: 1, h: 1 }, src: view, keys: null, follows: null, ...over });
const image: Broll = { assetId: "a", path: "/a.png", name: "A", media: "image", dims: { w: 400, h: 400 }, start: 1000, end: 2000, view, keys: null, muted: true, volume: [] };

/** Where a point of the picture lands in the frame, through the window's clip and transform. */
function shownAt(d: WindowDraw, x: number, y: number) {
  const p = placement(d);
  return { x: d.box.x + p.clip.x + p.transform.x + x * p.transform.sx, y: d.box.y + p.clip.y + p.transform.y + y * p.transform.sy };
}

describe("placing each window's picture", () => {
  it.each([
    { what: "a full-frame window", w: win({}), box: { x: 0, y: 0, w: 360, h: 640 }, clip: { x: 0, y: 0, w: 360, h: 640 } },
    { what: "the lower half of a split", w: win({ frame: { x: 0, y: 0.5, w: 1, h: 0.5 } }), box: { x: 0, y: 320, w: 360, h: 320 }, clip: { x: 0, y: 0, w: 360, h: 320 } },
    // The whole 16:9 picture fits the 9:16 frame's width: bars above and below.
    { what: "a letterboxed window", w: win({ contain: true, src: { ...view, aspect: 16 / 9 } }), box: { x: 0, y: 0, w: 360, h: 640 }, clip: { x: 0, y: 218.75, w: 360, h: 202.5 } },
    { what: "a facecam (a square at the top left of its frame)", w: win({ kind: "facecam", frame: { x: 0.5, y: 0.1, w: 0.4, h: 0.5 } }), box: { x: 180, y: 64, w: 144, h: 144 }, clip: { x: 0, y: 0, w: 144, h: 144 } },
  ])("$what: the crop lands exactly on the window", ({ w, box, clip }) => {
    const [d] = composeWindows([w], 0, frame, source, () => null);
    expect(d!.box).toEqual(box);
    const p = placement(d!);
    for (const k of ["x", "y", "w", "h"] as const) expect(p.clip[k]).toBeCloseTo(clip[k], 6);
    const r = d!.draw;
    const from = shownAt(d!, r.sx, r.sy);
    const to = shownAt(d!, r.sx + r.sw, r.sy + r.sh);
    expect(from.x).toBeCloseTo(box.x + clip.x, 6);
    expect(from.y).toBeCloseTo(box.y + clip.y, 6);
    expect(to.x).toBeCloseTo(box.x + clip.x + clip.w, 6);
    expect(to.y).toBeCloseTo(box.y + clip.y + clip.h, 6);
  });

  it("draws facecams last and shows a fill only inside its range once its media is ready", () => {
    const windows = [win({ kind: "facecam", frame: { x: 0.6, y: 0.05, w: 0.35, h: 0.2 } }), win({ broll: image })];
    const ready = () => ({ w: 400, h: 400 });
    expect(composeWindows(windows, 1500, frame, source, ready).map((d) => [d.index, d.picture === "source" ? "source" : "fill"])).toEqual([
      [1, "fill"],
      [0, "source"],
    ]);
    expect(composeWindows(windows, 2000, frame, source, ready)[0]!.picture).toBe("source");
    expect(composeWindows(windows, 1500, frame, source, () => null)[0]!.picture).toBe("source");
    expect(composeWindows(windows, 1500, frame, null, () => null)).toEqual([]);
  });
});
