import { createRoot, createSignal } from "solid-js";
import { afterEach, describe, expect, it, vi } from "vitest";
import { type Broll, type EditorDoc, type EditorWindow, type MusicItem, type VolumePoint } from "../document";
import { spansOf } from "../spans";
import { createEditor, type Editor } from "../state";
import { addPoint, FLOOR_DB, levelAt, levelFromY, levelY, movePoint, MUTED_DB, nudgePoint, rulerStepMs, signedLevel, type NudgeKey } from "./envelope";
import { DEFAULT_GAIN_DB, gainOf, GAIN_QUIET_MS, needsCorrection, songPosition, watchGains } from "./mix";
import { rowLevelAt, soundRows } from "./rows";
import { activeRange, audibleBrollTracks, audibleMusicAt, measuredAssets, soundOps, withMusicUpdated, withVolumesReset } from "./sources";
import { blankDoc } from "../../test/editorDoc";

const view = { cx: 0.5, cy: 0.5, zoom: 1, aspect: null };

const doc = blankDoc;

const song = (id: number, start: number, end: number, volume?: VolumePoint[]): MusicItem => ({
  id,
  start,
  end,
  assetId: `song-${id}`,
  path: `/songs/${id}.mp3`,
  name: `Song ${id}`,
  ...(volume ? { volume } : {}),
});

function brollWindow(over: Partial<Broll>): EditorWindow {
  const broll: Broll = {
    assetId: "city",
    path: "/b/city.mp4",
    name: "City",
    media: "footage",
    dims: { w: 320, h: 240 },
    start: 0,
    end: 1000,
    view,
    keys: null,
    muted: false,
    volume: [],
    ...over,
  };
  return { frame: { x: 0, y: 0, w: 1, h: 1 }, src: view, keys: null, follows: null, broll };
}

describe("envelope levels", () => {
  const env = [
    { t: 1000, db: -6 },
    { t: 3000, db: -18 },
    { t: 3000, db: 0 },
    { t: 5000, db: -60 },
  ];
  it.each([
    { t: 0, db: -6, what: "before the first point its level holds" },
    { t: 1000, db: -6, what: "at a point" },
    { t: 2000, db: -12, what: "halfway between two points" },
    { t: 2500, db: -15, what: "three quarters of the way" },
    { t: 3000, db: -18, what: "two points at one time: the first meets the line from the left" },
    { t: 4000, db: -30, what: "after a step, from the later of the two" },
    { t: 9000, db: -60, what: "after the last point its level holds" },
  ])("$what", ({ t, db }) => expect(levelAt(env, t)).toBeCloseTo(db, 9));

  it("is 0 dB throughout without points", () => expect(levelAt([], 1234)).toBe(0));
});

describe("the lane's scale", () => {
  // An 80-px lane: 6 px above the maximum, a 10-px muted band at the bottom, -36 dB just above it.
  it.each([
    { y: 79, max: 6, db: MUTED_DB, what: "the muted band" },
    { y: 70, max: 6, db: MUTED_DB, what: "the band's top edge" },
    { y: 6, max: 6, db: 6, what: "the top is the maximum" },
    { y: 0, max: 6, db: 6, what: "above the top stays at the maximum" },
    { y: 69.9, max: 0, db: -35.9, what: "just above the band" },
    { y: levelY(-12.04, 6), max: 6, db: -12, what: "levels round to a tenth" },
  ])("$what", ({ y, max, db }) => expect(levelFromY(y, max)).toBeCloseTo(db, 9));

  it("a point dragged to within 0.75 dB of 0 lands exactly on 0, and 0.8 dB away does not", () => {
    const yOf = (db: number) => levelY(db, 6);
    expect(levelFromY(yOf(0.74), 6)).toBe(0);
    expect(levelFromY(yOf(-0.74), 6)).toBe(0);
    expect(levelFromY(yOf(-0.8), 6)).toBeCloseTo(-0.8, 9);
  });

  it("draws levels below the floor at the floor, and muted in the band", () => {
    expect(levelY(-45, 0)).toBe(levelY(FLOOR_DB, 0));
    expect(levelY(MUTED_DB, 0)).toBeGreaterThan(70);
    expect(levelY(0, 0)).toBe(6);
  });
});

describe("editing points", () => {
  const pts = [
    { t: 100, db: 0 },
    { t: 400, db: -12 },
    { t: 900, db: FLOOR_DB },
  ];

  it.each<{ key: NudgeKey; shift: boolean; index: number; expected: VolumePoint; what: string }>([
    { key: "ArrowRight", shift: false, index: 0, expected: { t: 150, db: 0 }, what: "right by 50 ms" },
    { key: "ArrowLeft", shift: true, index: 1, expected: { t: 101, db: -12 }, what: "left by 500 ms stops 1 ms after its neighbour" },
    { key: "ArrowRight", shift: true, index: 1, expected: { t: 899, db: -12 }, what: "right by 500 ms stops 1 ms before its neighbour" },
    { key: "ArrowLeft", shift: true, index: 0, expected: { t: 0, db: 0 }, what: "the first point stops at 0" },
    { key: "ArrowRight", shift: true, index: 2, expected: { t: 1000, db: FLOOR_DB }, what: "the last point stops at the envelope's length" },
    { key: "ArrowUp", shift: false, index: 1, expected: { t: 400, db: -11.5 }, what: "up by 0.5 dB" },
    { key: "ArrowDown", shift: true, index: 1, expected: { t: 400, db: -15 }, what: "down by 3 dB" },
    { key: "ArrowUp", shift: true, index: 0, expected: { t: 100, db: 0 }, what: "up stops at the maximum" },
    { key: "ArrowDown", shift: false, index: 2, expected: { t: 900, db: MUTED_DB }, what: "down from the floor mutes" },
  ])("$what", ({ key, shift, index, expected }) => {
    const next = nudgePoint(pts, index, key, shift, 1000, 0);
    expect(next[index]).toEqual(expected);
    expect(next.filter((_, i) => i !== index)).toEqual(pts.filter((_, i) => i !== index));
  });

  it("up from muted goes back to the floor", () => {
    const muted = [{ t: 0, db: MUTED_DB }];
    expect(nudgePoint(muted, 0, "ArrowUp", false, 100, 6)[0]!.db).toBe(FLOOR_DB);
    expect(nudgePoint(muted, 0, "ArrowUp", true, 100, 6)[0]!.db).toBe(FLOOR_DB);
  });

  it("repeated quarter steps leave no binary fractions behind", () => {
    let p: VolumePoint[] = [{ t: 0, db: -0.1 }];
    for (let i = 0; i < 7; i++) p = nudgePoint(p, 0, "ArrowDown", false, 10, 6);
    expect(p[0]!.db).toBe(-3.6);
  });

  it("a dragged point moving past its neighbour stops 1 ms before it, its level within the range", () => {
    expect(movePoint(pts, 0, 700, 12, 1000, 6)[0]).toEqual({ t: 399, db: 6 });
    expect(movePoint(pts, 2, -50, -80, 1000, 6)[2]).toEqual({ t: 401, db: MUTED_DB });
  });

  it.each([
    { t: 250.4, db: -3, expected: [{ t: 100, db: 0 }, { t: 250, db: -3 }, { t: 400, db: -12 }, { t: 900, db: FLOOR_DB }], index: 1, what: "a new point in order, at a whole millisecond" },
    { t: 400.3, db: -3, expected: [{ t: 100, db: 0 }, { t: 400, db: -3 }, { t: 900, db: FLOOR_DB }], index: 1, what: "within half a millisecond of a point: its level changes" },
    { t: 5000, db: 2, expected: [...pts, { t: 1000, db: 2 }], index: 3, what: "past the end: at the envelope's length" },
    { t: -20, db: 2, expected: [{ t: 0, db: 2 }, ...pts], index: 0, what: "before the start: at 0" },
  ])("adding $what", ({ t, db, expected, index }) => {
    const placed = addPoint(pts, t, db, 1000);
    expect(placed.points).toEqual(expected);
    expect(placed.index).toBe(index);
  });

  it.each([
    { db: 3, text: "+3.0" },
    { db: -6.25, text: "-6.3" },
    { db: 0.04, text: "0.0" },
    { db: -0.04, text: "0.0" },
    { db: -0.05, text: "-0.1" },
  ])("shows $db dB as $text", ({ db, text }) => expect(signedLevel(db)).toBe(text));

  it.each([
    { ms: 4000, step: 500 },
    { ms: 5001, step: 1000 },
    { ms: 60_000, step: 10_000 },
    { ms: 3_000_001, step: 600_000 },
  ])("a ruler over $ms ms ticks every $step ms", ({ ms, step }) => expect(rulerStepMs(ms)).toBe(step));
});

describe("the song in the preview", () => {
  it.each([
    { playhead: 2500, start: 1000, secs: 10, at: 1.5, what: "from the song's beginning at the item's start" },
    { playhead: 25_000, start: 1000, secs: 10, at: 4, what: "a song shorter than its item loops" },
    { playhead: 1000, start: 1000, secs: Number.NaN, at: null, what: "a length not yet known gives no position" },
    { playhead: 1000, start: 1000, secs: Number.POSITIVE_INFINITY, at: null, what: "a stream without a length gives no position" },
    { playhead: 1000, start: 1000, secs: 0, at: null, what: "an empty song gives no position" },
  ])("$what", ({ playhead, start, secs, at }) => {
    const got = songPosition(playhead, start, secs);
    if (at === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(at, 9);
  });

  it.each([
    { current: 9.8, target: 0.1, last: null, now: 0, correct: false, what: "0.3 s apart around the loop is on time" },
    { current: 3, target: 3.6, last: null, now: 0, correct: true, what: "0.6 s behind is put back" },
    { current: 3, target: 3.6, last: 1000, now: 1500, correct: false, what: "not within 600 ms of the last correction" },
    { current: 3, target: 3.6, last: 1000, now: 1600, correct: true, what: "600 ms after the last correction" },
  ])("$what", ({ current, target, last, now, correct }) => expect(needsCorrection(current, target, 10, now, last)).toBe(correct));

  it("the audible item is the last one holding the playhead, ends included", () => {
    const musics = [song(1, 0, 4000), song(2, 1000, 2000)];
    expect([0, 1000, 1500, 2000, 2001, 4000, 4001].map((t) => audibleMusicAt(musics, t))).toEqual([0, 1, 1, 1, 0, 0, -1]);
  });
});

describe("sounds of the clip", () => {
  const segments = [
    { start_ms: 0, end_ms: 2000, layout: "Custom" as const, windows: [brollWindow({ start: 1500, end: 3000 }), brollWindow({ assetId: "muted", muted: true })] },
    { start_ms: 5000, end_ms: 6000, layout: "Custom" as const, windows: [brollWindow({ assetId: "still", media: "image", start: 5000, end: 6000 }), brollWindow({ start: 1500, end: 5500 })] },
  ];
  const d = doc({ segments, musics: [song(1, 0, 3000), song(2, 0, 3000)] });
  const spans = spansOf(d.segments, false, [], 0);

  it("hears footage fills that play, cut to each span's source range; muted footage and images are not heard", () => {
    expect(audibleBrollTracks(d, spans).map(({ broll, ...rest }) => ({ asset: broll.assetId, ...rest }))).toEqual([
      { asset: "city", segment: 0, window: 0, offStart: 0, offEnd: 500, tlStart: 1500, tlEnd: 2000 },
      { asset: "city", segment: 1, window: 1, offStart: 3500, offEnd: 4000, tlStart: 2000, tlEnd: 2500 },
    ]);
    expect(measuredAssets(d, spans)).toEqual(["song-1", "song-2", "city"]);
  });

  it("muting the footage takes it out of the rows and of the measured assets", () => {
    const muted = doc({ segments: segments.map((s) => ({ ...s, windows: s.windows.map((w) => ({ ...w, broll: { ...w.broll!, muted: true } })) })) });
    const mutedSpans = spansOf(muted.segments, false, [], 0);
    expect(measuredAssets(muted, mutedSpans)).toEqual([]);
    expect(soundRows(muted, mutedSpans, 3000).map((r) => r.kind)).toEqual(["voice"]);
  });

  it("a song partly past the clip's end shows only its heard part; its level reads from its own start", () => {
    const late = doc({ musics: [song(1, 3000, 6000, [{ t: 0, db: -6 }, { t: 2000, db: 0 }])] });
    const [, row] = soundRows(late, spansOf(late.segments, false, [], 0), 4000);
    expect(row).toMatchObject({ kind: "music", viewStart: 0, viewEnd: 1000, tlStart: 3000, tlEnd: 4000, length: 3000, key: "music:0:volume" });
    expect(rowLevelAt(row!, 3500)).toBeCloseTo(-4.5, 9);
    expect(rowLevelAt(row!, 2999)).toBeNull();
  });

  it("reset all with only a music envelope empties it and leaves the rest as it was", () => {
    const before = doc({ musics: [song(1, 0, 1000, [{ t: 0, db: -6 }]), song(2, 0, 1000)] });
    const after = withVolumesReset(before);
    expect(after.musics[0]!.volume).toEqual([]);
    expect(after.musics[1]).toBe(before.musics[1]);
    expect(after.segments).toBe(before.segments);
    expect(after.voiceVolume).toBe(before.voiceVolume);
    expect(withVolumesReset(after)).toBe(after);
  });

  it("refuses a music item whose end would not be after its start", () => {
    const d1 = doc({ musics: [song(1, 1000, 2000)] });
    expect(withMusicUpdated(d1, 0, { end: 1000 })).toBeNull();
    expect(withMusicUpdated(d1, 0, { start: 2500 })).toBeNull();
    expect(withMusicUpdated(d1, 0, { end: 1500 })!.musics[0]).toMatchObject({ start: 1000, end: 1500 });
  });

  it("new items cover the selected segment, else the one under the playhead", () => {
    const two = spansOf([{ start_ms: 0, end_ms: 1000, layout: "Fill", windows: null }, { start_ms: 3000, end_ms: 5000, layout: "Fill", windows: null }], false, [], 0);
    expect(activeRange(two, null, 1500)).toEqual({ start: 1000, end: 3000 });
    expect(activeRange(two, 0, 1500)).toEqual({ start: 0, end: 1000 });
  });
});

describe("sound operations of an open editor", () => {
  let clock = 0;
  const open = (d: EditorDoc) => createEditor({ doc: d, silences: [], snapWindowMs: 0, fps: 25, now: () => clock });
  const tune = { id: "tune", name: "Tune", path: "/songs/tune.mp3" };

  it("adds a song over the active segment and selects it; with it selected a card swaps the song", () =>
    createRoot((dispose) => {
      const ed = open(doc({ segments: [{ start_ms: 0, end_ms: 2000, layout: "Fill", windows: null }, { start_ms: 4000, end_ms: 7000, layout: "Fill", windows: null }] }));
      const ops = soundOps(ed);
      ed.seek(2500);
      expect(ops.addMusic(tune)).toBe(true);
      expect(ed.doc().musics).toEqual([{ id: 1, start: 2000, end: 5000, assetId: "tune", path: "/songs/tune.mp3", name: "Tune" }]);
      expect(ed.selection()).toEqual({ kind: "music", index: 0 });
      ops.addMusicForSegment({ id: "b", name: "B", path: "/b.mp3" }, 0);
      expect(ed.doc().musics.map((m) => [m.id, m.start, m.end])).toEqual([
        [1, 2000, 5000],
        [2, 0, 2000],
      ]);
      dispose();
    }));

  it("ten quick nudges of one point undo as one step; a reset all is one step of its own", () =>
    createRoot((dispose) => {
      clock = 0;
      const ed = open(doc({ musics: [song(1, 0, 4000, [{ t: 500, db: -6 }])], voiceVolume: [{ t: 0, db: -3 }] }));
      const ops = soundOps(ed);
      for (let i = 0; i < 10; i++) {
        clock += 80;
        ops.setVoiceVolume(nudgePoint(ed.doc().voiceVolume, 0, "ArrowDown", false, 4000, 0));
      }
      expect(ed.doc().voiceVolume).toEqual([{ t: 0, db: -8 }]);
      ops.resetAllVolume();
      expect(ed.doc().voiceVolume).toEqual([]);
      expect(ed.doc().musics[0]!.volume).toEqual([]);
      ed.undo();
      expect(ed.doc().voiceVolume).toEqual([{ t: 0, db: -8 }]);
      expect(ed.doc().musics[0]!.volume).toEqual([{ t: 500, db: -6 }]);
      ed.undo();
      expect(ed.doc().voiceVolume).toEqual([{ t: 0, db: -3 }]);
      expect(ed.canUndo()).toBe(false);
      dispose();
    }));
});

describe("automatic gains", () => {
  afterEach(() => vi.useRealTimers());

  it("asks once per asset after 300 ms of quiet, drops replies of an older batch and keeps the default on failure", async () => {
    vi.useFakeTimers();
    const replies: { args: Record<string, unknown>; resolve: (v: number) => void; reject: (e: unknown) => void }[] = [];
    const send = ((_: string, args: Record<string, unknown>) =>
      new Promise((resolve, reject) => replies.push({ args, resolve: resolve as (v: number) => void, reject }))) as never;
    await createRoot(async (dispose) => {
      const [d, setD] = createSignal(doc({ musics: [song(1, 0, 1000), song(2, 0, 1000), song(1, 2000, 3000)] }));
      const ed = { doc: d, spans: () => spansOf(d().segments, false, [], 0) } as unknown as Editor;
      watchGains(ed, "video-1", send);
      await vi.advanceTimersByTimeAsync(GAIN_QUIET_MS - 1);
      expect(replies).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(replies.map((r) => r.args)).toEqual([
        { videoId: "video-1", assetId: "song-1", ranges: [{ start_ms: 1000, end_ms: 5000 }] },
        { videoId: "video-1", assetId: "song-2", ranges: [{ start_ms: 1000, end_ms: 5000 }] },
      ]);
      // The kept ranges change before the replies come: the first batch is void.
      setD({ ...d(), segments: [{ start_ms: 1000, end_ms: 4000.4, layout: "Fill", windows: null }] });
      await vi.advanceTimersByTimeAsync(GAIN_QUIET_MS);
      expect(replies.slice(2).map((r) => r.args.ranges)).toEqual([[{ start_ms: 1000, end_ms: 4000 }], [{ start_ms: 1000, end_ms: 4000 }]]);
      replies[0]!.resolve(-12);
      replies[3]!.reject(new Error("no peaks"));
      replies[2]!.resolve(-20);
      await vi.advanceTimersByTimeAsync(0);
      expect(gainOf(ed, "song-1")).toBe(-20);
      expect(gainOf(ed, "song-2")).toBe(DEFAULT_GAIN_DB);
      dispose();
    });
  });
});
