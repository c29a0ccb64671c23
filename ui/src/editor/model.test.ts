import { describe, expect, it } from "vitest";
import { type EditorDoc, type EditorSegment } from "./document";
import { addSegments, clockText, deleteSpan, lengthText, playbackStep, removeRanges, splitSegment, splitSourceTime, splitTarget, stepFrameTarget } from "./model";
import { tracksHeight } from "./Timeline";
import { buildSpans, snapSegments, sourceToTimeline, spansOf, timelineToSource, type Silence } from "./spans";
import {
  effectiveZoom,
  filmstripInterval,
  filmstripRequests,
  fitZoom,
  rulerTicks,
  snapMove,
  snapTrimEnd,
  snapTrimStart,
  visibleThumbs,
  zoomAround,
} from "./timeline";
import { blankDoc } from "../test/editorDoc";

const seg = (start_ms: number, end_ms: number, layout: EditorSegment["layout"] = "Fill"): EditorSegment => ({ start_ms, end_ms, layout, windows: null });

function doc(segments: EditorSegment[]): EditorDoc {
  return blankDoc({ segments });
}

function deepFreeze<T>(value: T): T {
  if (value && typeof value === "object" && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const v of Object.values(value)) deepFreeze(v);
  }
  return value;
}

const ranges = (d: EditorDoc | null) => d?.segments.map((s) => [s.start_ms, s.end_ms, s.layout]);

describe("cut snapping", () => {
  const silences: Silence[] = [
    { start_ms: 900, end_ms: 1100 },
    { start_ms: 4000, end_ms: 4200 },
    { start_ms: 5100, end_ms: 5300 },
  ];
  it.each([
    ["inner edges go to the nearest silence's middle", [seg(950, 3000), seg(4300, 8000)], 300, [[950, 3000], [4100, 8000]]],
    ["the first start and last end never move", [seg(1000, 4150)], 300, [[1000, 4150]]],
    ["edges too far stay", [seg(0, 2000), seg(6000, 7000)], 300, [[0, 2000], [6000, 7000]]],
    // The silence at 4000-4200 would take both edges to 4100.
    ["a join that goes on in the source stays where it is", [seg(0, 4150), seg(4150, 8000)], 300, [[0, 4150], [4150, 8000]]],
    ["a window of 0 changes nothing", [seg(0, 4150), seg(5000, 7000)], 0, [[0, 4150], [5000, 7000]]],
    ["the nearer of two silences wins", [seg(0, 4250), seg(6000, 7000)], 2000, [[0, 4100], [5200, 7000]]],
    // 1st end snaps to 5200, 2nd start to 4100: the start moves up to the previous end.
    ["a start before the previous end follows it", [seg(0, 5050), seg(4250, 9000)], 300, [[0, 5200], [5200, 9000]]],
    // The 2nd segment's snapped end is not after the 1st's: those two edges go back to raw.
    ["crossing edges go back to raw", [seg(0, 5050), seg(4250, 5150), seg(9000, 9500)], 300, [[0, 5050], [4250, 5200], [9000, 9500]]],
  ])("%s", (_name, segments, window, expected) => {
    expect(snapSegments(segments, silences, window).map((r) => [r.start, r.end])).toEqual(expected);
  });
});

describe("time mapping", () => {
  const spans = buildSpans([seg(1000, 2000), seg(5000, 5500), seg(8000, 9000)], [
    { start: 1000, end: 2000 },
    { start: 5000, end: 5500 },
    { start: 8000, end: 9000 },
  ]);
  it.each([
    [-5, 1000],
    [0, 1000],
    [999, 1999],
    [1000, 5000],
    [1499, 5499],
    [1500, 8000],
    [2500, 9000],
    [9999, 9000],
  ])("timeline %d is source %d", (tl, src) => expect(timelineToSource(spans, tl)).toBe(src));
  it.each([
    [0, 0],
    [1500, 500],
    [3000, 1000],
    [5200, 1200],
    [8500, 2000],
    [9500, 2500],
  ])("source %d is timeline %d", (src, tl) => expect(sourceToTimeline(spans, src)).toBe(tl));
  it("has no spans for segments snapped to nothing", () => {
    expect(timelineToSource([], 500)).toBe(0);
    expect(spansOf([seg(5, 5)], false, [], 0)).toEqual([]);
  });

  it("plays across a cut by jumping over the removed part and stops at the end", () => {
    expect(playbackStep(spans, 1500)).toEqual({ kind: "play", playhead: 500 });
    expect(playbackStep(spans, 2000)).toEqual({ kind: "jump", src: 5000, playhead: 1000 });
    expect(playbackStep(spans, 6000)).toEqual({ kind: "jump", src: 8000, playhead: 1500 });
    expect(playbackStep(spans, 9000)).toEqual({ kind: "end", playhead: 2500 });
  });
});

describe("segment edits", () => {
  it.each([
    ["a range right after a segment joins it", [seg(1000, 2000, "Split")], [{ start: 2000, end: 3000 }], [[1000, 3000, "Split"]]],
    ["a range right before a segment joins it", [seg(3000, 4000, "Split")], [{ start: 2000, end: 3000 }], [[2000, 4000, "Split"]]],
    ["a gap filled between two parts framed alike makes them one again", [seg(0, 1000), seg(2000, 3000)], [{ start: 1000, end: 2000 }], [[0, 3000, "Fill"]]],
    [
      "a gap filled between two parts framed apart joins the part before it",
      [seg(0, 1000, "Fill"), seg(2000, 3000, "Split")],
      [{ start: 1000, end: 2000 }],
      [[0, 2000, "Fill"], [2000, 3000, "Split"]],
    ],
    [
      "a range absorbs what it overlaps and takes the earliest layout",
      [seg(1000, 2000, "Split"), seg(3000, 4000, "Four")],
      [{ start: 1500, end: 3500 }],
      [[1000, 4000, "Split"]],
    ],
    ["ranges are merged first and empty ones dropped", [seg(0, 100)], [{ start: 600, end: 800 }, { start: 500, end: 650 }, { start: 9, end: 9 }], [[0, 100, "Fill"], [500, 800, "Fit"]]],
  ])("add: %s", (_name, segments, add, expected) => {
    expect(ranges(addSegments(deepFreeze(doc(segments)), add))).toEqual(expected);
  });

  it("words cut out and brought back give the segment, its windows and its follow back as they were", () => {
    const windows = [{ frame: { x: 0, y: 0, w: 1, h: 1 }, src: { cx: 0.3, cy: 0.5, zoom: 2, aspect: null }, keys: [{ t: 0, view: { cx: 0.3, cy: 0.5, zoom: 2, aspect: null }, ease: "linear" as const }], follows: 1 }];
    const whole = deepFreeze(doc([{ start_ms: 0, end_ms: 9000, layout: "Custom", windows }]));
    const cut = removeRanges(whole, [{ start: 3000, end: 4000 }])!;
    const back = addSegments(cut, [{ start: 3000, end: 4000 }]);
    expect(back.segments).toEqual(whole.segments);
    expect(back.segments[0]!.windows).toBe(windows);
  });

  it.each([
    ["cuts a hole", [seg(0, 1000)], [{ start: 200, end: 300 }], [[0, 200, "Fill"], [300, 1000, "Fill"]]],
    ["leaves untouched segments", [seg(0, 100), seg(200, 300)], [{ start: 100, end: 200 }], [[0, 100, "Fill"], [200, 300, "Fill"]]],
    ["refuses to remove everything", [seg(0, 100)], [{ start: 0, end: 100 }], undefined],
  ])("remove: %s", (_name, segments, cut, expected) => {
    expect(ranges(removeRanges(deepFreeze(doc(segments)), cut))).toEqual(expected);
  });

  it("splits only 10 ms or more from both ends, keeping the layout", () => {
    const d = deepFreeze(doc([seg(1000, 2000, "Split")]));
    const spans = spansOf(d.segments, false, [], 0);
    expect(splitTarget(d, spans[0], 1009)).toBe(-1);
    expect(splitTarget(d, spans[0], 1991)).toBe(-1);
    expect(splitTarget(d, spans[0], 1010)).toBe(0);
    expect(ranges(splitSegment(d, 0, 1500))).toEqual([
      [1000, 1500, "Split"],
      [1500, 2000, "Split"],
    ]);
    expect(splitSourceTime(1500.4, 1420)).toBe(1420);
    expect(splitSourceTime(1500.4, 1200)).toBe(1500);
  });

  it("deletes a span's raw range only when another span remains", () => {
    const d = deepFreeze(doc([seg(0, 1000), seg(2000, 3000)]));
    const spans = spansOf(d.segments, false, [], 0);
    expect(ranges(deleteSpan(d, spans, 0))).toEqual([[2000, 3000, "Fill"]]);
    const one = deepFreeze(doc([seg(0, 1000)]));
    expect(deleteSpan(one, spansOf(one.segments, false, [], 0), 0)).toBeNull();
  });

  it("frame steps skip removed parts and repeat further", () => {
    const spans = spansOf([seg(0, 1000), seg(3000, 4000)], false, [], 0);
    const at = (direction: 1 | -1, anchor: number, playhead: number, boost = 0) => stepFrameTarget({ direction, anchor, interval: 40, boost, playhead, spans });
    expect(at(1, 500, 500)).toBe(560);
    expect(at(1, 500, 500, 1)).toBe(600);
    expect(at(-1, 500, 500)).toBe(480);
    // Back from the second span's first frame: the removed part maps forward, so it lands before the cut.
    expect(at(-1, 3000, 1000)).toBe(980);
    // Forward into a removed part lands on the next span's start.
    expect(at(1, 990, 990)).toBe(1000);
    expect(stepFrameTarget({ direction: 1, anchor: 500, interval: 40, boost: 0, playhead: 500, spans, range: { start: 0, end: 520 } })).toBe(520);
  });

  it("writes clip lengths as m:ss or h:mm:ss", () => {
    expect([clockText(0), clockText(61_500), clockText(3_723_000)]).toEqual(["0:00", "1:01", "1:02:03"]);
  });

  it("writes a chosen length with tenths under ten seconds, where whole seconds would read 0:00", () => {
    expect([lengthText(900), lengthText(9_990), lengthText(10_000), lengthText(61_500)]).toEqual(["0:00.9", "0:09.9", "0:10", "1:01"]);
  });
});

describe("timeline", () => {
  it.each([
    // stored, fit, expected
    [0, 4, 4],
    [50, 4, 50],
    [1000, 4, 200],
    [2, 4, 4],
    // A short clip in a wide window: fit above the maximum wins.
    [0, 800, 800],
    [100, 800, 800],
    [5000, 800, 800],
  ])("stored %d with fit %d gives %d", (stored, fit, expected) => expect(effectiveZoom(stored, fit)).toBe(expected));

  it("zooms around an anchor keeping its time still", () => {
    const r = zoomAround(10, 2, 1, 500, 200, 600_000, 1000);
    // 70 s was under the anchor (px 200 of the view), and stays there.
    expect(((r.scroll + 200) / r.zoom) * 1000).toBeCloseTo(70_000);
    expect(r.zoom).toBe(20);
    expect(fitZoom(1000, 7_200_000)).toBeCloseTo(0.1389, 3);
  });

  it("picks the major step at least 80 px wide and minor ticks when 12 px apart", () => {
    const ticks = rulerTicks(100, 0, 400, 10_000);
    expect(ticks.filter((t) => t.major).map((t) => t.ms)).toEqual([0, 1000, 2000, 3000, 4000, 5000]);
    expect(ticks.some((t) => t.ms === 200 && !t.major)).toBe(true);
    // 0.1 px/s on a 2-hour clip: 900 s majors and no minors (36 px... 180 s is 18 px).
    const wide = rulerTicks(0.1, 0, 720, 7_200_000);
    expect(wide.find((t) => t.major && t.ms > 0)?.ms).toBe(900_000);
    expect(wide.length).toBeLessThan(100);
  });

  it("snaps a move by its nearer edge and trims within the minimum", () => {
    const c = [0, 1000, 5000];
    expect(snapMove(1040, 2000, c, 60, 5000)).toBe(1000);
    expect(snapMove(2970, 2000, c, 60, 5000)).toBe(3000);
    // Both edges are near a candidate: the nearer one (the end) wins.
    expect(snapMove(1030, 3950, c, 60, 5000)).toBe(1050);
    expect(snapMove(-300, 1000, [], 60, 5000)).toBe(0);
    expect(snapTrimStart(980, 1050, c, 60, 100)).toBe(950);
    expect(snapTrimEnd(4000, 4950, c, 60, 200, 5000)).toBe(5000);
    expect(snapTrimEnd(4000, 4050, c, 60, 200, 5000)).toBe(4200);
  });

  it("asks stills in power-of-two intervals, grouped into runs of missing ones", () => {
    expect(filmstripInterval(99.5, 800)).toBe(1000);
    expect(filmstripInterval(99.5, 0.14)).toBe(1024_000);
    expect(filmstripInterval(100, 30)).toBe(4000);
    const reqs = filmstripRequests([3, 4, 5, 9, 10, 4, 200], 2000, (i) => i === 9);
    expect(reqs.map((r) => [r.startMs, r.endMs])).toEqual([
      [6000, 10_000],
      [20_000, 20_000],
      [400_000, 400_000],
    ]);
    expect(filmstripRequests(Array.from({ length: 250 }, (_, i) => i), 1000, () => false).map((r) => r.indices.length)).toEqual([120, 120, 10]);
  });

  it.each([
    // wanted, needed, window height, height
    [140, 140, 900, 140],
    [300, 140, 900, 300],
    [600, 140, 900, 400],
    [300, 140, 500, 210],
    [100, 230, 900, 230],
    // On a small window the lanes take at most 30 % of it and scroll, so the preview keeps the rest;
    // the ruler, segments, filmstrip and waveform always show whole.
    [140, 264, 600, 180],
    [300, 264, 600, 260],
    [300, 230, 300, 140],
  ])("track area: wanted %d, needed %d, window %d gives %d", (wanted, needed, win, expected) => expect(tracksHeight(wanted, needed, win)).toBe(expected));

  it("takes each span's visible stills from its own source range", () => {
    const spans = spansOf([seg(0, 10_000), seg(60_000, 70_000)], false, [], 0);
    const thumbs = visibleThumbs(spans, 2000, 10, 0, 100);
    expect(thumbs.filter((t) => t.span === 0).map((t) => t.index)).toEqual([0, 1, 2, 3, 4]);
    // Only half a viewport beyond the right edge: up to timeline 15 s, source 65 s.
    expect(thumbs.filter((t) => t.span === 1).map((t) => t.index)).toEqual([30, 31, 32]);
  });
});
