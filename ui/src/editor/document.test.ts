import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AUTOSAVE_DELAY_MS, createAutosave } from "./autosave";
import { normaliseVolume, toDraft, VOICE_DB, type EditorDoc } from "./document";
import { readDraft } from "./draft";
import { amend, canRedo, commit, currentDoc, HISTORY_CAP, seal, startHistory, undo, redo, type History } from "./history";
import { seedDocument, type SeedInput } from "./seed";
import { blankDoc } from "../test/editorDoc";

function doc(over: Partial<EditorDoc> = {}): EditorDoc {
  return blankDoc({ snapCuts: true, ...over });
}

const stored = (over: Record<string, unknown> = {}) => ({ ...JSON.parse(JSON.stringify(toDraft(doc()))), ...over });

describe("reading a stored draft", () => {
  it.each([
    ["version 2", { v: 2 }],
    ["no segments", { segments: [] }],
    ["a word edit whose index is a text", { wordEdits: [["3", "hi"]] }],
    ["segments not a list", { segments: {} }],
    ["ratio not a text", { ratio: 9 }],
    ["faceTracking missing", { faceTracking: undefined }],
    ["snapCuts a text", { snapCuts: "yes" }],
    ["caption a list", { caption: [] }],
    ["censor null", { censor: null }],
    ["only broken segments", { segments: [{ start_ms: "a", end_ms: 3 }, { start_ms: 5, end_ms: 5 }] }],
  ])("refuses %s", (_name, over) => {
    expect(readDraft(stored(over)).ok).toBe(false);
  });

  it("refuses what is not an object", () => {
    for (const raw of [null, 3, "draft", [stored()]]) expect(readDraft(raw).ok).toBe(false);
  });

  it("opens an older draft without snapCuts, voiceVolume or watermarks with them off and empty", () => {
    const raw = stored();
    delete raw.snapCuts;
    delete raw.voiceVolume;
    delete raw.watermarks;
    const read = readDraft(raw);
    if (!read.ok) throw new Error(read.reason);
    expect(read.doc.snapCuts).toBe(false);
    expect(read.doc.voiceVolume).toEqual([]);
    expect(read.doc.watermarks).toEqual([]);
  });

  it("repairs records inside a sound frame and drops the ones it cannot", () => {
    const frame = { x: 0, y: 0, w: 1, h: 1 };
    const src = { cx: 0.5, cy: 0.5, zoom: 20, aspect: null };
    const broll = { assetId: "a", path: "/b.mp4", name: "B", media: "footage", dims: { w: 640, h: 360 }, start: 0, end: 900, view: src, keys: null, volume: [{ t: 5, db: 30 }] };
    const read = readDraft(
      stored({
        segments: [
          { start_ms: 0, end_ms: 900, layout: "Custom", windows: [{ frame, src, keys: null, follows: null, broll }] },
          { start_ms: 1000, end_ms: 2000, layout: "Sideways", windows: [{ frame: null }] },
          { start_ms: 3000, end_ms: 2000, layout: "Fit", windows: null },
        ],
        colorFx: [{ effect: "bw", start: 0, end: 500 }, { effect: "bw", start: Infinity, end: 3 }],
        texts: [
          { id: 1, track: 7, start: 0, end: 100, content: "a", style: {}, x: 0.5, y: 0.5, size: 400 },
          { id: 1, track: 0, start: 0, end: 100, content: "b", style: {}, x: 0.5, y: 0.5, size: 20 },
          { id: 2, content: 3 },
        ],
        musics: [{ id: 1, start: 0, end: 100, assetId: "s", path: "/s.mp3", name: "S", volume: "loud" }],
        voiceVolume: [{ t: 10, db: 5 }, { t: 2, db: -80 }, { t: 10.2, db: -3 }, { t: NaN, db: 0 }],
        watermarks: [{ id: 1, start: 0, end: 100, path: "/l.png", x: 0.8, y: 0.1, size: 55.4, opacity: -3.2 }],
        ratio: "tall",
        caption: { start: 0, end: 100, full: true, style: "bold", x: 0.5, y: 0.8, size: 50 },
      }),
    );
    if (!read.ok) throw new Error(read.reason);
    const d = read.doc;
    expect(d.segments.map((s) => [s.start_ms, s.layout, s.windows === null])).toEqual([
      [0, "Custom", false],
      [1000, "Fill", true],
    ]);
    const win = d.segments[0]!.windows![0]!;
    expect(win.src.zoom).toBe(8);
    expect(win.broll).toMatchObject({ muted: true, volume: [{ t: 5, db: 6 }] });
    expect(d.colorFx).toHaveLength(1);
    expect(d.texts.map((x) => [x.id, x.track, x.size])).toEqual([
      [1, 2, 100],
      [2, 0, 20],
    ]);
    expect(d.musics[0]!.volume).toBeUndefined();
    expect(d.voiceVolume).toEqual([
      { t: 2, db: -60 },
      { t: 10.2, db: -3 },
    ]);
    expect(d.watermarks[0]!).toMatchObject({ size: 40, opacity: 0 });
    expect(d.ratio).toBe("none");
    expect(d.caption).toBeNull();
  });

  it("round-trips a document through its stored form", () => {
    const original = doc({ wordEdits: new Map([[4, "fixed"]]), snapCuts: false });
    const read = readDraft(JSON.parse(JSON.stringify(toDraft(original))));
    if (!read.ok) throw new Error(read.reason);
    expect({ ...read.doc, wordEdits: [...read.doc.wordEdits] }).toEqual({ ...original, wordEdits: [[4, "fixed"]] });
  });
});

describe("volume envelopes", () => {
  it("keeps the later of points under half a millisecond apart, sorted and clamped", () => {
    expect(normaliseVolume([{ t: 1, db: -10 }, { t: 0, db: 3 }, { t: 1.4, db: -20 }, { t: 2, db: "x" }], VOICE_DB)).toEqual([
      { t: 0, db: 0 },
      { t: 1.4, db: -20 },
    ]);
  });
});

describe("history", () => {
  const a = doc();
  const step = (h: History, over: Partial<EditorDoc>, key: string | null, at: number) => commit(h, { ...currentDoc(h), ...over }, key, at);

  it("merges commits of one key within a second into one step, and seal or time splits them", () => {
    let h = startHistory(a);
    for (let i = 0; i < 10; i++) h = step(h, { ratio: `1:${i + 1}` }, "text:0:x", 1000 + i * 90);
    expect(h.entries).toHaveLength(2);
    h = seal(h);
    h = step(h, { ratio: "2:1" }, "text:0:x", 1900);
    expect(h.entries).toHaveLength(3);
    h = step(h, { ratio: "3:1" }, "text:0:x", 1900 + 1001);
    expect(h.entries).toHaveLength(4);
    h = step(h, { ratio: "4:1" }, null, 2902);
    h = step(h, { ratio: "5:1" }, null, 2903);
    expect(h.entries).toHaveLength(6);
    expect(currentDoc(undo(h)).ratio).toBe("4:1");
  });

  it("ignores a commit of the same snapshot and drops the redo branch on a new one", () => {
    let h = startHistory(a);
    expect(commit(h, { ...a }, null, 1)).toBe(h);
    h = step(h, { ratio: "1:1" }, null, 1);
    h = step(h, { ratio: "4:5" }, null, 2);
    h = undo(h);
    expect(canRedo(h)).toBe(true);
    h = step(h, { ratio: "16:9" }, null, 3);
    expect(canRedo(h)).toBe(false);
    expect(h.entries.map((e) => e.doc.ratio)).toEqual(["9:16", "1:1", "16:9"]);
  });

  it("keeps at most the newest hundred steps", () => {
    let h = startHistory(a);
    for (let i = 0; i < 150; i++) h = step(h, { ratio: `1:${i}` }, null, i);
    expect(h.entries).toHaveLength(HISTORY_CAP);
    expect(h.entries[0]!.doc.ratio).toBe("1:50");
    expect(h.baseline).toBe(a);
  });

  it("undo seals the entry it lands on; amend joins the current step; every change advances the revision", () => {
    let h = startHistory(a);
    h = step(h, { ratio: "1:1" }, "k", 0);
    h = step(h, { ratio: "1:2" }, "k", 10);
    const r = h.revision;
    h = redo(undo(h));
    expect(h.revision).toBe(r + 2);
    h = step(h, { ratio: "1:3" }, "k", 20);
    expect(h.entries).toHaveLength(3);
    h = amend(h, { ...currentDoc(h), faceTracking: true });
    expect(h.entries).toHaveLength(3);
    expect(currentDoc(undo(h)).faceTracking).toBe(false);
  });

  it("amending the opening document moves the baseline with it; amending a later step does not", () => {
    const opened = amend(startHistory(a), { ...a, faceTracking: true });
    expect(opened.baseline).toBe(currentDoc(opened));
    const edited = step(startHistory(a), { ratio: "1:1" }, "k", 0);
    expect(amend(edited, { ...currentDoc(edited), faceTracking: true }).baseline).toBe(a);
  });

  it("never changes a history it was given", () => {
    const h = step(startHistory(a), { ratio: "1:1" }, "k", 0);
    const frozen = JSON.stringify({ ...h, entries: h.entries.map((e) => ({ ...e, doc: e.doc.ratio })) });
    step(h, { ratio: "2:2" }, "k", 5);
    seal(h);
    undo(h);
    amend(h, doc());
    expect(JSON.stringify({ ...h, entries: h.entries.map((e) => ({ ...e, doc: e.doc.ratio })) })).toBe(frozen);
  });
});

describe("autosave", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function rig(initial: { stored: boolean; continued?: boolean }) {
    const save = vi.fn(async (_d: EditorDoc) => {});
    const remove = vi.fn(async () => {});
    const onSaveResult = vi.fn();
    return { save, remove, onSaveResult, autosave: createAutosave({ save, remove, onSaveResult }, initial) };
  }
  const base = doc();
  const changed = (h: History) => commit(h, { ...currentDoc(h), ratio: "1:1" }, null, 0);

  it.each([
    // stored before, continued, change then undo: what reaches the backend
    [false, false, false, "save"],
    [false, false, true, "nothing"],
    [true, false, true, "delete"],
    [true, true, true, "save"],
  ])("stored %s, continued %s, undone %s: %s", async (wasStored, continued, undone, expected) => {
    const r = rig({ stored: wasStored, continued });
    let h = changed(startHistory(base));
    r.autosave.changed(h);
    if (undone) {
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS - 100);
      h = undo(h);
      r.autosave.changed(h);
    }
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS - 1);
    expect(r.save).not.toHaveBeenCalled();
    expect(r.remove).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(r.save.mock.calls.length).toBe(expected === "save" ? 1 : 0);
    expect(r.remove.mock.calls.length).toBe(expected === "delete" ? 1 : 0);
    if (expected === "save") expect(r.save.mock.calls[0]![0]).toBe(currentDoc(h));
  });

  it("runs the pending save at once on leaving, and only once", () => {
    const r = rig({ stored: false });
    const h = changed(startHistory(base));
    r.autosave.changed(h);
    r.autosave.flush();
    expect(r.save).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(5000);
    r.autosave.flush();
    expect(r.save).toHaveBeenCalledTimes(1);
    expect(r.autosave.stored()).toBe(true);
  });

  it("reports a failed save and clears the report when a later save succeeds", async () => {
    const r = rig({ stored: false });
    r.save.mockRejectedValueOnce({ message: "disk full" });
    const h = changed(startHistory(base));
    r.autosave.changed(h);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(r.onSaveResult).toHaveBeenLastCalledWith({ message: "disk full" });
    r.autosave.retry(h);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.onSaveResult).toHaveBeenLastCalledWith(null);
    expect(r.save).toHaveBeenCalledTimes(2);
  });
});

describe("seed", () => {
  const input = (over: Partial<SeedInput> = {}): SeedInput => ({
    clip: { segments: [{ start_ms: 0, end_ms: 4000 }, { start_ms: 6000, end_ms: 9000 }], edit: { music_asset_id: "song", color_effect: "vivid" } },
    config: {
      layout: { mode: "facecam", ratio: "9:16", quality: "hd" },
      captions: { enabled: true, style: { base: { font: "Inter", weight: 700, color: "#fff" } }, x: 0.5, y: 0.8, size: 44 },
      branding: { watermark_path: "/logo.png", x: 85, y: 8, size: 60.6, opacity: 80.4 },
    },
    plan: null,
    hasTranscript: true,
    silences: [{ start_ms: 4100, end_ms: 4300 }],
    snapWindowMs: 300,
    assets: new Map([["song", { path: "/song.mp3", name: "Song" }]]),
    watermarkPaths: new Set(["/logo.png"]),
    ...over,
  });

  it("takes the run's layout, captions, music and logo over the snapped duration", () => {
    const d = seedDocument(input());
    expect(d.segments.map((s) => s.layout)).toEqual(["Facecam", "Facecam"]);
    expect(d.faceTracking).toBe(true);
    expect(d.snapCuts).toBe(true);
    // The first segment's end snaps to the silence's middle, 4200.
    expect(d.colorFx).toEqual([{ effect: "vivid", start: 0, end: 7200 }]);
    expect(d.musics).toEqual([{ id: 1, start: 0, end: 7200, assetId: "song", path: "/song.mp3", name: "Song" }]);
    expect(d.caption).toMatchObject({ full: true, start: 0, end: 7200, size: 44 });
    expect(d.watermarks).toEqual([{ id: 1, start: 0, end: 7200, path: "/logo.png", x: 0.85, y: 0.08, size: 40, opacity: 80 }]);
  });

  it("leaves out what the run or the library cannot give", () => {
    const d = seedDocument(
      input({
        clip: { segments: [{ start_ms: 0, end_ms: 1000 }], edit: { music_asset_id: "gone", color_effect: "original" } },
        config: { layout: { mode: "other" }, branding: { watermark_path: "/unknown.png" } },
        hasTranscript: false,
      }),
    );
    expect(d).toMatchObject({ colorFx: [], musics: [], watermarks: [], caption: null, ratio: "none", faceTracking: false });
    expect(d.segments[0]!.layout).toBe("Fill");
  });

  it.each([
    ["Split", "Split", true],
    ["Three", "Three", true],
    ["Four", "Four", true],
    ["ScreenShare", "ScreenShare", true],
    ["Gameplay", "Gameplay", true],
    ["Facecam", "Facecam", true],
    ["face", "Fill", true],
    ["static", "Fill", false],
    ["Fit", "Fit", false],
    // Spelled as the render does not know it: a plain fill.
    ["split", "Fill", false],
  ])("opens a run made in the %s mode as it was rendered", (mode, layout, tracking) => {
    const d = seedDocument(input({ config: { layout: { mode, ratio: "9:16" } } }));
    expect(d.segments.map((s) => s.layout)).toEqual([layout, layout]);
    expect(d.faceTracking).toBe(tracking);
  });

  it("takes over a stored plan with B-roll, its cuts unsnapped", () => {
    const win = { frame: { x: 0, y: 0, w: 1, h: 1 }, src: { cx: 0.5, cy: 0.5, zoom: 1 } };
    const broll = { asset_id: "song", media: "image" as const, dims: { w: 10, h: 10 }, src_start_ms: 0, src_end_ms: 500, view: win.src, muted: true };
    const plan = {
      segments: [
        { src_start_ms: 0, src_end_ms: 3900, windows: [{ ...win, broll }] },
        { src_start_ms: 6100, src_end_ms: 9000, windows: [win] },
      ],
    };
    const d = seedDocument(input({ plan }));
    expect(d.snapCuts).toBe(false);
    expect(d.segments.map((s) => [s.start_ms, s.end_ms, s.layout])).toEqual([
      [0, 3900, "Custom"],
      [6100, 9000, "Facecam"],
    ]);
    expect(d.segments[0]!.windows![0]!.broll).toMatchObject({ assetId: "song", path: "/song.mp3", start: 0, end: 500 });
    // Out of order segments are not taken over.
    const crossed = { segments: [plan.segments[1]!, plan.segments[0]!] };
    expect(seedDocument(input({ plan: crossed })).snapCuts).toBe(true);
  });
});
