import { createRoot } from "solid-js";
import { describe, expect, it } from "vitest";
import { type EditorDoc } from "../document";
import { createEditor } from "../state";
import { ANALYSIS_EVENT, createLayouts, uncovered, type AnalysisProgress, type ShotFollows, type WindowFollow } from "./controller";
import { blankDoc } from "../../test/editorDoc";

function doc(faceTracking: boolean, segments: EditorDoc["segments"]): EditorDoc {
  return blankDoc({ faceTracking, segments });
}

const followKeys = (cx: number): WindowFollow["keys"] => [
  { t_ms: 1000, view: { cx, cy: 0.5, zoom: 1 }, ease: "none" },
  { t_ms: 3000, view: { cx: cx + 0.1, cy: 0.5, zoom: 1 }, ease: "linear" },
];

/** A reply of one shot: the preset's windows all along. */
const oneShot = (...follows: WindowFollow[]): ShotFollows[] => [{ start_ms: 0, end_ms: 0, whole_frame: false, follows }];

/** An open editor with its layouts over a scripted backend; replies wait until released. */
function harness(faceTracking: boolean, segments: EditorDoc["segments"] = [{ start_ms: 1000, end_ms: 5000, layout: "Split", windows: null }], video?: HTMLVideoElement) {
  const calls: { name: string; args: Record<string, unknown>; answer: (v: unknown) => void; fail: (e: unknown) => void }[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  return createRoot((dispose) => {
    const ed = createEditor({ doc: doc(faceTracking, segments), silences: [], snapWindowMs: 0, fps: 25 });
    if (video) ed.player.attach(video);
    const lay = createLayouts(ed, {
      videoId: "v1",
      knownSource: { w: 1920, h: 1080 },
      invoke: <T,>(name: string, args: Record<string, unknown>) =>
        new Promise<T>((resolve, reject) => calls.push({ name, args, answer: resolve as (v: unknown) => void, fail: reject })),
      listen: async <T,>(event: string, handler: (p: T) => void) => {
        handlers.set(event, handler as (p: unknown) => void);
        return () => handlers.delete(event);
      },
    });
    const emit = (p: Partial<AnalysisProgress>) => handlers.get(ANALYSIS_EVENT)?.({ video_id: "v1", stage: "faces", fraction: 1, status: "completed", error: null, ...p });
    return { ed, lay, calls, emit, dispose, handlers };
  });
}

// Follow requests go out after the next frame.
const tick = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));

describe("face analysis and automatic follow", () => {
  it("fills the preset windows inside the step that turned tracking on: undo removes them, redo restores them", async () => {
    const h = harness(false);
    h.lay.setFaceTracking(true);
    expect(h.lay.analysing()).toBe(true);
    await tick();
    const run = h.calls.find((c) => c.name === "run_editor_analysis")!;
    expect(run.args).toEqual({ videoId: "v1", segments: [{ start_ms: 1000, end_ms: 5000 }] });
    run.answer(null);
    await tick();
    h.emit({ status: "completed" });
    expect(h.lay.analysing()).toBe(false);
    await tick();
    const plan = h.calls.find((c) => c.name === "plan_preset_follows")!;
    expect(plan.args).toMatchObject({ range: { start_ms: 1000, end_ms: 5000 }, intents: ["subject", "subject"], out: [9, 16], dims: [1920, 1080] });
    plan.answer(oneShot({ index: 1, person_id: 7, keys: followKeys(0.3) }));
    await tick();
    const windows = h.ed.doc().segments[0]!.windows!;
    expect(windows[1]).toMatchObject({ follows: 7, src: { cx: 0.3 } });
    expect(windows[1]!.keys).toHaveLength(2);
    expect(windows[0]!.keys).toBeNull();
    h.ed.undo();
    expect(h.ed.doc().faceTracking).toBe(false);
    expect(h.ed.doc().segments[0]!.windows).toBeNull();
    h.ed.redo();
    expect(h.ed.doc().segments[0]!.windows![1]!.follows).toBe(7);
    h.dispose();
  });

  it("follows a followed segment again once words brought back make it reach past its plan, not when words are cut", async () => {
    const h = harness(true, [
      { start_ms: 1000, end_ms: 3000, layout: "Split", windows: null },
      { start_ms: 3000, end_ms: 6000, layout: "Fill", windows: null },
    ]);
    await tick();
    const plans = () => h.calls.filter((c) => c.name === "plan_preset_follows");
    for (const c of plans()) c.answer(oneShot({ index: 0, person_id: 4, keys: followKeys(0.3) }));
    await tick();
    const followed = h.ed.doc().segments[0]!.windows!;
    h.ed.removeRange({ start: 2000, end: 3500 });
    await tick();
    expect(plans()).toHaveLength(2);
    // Back between two parts framed apart: the words join the followed part before them.
    h.ed.addSegments([{ start: 2000, end: 3500 }]);
    expect(h.ed.doc().segments[0]).toEqual({ start_ms: 1000, end_ms: 3500, layout: "Split", windows: followed });
    await tick();
    expect(plans()).toHaveLength(3);
    expect(plans()[2]!.args).toMatchObject({ range: { start_ms: 1000, end_ms: 3500 } });
    plans()[2]!.answer(oneShot({ index: 0, person_id: 4, keys: followKeys(0.35) }));
    await tick();
    expect(h.ed.doc().segments[0]!.windows![0]).toMatchObject({ follows: 4, src: { cx: 0.35 } });
    h.dispose();
  });

  it("drops a follow reply for a segment the user changed meanwhile", async () => {
    const h = harness(true);
    await tick();
    const plan = h.calls.find((c) => c.name === "plan_preset_follows")!;
    // The user shapes the windows before the planner answers.
    const shaped = h.lay.windowsOf(h.ed.doc().segments[0]!).map((w, i) => (i === 0 ? { ...w, frame: { x: 0, y: 0, w: 1, h: 0.3 } } : w));
    h.lay.setSegmentWindows(1000, shaped);
    plan.answer(oneShot({ index: 0, person_id: 1, keys: followKeys(0.2) }));
    await tick();
    const seg = h.ed.doc().segments[0]!;
    expect(seg.layout).toBe("Custom");
    expect(seg.windows![0]!.keys).toBeNull();
    expect(seg.windows![0]!.frame.h).toBe(0.3);
    h.dispose();
  });

  it("takes the follow replies of many segments into the document together, once all have answered", async () => {
    const h = harness(true, [
      { start_ms: 1000, end_ms: 5000, layout: "Split", windows: null },
      { start_ms: 6000, end_ms: 9000, layout: "Split", windows: null },
    ]);
    await tick();
    const plans = h.calls.filter((c) => c.name === "plan_preset_follows");
    expect(plans).toHaveLength(2);
    const before = h.ed.history();
    plans[1]!.answer(oneShot({ index: 0, person_id: 2, keys: followKeys(0.4) }));
    await tick();
    expect(h.ed.history()).toBe(before);
    plans[0]!.answer(oneShot({ index: 0, person_id: 1, keys: followKeys(0.2) }));
    await tick();
    expect(h.ed.doc().segments.map((s) => s.windows?.[0]?.follows)).toEqual([1, 2]);
    expect(h.ed.canUndo()).toBe(false);
    h.dispose();
  });

  it("plans a long clip a slice at a time after a frame, takes every reply in at once, and keeps the span times", async () => {
    const segments = Array.from({ length: 30 }, (_, i) => ({ start_ms: i * 10_000, end_ms: i * 10_000 + 4000, layout: "Split" as const, windows: null }));
    const h = harness(true, segments);
    expect(h.calls.filter((c) => c.name === "plan_preset_follows")).toHaveLength(0);
    await tick();
    const first = h.calls.filter((c) => c.name === "plan_preset_follows").length;
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThan(30);
    const times = h.ed.spanTimes();
    const before = h.ed.history();
    let answered = 0;
    while (answered < 30) {
      const open = h.calls.filter((c) => c.name === "plan_preset_follows").slice(answered);
      for (const c of open) c.answer(oneShot({ index: 0, person_id: 5, keys: followKeys(0.3) }));
      answered += open.length;
      if (answered < 30) expect(h.ed.history()).toBe(before);
      await tick();
    }
    expect(h.calls.filter((c) => c.name === "plan_preset_follows")).toHaveLength(30);
    expect(h.ed.doc().segments.every((s) => s.windows?.[0]?.follows === 5)).toBe(true);
    expect(h.ed.spans()).not.toBe(times);
    expect(h.ed.spanTimes()).toBe(times);
    h.dispose();
  });

  it("asks for no follow while the preview is still reading its file", async () => {
    const video = document.createElement("video");
    const h = harness(true, undefined, video);
    await tick();
    await tick();
    expect(h.calls.filter((c) => c.name === "plan_preset_follows")).toHaveLength(0);
    video.dispatchEvent(new Event("loadedmetadata"));
    await tick();
    expect(h.calls.filter((c) => c.name === "plan_preset_follows")).toHaveLength(1);
    h.dispose();
  });

  it("ignores an analysis that ends after the editor closed, and stops the run when leaving", async () => {
    const h = harness(false);
    h.lay.setFaceTracking(true);
    await tick();
    h.calls.find((c) => c.name === "run_editor_analysis")!.answer(null);
    await tick();
    const before = h.ed.doc();
    h.dispose();
    expect(h.calls.some((c) => c.name === "cancel_pipeline" && c.args.jobId === "editor-analysis:v1")).toBe(true);
    h.emit({ status: "completed" });
    await tick();
    expect(h.calls.filter((c) => c.name === "plan_preset_follows")).toEqual([]);
    expect(h.ed.doc()).toBe(before);
  });

  it("shows the start failure and the backend's failure text", async () => {
    const h = harness(false);
    h.lay.setFaceTracking(true);
    await tick();
    h.calls.find((c) => c.name === "run_editor_analysis")!.fail({ message: "busy", support: false });
    await tick();
    expect(h.lay.analysing()).toBe(false);
    expect(h.lay.analysisError()?.message).toBe("Couldn't start the face analysis. Try again.");
    h.lay.setFaceTracking(false);
    h.lay.setFaceTracking(true);
    await tick();
    h.calls.filter((c) => c.name === "run_editor_analysis")[1]!.answer(null);
    await tick();
    h.emit({ status: "failed", stage: "faces", error: "The face model is damaged." });
    expect(h.lay.analysisError()?.message).toBe("The face model is damaged.");
    h.dispose();
  });

  it("Split on a talk cut between a wide shot and a close-up: a piece per shot, the close-up on one whole-frame window, one undo step", async () => {
    const h = harness(true, [{ start_ms: 1000, end_ms: 9000, layout: "Fill", windows: null }]);
    await tick();
    h.calls.find((c) => c.name === "plan_preset_follows")!.answer(oneShot({ index: 0, person_id: null, keys: followKeys(0.5) }));
    await tick();
    const filled = h.ed.doc();
    h.lay.setSegmentLayout(1000, "Split");
    await tick();
    const plan = h.calls.filter((c) => c.name === "plan_preset_follows").at(-1)!;
    expect(plan.args).toMatchObject({ range: { start_ms: 1000, end_ms: 9000 }, intents: ["subject", "subject"] });
    plan.answer([
      { start_ms: 1000, end_ms: 4000, whole_frame: false, follows: [{ index: 0, person_id: 2, keys: followKeys(0.68) }, { index: 1, person_id: 1, keys: followKeys(0.32) }] },
      { start_ms: 4000, end_ms: 6500, whole_frame: true, follows: [{ index: 0, person_id: 1, keys: followKeys(0.45) }] },
      { start_ms: 6500, end_ms: 9000, whole_frame: false, follows: [{ index: 0, person_id: 2, keys: followKeys(0.68) }, { index: 1, person_id: 1, keys: followKeys(0.32) }] },
    ] satisfies ShotFollows[]);
    await tick();
    const segs = h.ed.doc().segments;
    expect(segs.map((s) => [s.start_ms, s.end_ms, s.layout])).toEqual([
      [1000, 4000, "Split"],
      [4000, 6500, "Split"],
      [6500, 9000, "Split"],
    ]);
    expect(segs.map((s) => s.windows!.map((w) => [w.frame.h, w.follows, w.src.cx]))).toEqual([
      [[0.5, 2, 0.68], [0.5, 1, 0.32]],
      [[1, 1, 0.45]],
      [[0.5, 2, 0.68], [0.5, 1, 0.32]],
    ]);
    // The pieces are the layout's own, still followed: planned again, the close-up is planned over its shot on its window.
    const asked = h.calls.length;
    h.lay.applyAllPresetFollows();
    await tick();
    const again = h.calls.slice(asked).map((c) => c.args);
    expect(again).toContainEqual(expect.objectContaining({ range: { start_ms: 4000, end_ms: 6500 }, frames: [{ x: 0, y: 0, w: 1, h: 1 }] }));
    // Choosing Split and its follow are one step.
    h.ed.undo();
    expect(h.ed.doc().segments).toEqual(filled.segments);
    h.dispose();
  });

  it("a layout chosen for a segment gets presets and is followed; a ratio change resets every segment to Fit", async () => {
    const h = harness(true);
    await tick();
    h.lay.setSegmentLayout(1000, "Facecam");
    await tick();
    const plans = h.calls.filter((c) => c.name === "plan_preset_follows");
    expect(plans.at(-1)!.args.intents).toEqual(["subject", "speaker"]);
    h.lay.setRatio("16:9");
    expect(h.ed.doc().segments[0]).toMatchObject({ layout: "Fit", windows: null });
    expect(h.lay.windowsOf(h.ed.doc().segments[0]!)[0]!.contain).toBe(true);
    h.dispose();
  });
});

describe("ranges still to analyse", () => {
  it.each([
    [[{ start: 0, end: 10 }], [{ start: 0, end: 10 }], []],
    [[{ start: 0, end: 10 }], [{ start: 2, end: 5 }], [{ start: 0, end: 2 }, { start: 5, end: 10 }]],
    [[{ start: 0, end: 10 }], [], [{ start: 0, end: 10 }]],
    [[{ start: 0, end: 10 }, { start: 20, end: 30 }], [{ start: 5, end: 25 }], [{ start: 0, end: 5 }, { start: 25, end: 30 }]],
    // Done ranges out of order and overlapping one another; one reaching past the next.
    [[{ start: 0, end: 100 }], [{ start: 60, end: 70 }, { start: 10, end: 50 }, { start: 20, end: 30 }], [{ start: 0, end: 10 }, { start: 50, end: 60 }, { start: 70, end: 100 }]],
    [[{ start: 40, end: 60 }], [{ start: 0, end: 100 }, { start: 10, end: 20 }], []],
    // Touching is not covering; a sliver left by a cut is dropped, a short range never cut is kept.
    [[{ start: 10, end: 20 }], [{ start: 0, end: 10 }, { start: 20, end: 30 }], [{ start: 10, end: 20 }]],
    [[{ start: 0, end: 10 }], [{ start: 0.5, end: 9.5 }], []],
    [[{ start: 0, end: 0.5 }, { start: 5, end: 15 }], [{ start: 4, end: 6 }, { start: 14.2, end: 20 }], [{ start: 0, end: 0.5 }, { start: 6, end: 14.2 }]],
  ])("%j less %j", (next, done, left) => {
    expect(uncovered(next, done)).toEqual(left);
  });
});
