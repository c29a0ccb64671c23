import { describe, expect, it } from "vitest";
import type { EditorSegment } from "./document";
import { coverCrop, drawLanes, fitLabel, rulerLabelX, segmentBlocks, stillRect, type LaneScene } from "./lanes";
import { spansOf } from "./spans";

const seg = (start_ms: number, end_ms: number): EditorSegment => ({ start_ms, end_ms, layout: "Fill", windows: null });
// Ten 20 s segments, 36 s apart in the source: 200 s of timeline.
const spans = spansOf(
  Array.from({ length: 10 }, (_, i) => seg(i * 36_000, i * 36_000 + 20_000)),
  false,
  [],
  0,
);

describe("painted lanes", () => {
  it.each([
    // zoom (px/s), scroll, viewport, blocks' indices
    [1, 0, 200, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]],
    [10, 0, 300, [0, 1]],
    // The view from 50 s to 70 s: the end of the third span and the start of the fourth.
    [10, 500, 200, [2, 3]],
    // Past the clip's end: nothing.
    [10, 2100, 200, []],
  ])("at %d px/s scrolled %d in %d px, only the blocks in view: %j", (zoom, scroll, viewport, expected) => {
    expect(segmentBlocks(spans, zoom, scroll, viewport).map((b) => b.index)).toEqual(expected);
  });

  it("insets each block 2 px from its span's edges, in view pixels", () => {
    const [b] = segmentBlocks(spans, 10, 500, 200);
    // The third span runs from 40 s to 60 s: 400..600 px, scrolled by 500.
    expect(b).toEqual({ index: 2, x: -98, w: 196 });
    // A span thinner than its insets still shows a pixel.
    expect(segmentBlocks(spans, 0.1, 0, 100)[0]!.w).toBe(1);
  });

  it("draws a still from its interval's start to the next, clipped to its span", () => {
    // The second span shows source 36..56 s at timeline 20..40 s; 8 s stills start at 32, 40, 48, 56 s.
    const span = spans[1]!;
    expect(stillRect(span, 4, 8000, 10, 0)).toEqual({ x: 200, w: 40 });
    expect(stillRect(span, 5, 8000, 10, 0)).toEqual({ x: 240, w: 80 });
    expect(stillRect(span, 6, 8000, 10, 100)).toEqual({ x: 220, w: 80 });
    expect(stillRect(span, 7, 8000, 10, 0)).toBeNull();
  });

  it.each([
    // picture, box, crop
    [[160, 90], [80, 45], { sx: 0, sy: 0, sw: 160, sh: 90 }],
    // A narrow box takes the picture's middle.
    [[160, 90], [45, 45], { sx: 35, sy: 0, sw: 90, sh: 90 }],
    // A wide box takes a band across it.
    [[100, 100], [200, 50], { sx: 0, sy: 37.5, sw: 100, sh: 25 }],
  ])("covers a box with the picture cropped evenly: %j into %j", ([iw, ih], [w, h], crop) => {
    expect(coverCrop(iw!, ih!, w!, h!)).toEqual(crop);
  });

  it("draws a waveform column from the detail window holding its source time, else from the overview", () => {
    // Columns 0..9 at 1000 px/s over the first span (source 0..10 ms); the detail covers source 0..5 ms at 0.5.
    const bars: { x: number; h: number }[] = [];
    const ctx = new Proxy({} as Record<string, unknown>, {
      get: (target, key) => (key === "rect" ? (x: number, _y: number, _w: number, h: number) => bars.push({ x, h }) : key === "measureText" ? () => ({ width: 0 }) : (target[key as string] ?? (() => {}))),
      set: (target, key, value) => ((target[key as string] = value), true),
    }) as unknown as CanvasRenderingContext2D;
    const scene: LaneScene = {
      width: 10,
      zoom: 1000,
      scroll: 0,
      duration: 200_000,
      spans,
      selected: null,
      ticks: [],
      rulerH: 24,
      segments: { top: 24, h: 20 },
      filmstrip: { top: 44, h: 56 },
      waveform: { top: 100, h: 44 },
      stills: [],
      wave: {
        detail: [
          { start_ms: 40_000, end_ms: 41_000, peaks: [1] },
          { start_ms: 0, end_ms: 5, peaks: [0.5] },
        ],
        overview: { start_ms: 0, end_ms: 400_000, peaks: [0.25] },
      },
      label: () => "",
      palette: { base200: "", base300: "", content: "", primary: "", primaryContent: "", warning: "", sans: "", mono: "" },
    };
    drawLanes(ctx, scene);
    expect(bars.map((b) => b.h)).toEqual([20, 20, 20, 20, 20, 10, 10, 10, 10, 10]);
  });

  it.each([
    // tick x, label width, view width, label x
    [100, 24, 500, 104],
    // A label that would run out of the view goes left of its tick, the clip's end included.
    [480, 24, 500, 452],
    [500, 24, 500, 472],
    [472, 24, 500, 476],
    // A tick past the view keeps its label beyond it, to scroll in with the tick.
    [510, 24, 500, 514],
  ])("puts the label of a tick at %d (%d px wide, view %d) at %d", (tickX, labelWidth, width, x) => {
    expect(rulerLabelX(tickX, labelWidth, width)).toBe(x);
  });

  it("cuts a label to its room with an ellipsis", () => {
    const measure = (s: string) => s.length * 6;
    expect(fitLabel("Split", 40, measure)).toBe("Split");
    expect(fitLabel("Screen share", 40, measure)).toBe("Scree…");
    expect(fitLabel("Screen share", 5, measure)).toBe("");
  });
});
