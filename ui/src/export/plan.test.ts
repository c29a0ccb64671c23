import { describe, expect, it } from "vitest";
import { type EditorDoc, type EditorSegment, type EditorWindow } from "../editor/document";
import { spansOf } from "../editor/spans";
import { frameSize, presetWindows } from "./layouts";
import { buildRenderPlan, rebase, type CaptionPage, type PlanInputs } from "./plan";
import { blankDoc } from "../test/editorDoc";

const style = { font: "Inter", weight: 700, color: "#ffffff" };

const doc = blankDoc;

function plan(d: EditorDoc, over: Partial<PlanInputs> = {}) {
  const frame = frameSize(d.ratio, { w: 1280, h: 720 });
  return buildRenderPlan(d, {
    spans: spansOf(d.segments, d.snapCuts, [], 0),
    presetWindows: (layout) => presetWindows(layout, frame, { w: 1280, h: 720 }),
    captionPages: [],
    censoredSpans: [],
    ...over,
  });
}

const music = (id: number, start: number, end: number, volume?: { t: number; db: number }[]) => ({
  id,
  start,
  end,
  assetId: `song-${id}`,
  path: `/songs/${id}.mp3`,
  name: `Song ${id}`,
  ...(volume ? { volume } : {}),
});

describe("render plan tracks", () => {
  // Golden plans of the overlapping and edge cases: the tracks on a 4-second clip.
  it.each([
    {
      what: "overlapping music: the earlier song until the later starts, the later counts from its own start",
      over: { musics: [music(1, 0, 3000), music(2, 1500, 4000)] },
      key: "music",
      expected: [
        { asset_id: "song-1", tl_start_ms: 0, tl_end_ms: 1500, song_offset_ms: 0, volume: [] },
        { asset_id: "song-2", tl_start_ms: 1500, tl_end_ms: 4000, song_offset_ms: 0, volume: [] },
      ],
    },
    {
      what: "an earlier song covered in its middle comes back after, with its offset",
      over: { musics: [music(1, 0, 4000), music(2, 1000, 2000)] },
      key: "music",
      expected: [
        { asset_id: "song-1", tl_start_ms: 0, tl_end_ms: 1000, song_offset_ms: 0, volume: [] },
        { asset_id: "song-2", tl_start_ms: 1000, tl_end_ms: 2000, song_offset_ms: 0, volume: [] },
        { asset_id: "song-1", tl_start_ms: 2000, tl_end_ms: 4000, song_offset_ms: 2000, volume: [] },
      ],
    },
    {
      what: "a song whose envelope stays at 0 dB has an empty volume; one with a fade keeps it re-based",
      over: { musics: [music(1, 0, 2000, [{ t: 0, db: 0 }, { t: 2000, db: 0 }]), music(2, 2000, 6000, [{ t: 0, db: -60 }, { t: 1000, db: 0 }])] },
      key: "music",
      expected: [
        { asset_id: "song-1", tl_start_ms: 0, tl_end_ms: 2000, song_offset_ms: 0, volume: [] },
        {
          asset_id: "song-2",
          tl_start_ms: 2000,
          tl_end_ms: 4000,
          song_offset_ms: 0,
          volume: [
            { t_ms: 0, db: -60 },
            { t_ms: 1000, db: 0 },
            { t_ms: 2000, db: 0 },
          ],
        },
      ],
    },
    {
      what: "an 'original' effect makes no entry and cuts the effect under it",
      over: { colorFx: [{ effect: "vivid", start: 0, end: 4000 }, { effect: "original", start: 1000, end: 2500 }] },
      key: "color_fx",
      expected: [
        { tl_start_ms: 0, tl_end_ms: 1000, effect: "vivid" },
        { tl_start_ms: 2500, tl_end_ms: 4000, effect: "vivid" },
      ],
    },
    {
      what: "neighbouring pieces of one effect join; times round and stop at the clip's end",
      over: { colorFx: [{ effect: "bw", start: 0.4, end: 1000.6 }, { effect: "bw", start: 1000.6, end: 9000 }] },
      key: "color_fx",
      expected: [{ tl_start_ms: 0, tl_end_ms: 4000, effect: "bw" }],
    },
    {
      what: "a text of blanks and a text past the end are left out; another is clipped",
      over: {
        texts: [
          { id: 1, track: 0, start: 0, end: 1000, content: "  \n ", style, x: 0.5, y: 0.5, size: 40 },
          { id: 2, track: 1, start: 4000, end: 5000, content: "late", style, x: 0.5, y: 0.5, size: 40 },
          { id: 3, track: 2, start: 3000.4, end: 6000, content: "Hi", style, x: 0.2, y: 0.3, size: 40.6 },
        ],
      },
      key: "texts",
      expected: [{ tl_start_ms: 3000, tl_end_ms: 4000, content: "Hi", style, x: 0.2, y: 0.3, size: 41 }],
    },
    {
      what: "a later watermark covers an earlier one; size and opacity round",
      over: {
        watermarks: [
          { id: 1, start: 0, end: 4000, path: "/logos/a.png", x: 0.9, y: 0.1, size: 12.4, opacity: 79.6 },
          { id: 2, start: 3000, end: 4000, path: "/logos/b.png", x: 0.1, y: 0.1, size: 10, opacity: 100 },
        ],
      },
      key: "watermarks",
      expected: [
        { path: "/logos/a.png", tl_start_ms: 0, tl_end_ms: 3000, x: 0.9, y: 0.1, size: 12, opacity: 80 },
        { path: "/logos/b.png", tl_start_ms: 3000, tl_end_ms: 4000, x: 0.1, y: 0.1, size: 10, opacity: 100 },
      ],
    },
    {
      what: "the voice envelope re-based to the whole clip",
      over: { voiceVolume: [{ t: -1000, db: -10 }, { t: 2000, db: -20 }, { t: 6000, db: -20 }] },
      key: "voice_volume",
      expected: [
        { t_ms: 0, db: -40 / 3 },
        { t_ms: 2000, db: -20 },
        { t_ms: 4000, db: -20 },
      ],
    },
  ])("$what", ({ over, key, expected }) => {
    expect(plan(doc(over as Partial<EditorDoc>))[key as "music"]).toEqual(expected);
  });
});

describe("envelope re-basing", () => {
  const env = [
    { t: 1000, db: -20 },
    { t: 3000, db: 0 },
  ];
  it.each([
    { t0: 0, t1: 500, expected: [{ t_ms: 0, db: -20 }, { t_ms: 500, db: -20 }] },
    { t0: 2000, t1: 5000, expected: [{ t_ms: 0, db: -10 }, { t_ms: 1000, db: 0 }, { t_ms: 3000, db: 0 }] },
    { t0: 2000, t1: 2000, expected: [{ t_ms: 0, db: -10 }] },
    { t0: 0, t1: 4000, expected: [{ t_ms: 0, db: -20 }, { t_ms: 1000, db: -20 }, { t_ms: 3000, db: 0 }, { t_ms: 4000, db: 0 }] },
  ])("$t0..$t1", ({ t0, t1, expected }) => expect(rebase(env, t0, t1)).toEqual(expected));
  it("an envelope flat at 0 dB, or none, gives nothing", () => {
    expect(rebase([], 0, 100)).toEqual([]);
    expect(rebase([{ t: 5, db: 0 }], 0, 100)).toEqual([]);
  });
});

describe("render plan segments", () => {
  const custom: EditorWindow = {
    frame: { x: 0, y: 0, w: 1, h: 0.5 },
    src: { cx: 1.2, cy: 0.5, zoom: 9, aspect: null },
    keys: [],
    follows: null,
    broll: {
      assetId: "b1",
      path: "/lib/b.mp4",
      name: "B",
      media: "footage",
      dims: { w: 1920, h: 1080 },
      start: 2000.4,
      end: 3000,
      view: { cx: 0.5, cy: 0.5, zoom: 1, aspect: null },
      keys: [{ t: 2100.7, view: { cx: 0.5, cy: 0.5, zoom: 2, aspect: 1 }, ease: "linear" }],
      muted: false,
      volume: [{ t: 0, db: -6 }],
    },
  };

  it("one segment per span longer than zero, with its windows or its layout's presets", () => {
    const segments: EditorSegment[] = [
      { start_ms: 1000.4, end_ms: 3000, layout: "Custom", windows: [custom] },
      { start_ms: 4000, end_ms: 4000.3, layout: "Fill", windows: null },
      { start_ms: 6000, end_ms: 8000, layout: "Facecam", windows: null },
    ];
    const p = plan(doc({ segments }));
    expect(p.segments.map((s) => [s.src_start_ms, s.src_end_ms])).toEqual([
      [1000, 3000],
      [6000, 8000],
    ]);
    expect(p.segments[0]!.windows).toEqual([
      {
        frame: { x: 0, y: 0, w: 1, h: 0.5 },
        facecam: false,
        contain: false,
        src: { cx: 1, cy: 0.5, zoom: 8, aspect: null },
        keys: null,
        broll: {
          asset_id: "b1",
          media: "footage",
          dims: { w: 1920, h: 1080 },
          src_start_ms: 2000,
          src_end_ms: 3000,
          view: { cx: 0.5, cy: 0.5, zoom: 1, aspect: null },
          keys: [{ t_ms: 2101, view: { cx: 0.5, cy: 0.5, zoom: 2, aspect: 1 }, ease: "linear" }],
          muted: false,
          volume: [{ t_ms: 0, db: -6 }],
        },
      },
    ]);
    // On a 1080 x 1920 frame the facecam is a 400-pixel square 48 pixels in from the top and right.
    const [whole, cam] = p.segments[1]!.windows;
    expect(whole!.frame).toEqual({ x: 0, y: 0, w: 1, h: 1 });
    expect(cam!.facecam).toBe(true);
    expect(cam!.frame.w * 1080).toBeCloseTo(400);
    expect(cam!.frame.h * 1920).toBeCloseTo(400);
    expect((1 - cam!.frame.x - cam!.frame.w) * 1080).toBeCloseTo(48);
    expect(cam!.frame.y * 1920).toBeCloseTo(48);
  });

  it.each([
    { layout: "Split", ratio: "16:9", frames: [[0, 0, 0.5, 1], [0.5, 0, 0.5, 1]] },
    { layout: "Split", ratio: "9:16", frames: [[0, 0, 1, 0.5], [0, 0.5, 1, 0.5]] },
    { layout: "Three", ratio: "9:16", frames: [[0, 0, 1, 0.5], [0, 0.5, 0.5, 0.5], [0.5, 0.5, 0.5, 0.5]] },
    { layout: "ScreenShare", ratio: "16:9", frames: [[0, 0, 0.4, 1], [0.4, 0, 0.6, 1]] },
    { layout: "Gameplay", ratio: "9:16", frames: [[0, 0, 1, 0.3], [0, 0.3, 1, 0.7]] },
  ] as const)("$layout on $ratio", ({ layout, ratio, frames }) => {
    const windows = presetWindows(layout, frameSize(ratio, null), null);
    expect(windows.map((w) => [w.frame.x, w.frame.y, w.frame.w, w.frame.h].map((v) => Math.round(v * 1000) / 1000))).toEqual(frames);
  });

  it("a Fit window is letterboxed with the source's aspect; 'none' frames at the source's size", () => {
    const [fit] = presetWindows("Fit", frameSize("none", { w: 1280, h: 720 }), { w: 1280, h: 720 });
    expect(fit!.contain).toBe(true);
    expect(fit!.src.aspect).toBeCloseTo(16 / 9);
    expect(frameSize("none", null)).toEqual({ w: 9, h: 16 });
  });
});

describe("render plan caption and censor", () => {
  const pages: CaptionPage[] = [
    { start: 0, end: 900, words: [{ text: "one", start: 0, end: 400 }, { text: "t**", start: 400, end: 900 }] },
    { start: 1000, end: 2600.4, words: [{ text: "three", start: 1000, end: 2600.4 }] },
    { start: 3000, end: 3500, words: [] },
  ];
  const caption = { start: 500, end: 2000, full: false, style: { base: style }, x: 0.5, y: 0.8, size: 40 };

  it.each([
    {
      what: "pages clipped to the caption's range; empty pages and pages without words dropped",
      over: { caption },
      expected: {
        tl_start_ms: 500,
        tl_end_ms: 2000,
        x: 0.5,
        y: 0.8,
        size: 40,
        style: { base: style },
        pages: [
          { start_ms: 500, end_ms: 900, words: [{ text: "one", start_ms: 0, end_ms: 400 }, { text: "t**", start_ms: 400, end_ms: 900 }] },
          { start_ms: 1000, end_ms: 2000, words: [{ text: "three", start_ms: 1000, end_ms: 2600 }] },
        ],
      },
    },
    { what: "a full caption over the whole clip", over: { caption: { ...caption, full: true, start: 3000, end: 3000 } }, pages: 2 },
    { what: "a caption past the clip's end is none", over: { caption: { ...caption, start: 4000, end: 5000 } }, expected: null },
    { what: "a caption over no page is none", over: { caption: { ...caption, start: 3000, end: 3600 } }, expected: null },
  ])("$what", ({ over, expected, pages: count }) => {
    const got = plan(doc(over), { captionPages: pages }).caption;
    if (count !== undefined) {
      expect(got!.tl_start_ms).toBe(0);
      expect(got!.tl_end_ms).toBe(4000);
      expect(got!.pages).toHaveLength(count);
    } else expect(got).toEqual(expected);
  });

  it.each([
    { what: "spans clipped to the clip, the sound effect named", audio: true, spans: [{ start: -40, end: 300 }, { start: 3900, end: 4200 }, { start: 5000, end: 5100 }], expected: { spans: [{ tl_start_ms: 0, tl_end_ms: 300 }, { tl_start_ms: 3900, tl_end_ms: 4000 }], sfx_asset_id: "beep" } },
    { what: "audio censoring off", audio: false, spans: [{ start: 0, end: 300 }], expected: null },
    { what: "no span left", audio: true, spans: [{ start: 5000, end: 5100 }], expected: null },
  ])("$what", ({ audio, spans, expected }) => {
    const d = doc({ censor: { terms: ["x"], captions: true, audio, sfxId: "beep" } });
    expect(plan(d, { censoredSpans: spans }).censor).toEqual(expected);
  });
});
