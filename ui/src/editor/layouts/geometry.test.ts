import { describe, expect, it } from "vitest";
import type { EditorWindow, Keyframe, Layout, View } from "../document";
import { frameSize, presetWindows } from "../../export/layouts";
import { cropRect, defaultWindow, drawAt, ease, moveFrame, normaliseView, resizeFrame, splitForNew, viewAt } from "./geometry";

const PORTRAIT = { w: 1080, h: 1920 };
const LANDSCAPE = { w: 1920, h: 1080 };
const px = (frame: { x: number; y: number; w: number; h: number }, out: { w: number; h: number }) =>
  [frame.x * out.w, frame.y * out.h, frame.w * out.w, frame.h * out.h].map((v) => Math.round(v * 1000) / 1000);

describe("preset windows", () => {
  it("places the facecam as a 400 px square 48 px from the top and right of a 1080x1920 frame", () => {
    const windows = presetWindows("Facecam", frameSize("9:16", null), null);
    expect(windows.map((w) => w.kind ?? "main")).toEqual(["main", "facecam"]);
    expect(px(windows[1]!.frame, PORTRAIT)).toEqual([1080 - 48 - 400, 48, 400, 400]);
  });

  it("keeps the facecam square on a landscape frame, sized by the shorter side", () => {
    const windows = presetWindows("Facecam", frameSize("16:9", null), null);
    expect(px(windows[1]!.frame, LANDSCAPE)).toEqual([1920 - 48 - 400, 48, 400, 400]);
  });

  it.each<[Layout, string, number[][]]>([
    ["Split", "16:9", [[0, 0, 0.5, 1], [0.5, 0, 0.5, 1]]],
    ["Split", "9:16", [[0, 0, 1, 0.5], [0, 0.5, 1, 0.5]]],
    ["ScreenShare", "9:16", [[0, 0, 1, 0.4], [0, 0.4, 1, 0.6]]],
    ["Gameplay", "16:9", [[0, 0, 0.3, 1], [0.3, 0, 0.7, 1]]],
    ["Three", "9:16", [[0, 0, 1, 0.5], [0, 0.5, 0.5, 0.5], [0.5, 0.5, 0.5, 0.5]]],
  ])("%s on %s", (layout, ratio, rects) => {
    const got = presetWindows(layout, frameSize(ratio, null), null).map((w) => [w.frame.x, w.frame.y, w.frame.w, w.frame.h].map((v) => Math.round(v * 1e6) / 1e6));
    expect(got).toEqual(rects);
  });
});

describe("crops", () => {
  const source = { w: 1920, h: 1080 };
  it.each<[string, View, number, number[]]>([
    ["a portrait window cuts a centred column at zoom 1", { cx: 0.5, cy: 0.5, zoom: 1, aspect: null }, 9 / 16, [656.25, 0, 607.5, 1080]],
    ["zoom 2 halves both sides", { cx: 0.5, cy: 0.5, zoom: 2, aspect: null }, 16 / 9, [480, 270, 960, 540]],
    ["a centre at the left edge is moved inside", { cx: 0, cy: 0.5, zoom: 1, aspect: null }, 1, [0, 0, 1080, 1080]],
    ["the view's own aspect wins over the window's", { cx: 1, cy: 0.5, zoom: 1, aspect: 1 }, 9 / 16, [840, 0, 1080, 1080]],
  ])("%s", (_name, view, aspect, rect) => {
    const r = cropRect(view, source, aspect);
    expect([r.x, r.y, r.w, r.h].map((v) => Math.round(v * 100) / 100)).toEqual(rect);
  });

  it("normalises zoom 9 to 8 and a centre at 0 to the nearest centre that keeps the crop inside", () => {
    const v = normaliseView({ cx: 0, cy: 0, zoom: 9, aspect: null }, source, 1);
    expect(v.zoom).toBe(8);
    // A 1:1 crop of 1080/8 px: half of it is 67.5 px.
    expect(v.cx).toBeCloseTo(67.5 / 1920, 9);
    expect(v.cy).toBeCloseTo(67.5 / 1080, 9);
    expect(normaliseView({ cx: 0.2, cy: 0.5, zoom: 0.5, aspect: null }, source, 16 / 9)).toEqual({ cx: 0.5, cy: 0.5, zoom: 1, aspect: null });
  });

  it("letterboxes a contained crop and cuts any other to the window's shape", () => {
    const box = { x: 0, y: 0, w: 90, h: 160 };
    const fit = drawAt({ cx: 0.5, cy: 0.5, zoom: 1, aspect: 16 / 9 }, null, 0, source, box, true);
    expect([fit.sw, fit.sh, fit.dx, fit.dw, Math.round(fit.dy * 100) / 100, Math.round(fit.dh * 100) / 100]).toEqual([1920, 1080, 0, 90, 54.69, 50.63]);
    const cut = drawAt({ cx: 0.5, cy: 0.5, zoom: 1, aspect: 16 / 9 }, null, 0, source, box, false);
    expect(cut.sh).toBe(1080);
    expect(cut.sw).toBeCloseTo(607.5, 6);
    expect([cut.dx, cut.dy, cut.dw, cut.dh]).toEqual([0, 0, 90, 160]);
  });
});

describe("eases between keys", () => {
  const at = (t: number, cx: number, e: Keyframe["ease"] = "none"): Keyframe => ({ t, view: { cx, cy: 0.5, zoom: 1, aspect: null }, ease: e });
  it.each<[Keyframe["ease"], number]>([
    ["none", 0.2],
    ["linear", 0.35],
    ["ease-in", 0.2 + 0.6 * 0.0625],
    ["ease-out", 0.2 + 0.6 * 0.4375],
    ["ease-in-out", 0.2 + 0.6 * 0.15625],
  ])("%s a quarter of the way", (kind, cx) => {
    expect(viewAt(DEFAULT, [at(1000, 0.2), at(2000, 0.8, kind)], 1250).cx).toBeCloseTo(cx, 9);
  });

  it("holds the first view before the keys, the last after, and jumps at a key without an ease", () => {
    const keys = [at(1000, 0.2), at(2000, 0.8)];
    expect(viewAt(DEFAULT, keys, 0).cx).toBe(0.2);
    expect(viewAt(DEFAULT, keys, 5000).cx).toBe(0.8);
    expect(viewAt(DEFAULT, keys, 1999).cx).toBe(0.2);
    expect(viewAt(DEFAULT, null, 1500)).toBe(DEFAULT);
    expect(ease("ease-in-out", 1)).toBe(1);
  });

  it("interpolates the aspect only when both keys carry one", () => {
    const a: Keyframe = { t: 0, view: { cx: 0.5, cy: 0.5, zoom: 1, aspect: 1 }, ease: "none" };
    const b: Keyframe = { t: 100, view: { cx: 0.5, cy: 0.5, zoom: 3, aspect: 2 }, ease: "linear" };
    expect(viewAt(DEFAULT, [a, b], 50)).toEqual({ cx: 0.5, cy: 0.5, zoom: 2, aspect: 1.5 });
    expect(viewAt(DEFAULT, [{ ...a, view: { ...a.view, aspect: null } }, b], 50).aspect).toBe(2);
  });
});

const DEFAULT: View = { cx: 0.5, cy: 0.5, zoom: 1, aspect: null };

describe("adding a window", () => {
  const frames = (ws: EditorWindow[] | null) => ws?.map((w) => [w.frame.x, w.frame.y, w.frame.w, w.frame.h]);
  it("splits the largest window along its longer side in output pixels", () => {
    // On 9:16 the whole frame is taller than wide: rows.
    expect(frames(splitForNew([defaultWindow()], PORTRAIT))).toEqual([[0, 0, 1, 0.5], [0, 0.5, 1, 0.5]]);
    expect(frames(splitForNew([defaultWindow()], LANDSCAPE))).toEqual([[0, 0, 0.5, 1], [0.5, 0, 0.5, 1]]);
  });

  it("leaves the facecam alone and prefers the lower index on ties", () => {
    const windows = presetWindows("Four", PORTRAIT, null);
    const next = splitForNew(windows, PORTRAIT)!;
    expect(next).toHaveLength(5);
    expect(next[0]!.frame).toEqual({ x: 0, y: 0, w: 0.5, h: 0.25 });
    const cam = presetWindows("Facecam", PORTRAIT, null);
    expect(splitForNew(cam, PORTRAIT)![1]!.kind).toBe("facecam");
  });

  it("refuses a seventh window and a window too small to halve", () => {
    expect(splitForNew(Array.from({ length: 6 }, () => defaultWindow()), PORTRAIT)).toBeNull();
    expect(splitForNew([defaultWindow({ x: 0, y: 0, w: 0.15, h: 0.15 })], PORTRAIT)).toBeNull();
    // Too narrow to cut across, but tall enough to cut the other way.
    expect(frames(splitForNew([defaultWindow({ x: 0, y: 0, w: 0.15, h: 0.5 })], LANDSCAPE))).toEqual([[0, 0, 0.15, 0.25], [0, 0.25, 0.15, 0.25]]);
  });
});

describe("dragging windows on the preview", () => {
  const preview = { w: 400, h: 400 };
  it.each<[string, number, number, number[]]>([
    ["the left edge snaps to 0 within 8 px", -0.185, 0, [0, 0.3]],
    ["the right edge snaps to the middle", 0.01, 0, [0.2, 0.3]],
    ["the centre snaps to the middle", 0.16, 0, [0.35, 0.3]],
    ["beyond 8 px nothing snaps", 0.05, 0, [0.25, 0.3]],
    ["a window is kept inside the frame", 2, 2, [0.7, 0.7]],
  ])("%s", (_name, dx, dy, xy) => {
    const f = moveFrame({ x: 0.2, y: 0.3, w: 0.3, h: 0.3 }, dx, dy, preview);
    expect([f.x, f.y].map((v) => Math.round(v * 1e6) / 1e6)).toEqual(xy);
  });

  it("keeps the opposite corner and a side of at least 0.1 when resizing", () => {
    const f = resizeFrame({ x: 0.2, y: 0.2, w: 0.4, h: 0.4 }, "se", { x: 0.21, y: 0.9 }, preview, PORTRAIT, false);
    expect([f.x, f.y, f.w, f.h].map((v) => Math.round(v * 1e6) / 1e6)).toEqual([0.2, 0.2, 0.1, 0.7]);
    // The dragged corner snaps to 0 within 8 px; past the frame it stops at the edge.
    const snapped = resizeFrame({ x: 0.2, y: 0.2, w: 0.4, h: 0.4 }, "nw", { x: 0.01, y: -0.3 }, preview, PORTRAIT, false);
    expect([snapped.x, snapped.y, snapped.w, snapped.h].map((v) => Math.round(v * 1e6) / 1e6)).toEqual([0, 0, 0.6, 0.6]);
  });

  it("keeps a facecam square in output pixels and inside the frame", () => {
    const cam = presetWindows("Facecam", PORTRAIT, null)[1]!.frame;
    const f = resizeFrame(cam, "sw", { x: cam.x - 0.2, y: cam.y + cam.h + 0.01 }, preview, PORTRAIT, true);
    expect(f.w * PORTRAIT.w).toBeCloseTo(f.h * PORTRAIT.h, 6);
    expect(f.x + f.w).toBeCloseTo(cam.x + cam.w, 9);
    const huge = resizeFrame(cam, "sw", { x: -5, y: 5 }, preview, PORTRAIT, true);
    expect(huge.x).toBeGreaterThanOrEqual(-1e-9);
    expect(huge.y + huge.h).toBeLessThanOrEqual(1 + 1e-9);
    expect(huge.w * PORTRAIT.w).toBeCloseTo(huge.h * PORTRAIT.h, 6);
  });
});
