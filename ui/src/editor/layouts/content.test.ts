import { describe, expect, it } from "vitest";
import type { Broll, Keyframe, View } from "../document";
import {
  applyView,
  boxAt,
  cutFill,
  cutKeys,
  deleteGroups,
  dragFill,
  edgeScrollStep,
  editTime,
  groupsInBand,
  groupsOf,
  laneStepSeconds,
  laneTickLabel,
  moveFill,
  moveGroups,
  setEase,
  toDynamic,
  toStatic,
  trimFill,
  type FaceTrack,
} from "./content";

const v = (cx: number): View => ({ cx, cy: 0.5, zoom: 1, aspect: null });
const k = (t: number, cx: number, ease: Keyframe["ease"] = "none"): Keyframe => ({ t, view: v(cx), ease });
const times = (keys: Keyframe[] | null) => keys?.map((x) => x.t) ?? null;

describe("cutting keys to a segment", () => {
  it("adds a start key with the view there and an end key with the later key's ease", () => {
    const keys = [k(0, 0.2), k(1000, 0.4, "linear"), k(4000, 0.8, "ease-in")];
    const cut = cutKeys(v(0.5), keys, { start: 500, end: 2000 })!;
    expect(cut.map((x) => [x.t, Math.round(x.view.cx * 1000) / 1000, x.ease])).toEqual([
      [500, 0.3, "none"],
      [1000, 0.4, "linear"],
      // At 2000 a third of the way to 0.8 with ease-in: 0.4 + 0.4 / 9.
      [2000, 0.444, "ease-in"],
    ]);
  });

  it("keeps keys inside untouched and leaves a static window static", () => {
    const keys = [k(600, 0.2), k(900, 0.3)];
    expect(cutKeys(v(0.5), keys, { start: 500, end: 1000 })).toEqual(keys);
    expect(cutKeys(v(0.5), null, { start: 0, end: 1 })).toBeNull();
  });

  it("drops a fill that covers less than 200 ms of the segment and cuts its keys to what remains", () => {
    const fill: Broll = { assetId: "a", path: "/b.mp4", name: "b", media: "footage", dims: { w: 640, h: 360 }, start: 0, end: 5000, view: v(0.5), keys: [k(0, 0.1), k(5000, 0.9, "linear")], muted: true, volume: [] };
    expect(cutFill(fill, { start: 4850, end: 9000 })).toBeNull();
    const cut = cutFill(fill, { start: 1000, end: 9000 })!;
    expect([cut.start, cut.end]).toEqual([1000, 5000]);
    expect(times(cut.keys)).toEqual([1000, 5000]);
    expect(cut.keys![0]!.view.cx).toBeCloseTo(0.26, 9);
  });
});

describe("editing a view", () => {
  const range = { start: 1000, end: 5000 };
  it("adds exactly one key with no ease where a dynamic window had none", () => {
    const target = { src: v(0.5), keys: [k(1000, 0.2), k(3000, 0.6, "linear")] };
    const next = applyView(target, v(0.9), 2000, [], 2000);
    expect(next.keys!.map((x) => [x.t, x.view.cx, x.ease])).toEqual([[1000, 0.2, "none"], [2000, 0.9, "none"], [3000, 0.6, "linear"]]);
    // The key already there takes the view.
    expect(applyView(next, v(0.1), 2000, [], 2000).keys).toHaveLength(3);
  });

  it("puts the view in the selected group nearest to the playhead; a static window just takes it", () => {
    const target = { src: v(0.5), keys: [k(1000, 0.2), k(1001, 0.25), k(3000, 0.6)] };
    const groups = groupsOf(target.keys);
    expect(groups.map((g) => [g.from, g.to, g.t])).toEqual([[0, 1, 1001], [2, 2, 3000]]);
    const next = applyView(target, v(0.9), 2500, groups, 2600);
    expect(next.keys!.map((x) => x.view.cx)).toEqual([0.2, 0.25, 0.9]);
    expect(applyView({ src: v(0.5), keys: null }, v(0.7), 0, [], 0)).toEqual({ src: v(0.7), keys: null });
  });

  it("lands on the shown frame when near, whole and inside the range", () => {
    expect(editTime(2000.7, 1950.4, range)).toBe(1950);
    expect(editTime(2000.7, 1700, range)).toBe(2000);
    expect(editTime(9000, null, range)).toBe(5000);
  });

  it("turns static into one key at the start, and dynamic into the view at the playhead", () => {
    expect(toDynamic({ src: v(0.3), keys: null }, 1000)).toEqual({ src: v(0.3), keys: [{ t: 1000, view: v(0.3), ease: "none" }] });
    const still = toStatic({ src: v(0.5), keys: [k(1000, 0.2), k(3000, 0.6, "linear")] }, 2000);
    expect(still.keys).toBeNull();
    expect(still.src.cx).toBeCloseTo(0.4, 9);
  });
});

describe("keyframe groups on the lane", () => {
  const keys = [k(1000, 0.1), k(2000, 0.2), k(3000, 0.3)];
  const range = { start: 500, end: 4000 };
  it.each<[string, number[], number, number[]]>([
    ["stops 3 ms before an unselected neighbour", [1], 5000, [1000, 2997, 3000]],
    ["stops 3 ms after the previous one", [1], -5000, [1000, 1003, 3000]],
    ["moves selected groups together up to the segment's edge", [1, 2], 5000, [1000, 3000, 4000]],
    ["rounds to whole milliseconds", [0], 10.6, [1011, 2000, 3000]],
  ])("%s", (_name, selected, delta, want) => {
    expect(times(moveGroups(keys, new Set(selected), delta, range))).toEqual(want);
  });

  it("sets an ease on every key after the first group up to the second, and deletes selected groups", () => {
    expect(setEase(keys, 1000, 3000, "ease-out").map((x) => x.ease)).toEqual(["none", "ease-out", "ease-out"]);
    expect(times(deleteGroups({ src: v(0.5), keys }, new Set([0, 2])).keys)).toEqual([2000]);
  });
});

describe("the B-roll bar", () => {
  const fill: Broll = { assetId: "a", path: "/b.mp4", name: "b", media: "footage", dims: { w: 640, h: 360 }, start: 2000, end: 4000, view: v(0.5), keys: [k(2500, 0.3)], muted: true, volume: [] };
  const range = { start: 1000, end: 8000 };
  it("moving by a second moves its keys by a second, never past the segment", () => {
    const moved = moveFill(fill, 1000, range);
    expect([moved.start, moved.end, moved.keys![0]!.t]).toEqual([3000, 5000, 3500]);
    const far = moveFill(fill, 99_000, range);
    expect([far.start, far.end, far.keys![0]!.t]).toEqual([6000, 8000, 6500]);
  });

  it("trims down to 200 ms and no further, inside the segment", () => {
    expect(trimFill(fill, "end", 2050, range).end).toBe(2200);
    expect(trimFill(fill, "start", 3950, range).start).toBe(3800);
    expect(trimFill(fill, "start", 0, range).start).toBe(1000);
  });

  // 60 ms of snapping reach (6 px at 100 px/s).
  it.each([
    // part, drag (ms), start, end
    ["move", -950, 1000, 3000], // the start comes within reach of the segment's start and snaps to it
    ["move", -900, 1100, 3100], // out of reach: the move is as dragged
    ["move", 3950, 6000, 8000], // the end snaps to the segment's end
    ["move", 9000, 6000, 8000], // never past the segment
    ["start", -960, 1000, 4000],
    ["start", -900, 1100, 4000],
    ["start", 5000, 3800, 4000], // not under 200 ms
    ["end", 3960, 2000, 8000],
    ["end", -5000, 2000, 2200],
  ] as const)("dragging the bar (%s by %d ms) gives %d..%d", (part, delta, start, end) => {
    const dragged = dragFill(fill, part, delta, range, 60);
    expect([dragged.start, dragged.end]).toEqual([start, end]);
    // Keys ride along with a move only.
    expect(dragged.keys![0]!.t).toBe(part === "move" ? 2500 + (start - 2000) : 2500);
  });
});

describe("the keyframe lane", () => {
  it.each([
    // zoom (px/s), major step (s): the first at least 56 px wide
    [1000, 0.1],
    [200, 0.5],
    [56, 1],
    [20, 5],
    [1.5, 60],
    [0.1, 60],
  ])("at %d px/s the ruler steps by %d s", (zoom, step) => expect(laneStepSeconds(zoom)).toBe(step));

  it("labels ticks with tenths while the step is under a second", () => {
    expect(laneTickLabel(1500, 0.5)).toBe("0:01.5");
    expect(laneTickLabel(61_200, 0.2)).toBe("1:01.2");
    expect(laneTickLabel(2000, 1)).toBe("0:02");
  });

  it("selects the groups within 3 px of a band, whichever way it was drawn", () => {
    const xs = [10, 50, 53.5, 90, 120];
    expect(groupsInBand(xs, 47, 87)).toEqual([1, 2, 3]);
    expect(groupsInBand(xs, 87, 47)).toEqual([1, 2, 3]);
    expect(groupsInBand(xs, 95, 110)).toEqual([]);
  });

  it("scrolls a drag held near an edge, faster the nearer, not in the middle", () => {
    expect(edgeScrollStep(300, 100, 500)).toBe(0);
    expect(edgeScrollStep(100, 100, 500)).toBe(-16);
    expect(edgeScrollStep(40, 100, 500)).toBe(-16);
    expect(edgeScrollStep(118, 100, 500)).toBeLessThan(0);
    expect(edgeScrollStep(118, 100, 500)).toBeGreaterThan(-16);
    expect(edgeScrollStep(499, 100, 500)).toBeGreaterThan(edgeScrollStep(490, 100, 500));
    expect(edgeScrollStep(490, 100, 500)).toBeGreaterThan(0);
  });
});

describe("face boxes", () => {
  const box = (x: number) => ({ x, y: 0.2, w: 0.1, h: 0.2 });
  const track: FaceTrack = { person_id: 1, points: [{ ts_ms: 1000, bbox: box(0.1) }, { ts_ms: 1200, bbox: box(0.3) }, { ts_ms: 1400, bbox: box(0.5) }, { ts_ms: 2000, bbox: box(0.9) }], cuts: [1300] };
  it.each<[number, number | null]>([
    [600, null],
    [800, 0.1],
    [1100, 0.2],
    [1250, 0.3],
    [1300, 0.5],
    [1700, null],
    [2250, 0.9],
    [2400, null],
  ])("at %i ms", (t, x) => {
    const got = boxAt(track, t);
    if (x === null) expect(got).toBeNull();
    else expect(got!.x).toBeCloseTo(x, 9);
  });
});
