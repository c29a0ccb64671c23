import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRoot } from "solid-js";
import { render } from "solid-js/web";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { createProgressTracker } from "../getclips/progress";
import { resetStages } from "../shared/stages";
import { CaptionSample } from "../styles/Sample";
import { BUILT_IN_CAPTION_STYLES, captionStyleName, sameRecord } from "../styles/records";
import { fontFaceRules, fontFormat } from "../styles/fonts";
import { viewForActiveJob } from "../getclips/GetClipsPage";
import { familyWeights, mergeActive, nearestWeight, setBlur, setHollow, setLayer } from "../styles/edit";
import { timingRows, totalMs } from "./timing";
import { cleanFileName, clipChips, fullHdFallback, placeholderGradient, scorePercent, shownTitle, type Clip } from "./records";

const clip = (over: Partial<Clip>): Clip => ({
  id: "c1",
  title: "A clip",
  hook: null,
  description: "",
  score: 0.9,
  segments: [{ start_ms: 0, end_ms: 1000 }],
  output_path: "/out.mp4",
  quality: "hd",
  edit: null,
  ...over,
});

describe("clip records", () => {
  it.each([
    ["a/b: c?", "a b c"],
    ['  <weird>  "name" | x*  ', "weird name x"],
    ["x".repeat(200), "x".repeat(80)],
    ["🔥".repeat(100), "🔥".repeat(80)],
    [`${"x".repeat(79)}🔥 tail`, `${"x".repeat(79)}🔥`],
    ["...", "clip"],
    ["ends with dots. . .", "ends with dots"],
    ["", "clip"],
  ])("%j saves as %j", (title, name) => {
    expect(cleanFileName(title)).toBe(name);
  });

  it.each([
    [{ segments: [{ start_ms: 0, end_ms: 1 }, { start_ms: 2, end_ms: 3 }, { start_ms: 4, end_ms: 5 }] }, ["2 cuts"]],
    [{}, []],
    [{ edit: { color_effect: "original" } }, []],
    [{ quality: "full_hd", edit: { music_asset_id: "s1", color_effect: "noir", broll: [1, 2] } }, ["Full HD", "Music", "Noir", "2 B-rolls"]],
  ] as const)("chips of %j", (over, chips) => {
    expect(clipChips(clip(over as Partial<Clip>))).toEqual(chips);
  });

  it("names untitled clips, scores missing scores as 0, and colours ids stably", () => {
    expect(shownTitle("Untitled")).toBe("Untitled");
    expect(shownTitle("   ")).toBe("Untitled");
    expect(shownTitle(" Hook ")).toBe("Hook");
    expect([scorePercent(null), scorePercent(1.4), scorePercent(0.845)]).toEqual([0, 100, 85]);
    expect(placeholderGradient("abc")).toBe(placeholderGradient("abc"));
    expect(placeholderGradient("abc")).toMatch(/^linear-gradient\(135deg, hsl\(\d+ 42% 24%\)/);
  });

  it("flags the Full HD fallback only when a rendered clip came out in another quality", () => {
    const job = { id: "j", status: "completed", pipeline_config: { layout: { quality: "full_hd" } } };
    expect(fullHdFallback(job, [clip({ quality: "hd" })])).toBe(true);
    expect(fullHdFallback(job, [clip({ quality: null })])).toBe(true);
    expect(fullHdFallback(job, [clip({ quality: "full_hd" })])).toBe(false);
    expect(fullHdFallback(job, [clip({ output_path: null })])).toBe(false);
  });
});

describe("styles", () => {
  const bold = BUILT_IN_CAPTION_STYLES[0]!.style;

  it("names a style by the built-in it equals member for member, else by its font", () => {
    expect(captionStyleName(structuredClone(bold))).toBe("Bold");
    expect(captionStyleName({ base: bold.base })).toBe("Anton");
    expect(captionStyleName({ base: { ...bold.base, font: "" } })).toBe("Captions");
    expect(sameRecord({ a: 1, b: undefined }, { a: 1 })).toBe(true);
  });

  it("declares fonts by their files: a variable range, faces, or the whole weight range", () => {
    expect(fontFormat("/f/Display.OTF")).toBe("opentype");
    const variable = fontFaceRules({ family: "V", path: "/v.ttf", is_builtin: false, faces: [], wght_range: [300, 500] });
    expect(variable).toEqual({ faces: [{ path: "/v.ttf", weight: "300 500", format: "truetype" }], testWeight: 400 });
    const faces = fontFaceRules({ family: "F", path: "/f.ttf", is_builtin: false, faces: [{ path: "/f7.otf", weight: 700 }, { path: "/f4.ttf", weight: 400 }], wght_range: null });
    expect(faces.testWeight).toBe(700);
    expect(faces.faces.map((f) => f.format)).toEqual(["opentype", "truetype"]);
  });

  it("shows words from outside as text, never as markup", () => {
    const host = document.createElement("div");
    const dispose = render(() => <CaptionSample style={bold} words={["<img src=x onerror=alert(1)>", "<b>hi</b>"]} active={1} />, host);
    expect(host.querySelector("img, b")).toBeNull();
    expect(host.textContent).toContain("<b>hi</b>");
    dispose();
  });
});

describe("Get Clips views", () => {
  it.each([
    [null, null, "wizard"],
    [{ id: "j", kind: "rerun-get-clips", status: "running" }, null, "wizard"],
    [{ id: "j", kind: "get-clips", status: "completed" }, "j", "wizard"],
    [{ id: "j", kind: "get-clips", status: "completed" }, "other", "finished"],
    [{ id: "j", kind: "get-clips", status: "running" }, null, "processing"],
    [{ id: "j", kind: "get-clips", status: "paused" }, null, "resume"],
  ] as const)("active job %j with dismissed %s opens %s", (job, dismissed, view) => {
    expect(viewForActiveJob(job, dismissed)).toBe(view);
  });
});

describe("progress tracker", () => {
  let bridge: MockBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = createMockBridge();
    setBridge(bridge);
    resetStages();
    bridge.handle("get_pipeline_stages", () => [
      { id: "source_prep", label: "" },
      { id: "transcribe", label: "" },
      { id: "render", label: "" },
      { id: "cleanup", label: "" },
    ]);
  });
  afterEach(() => vi.useRealTimers());

  const track = async (onDone = vi.fn(), onCancel = vi.fn()) => {
    let tracker!: ReturnType<typeof createProgressTracker>;
    const dispose = createRoot((d) => {
      tracker = createProgressTracker({ jobId: "job", currentStage: "transcribe", onDone, onCancel });
      return d;
    });
    await vi.advanceTimersByTimeAsync(0);
    return { tracker, dispose, onDone, onCancel };
  };

  it("follows stages, ignores other jobs, and reaches 100 % with the end called half a second later", async () => {
    const { tracker, onDone, dispose } = await track();
    expect(tracker.index()).toBe(1);
    bridge.emit("pipeline://progress", { job_id: "other", status: "running", stage_index: 3 });
    bridge.emit("pipeline://progress", { job_id: "job", status: "running", stage_index: 2 });
    expect([tracker.index(), tracker.percent()]).toEqual([2, 50]);
    bridge.emit("pipeline://progress", { job_id: "job", status: "completed", stage_index: 3 });
    expect(tracker.percent()).toBe(100);
    await vi.advanceTimersByTimeAsync(499);
    expect(onDone).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(onDone).toHaveBeenCalledOnce();
    dispose();
  });

  it("shows a failure's text or the stopped message, and Retry restarts the same job", async () => {
    const { tracker, dispose } = await track();
    bridge.emit("pipeline://progress", { job_id: "job", status: "failed", stage_index: 2, error: null });
    expect(tracker.error()?.message).toBe("Processing stopped unexpectedly. Press Retry to continue from where it stopped.");
    bridge.emit("pipeline://progress", { job_id: "job", status: "failed", stage_index: 2, error: "Disk full" });
    expect(tracker.error()).toEqual({ message: "Disk full", support: true });
    // The stored failure says whether support can help: a file without sound is not a case for it.
    const noSound = { message: "This file has no audio track, so there's nothing to transcribe. Try a different file.", support: false };
    bridge.handle("get_job", ({ jobId }) => (jobId === "job" ? { id: "job", status: "failed", error_message: noSound } : null));
    bridge.emit("pipeline://progress", { job_id: "job", status: "failed", stage_index: 1, error: noSound.message });
    await vi.advanceTimersByTimeAsync(0);
    expect(tracker.error()).toEqual(noSound);
    bridge.handle("start_pipeline", () => null);
    await tracker.retry();
    expect(tracker.error()).toBeNull();
    expect(bridge.calls.filter((c) => c.name === "start_pipeline").map((c) => c.args)).toEqual([{ jobId: "job" }]);
    dispose();
  });

  it("ends on a cancelled run as it does on the end or a failure", async () => {
    const { tracker, onCancel, onDone, dispose } = await track();
    bridge.emit("pipeline://progress", { job_id: "job", status: "cancelled", stage_index: 1 });
    expect(onCancel).toHaveBeenCalledOnce();
    expect(tracker.ended()).toBe("cancelled");
    await vi.advanceTimersByTimeAsync(1000);
    expect(onDone).not.toHaveBeenCalled();
    dispose();
  });

  it("keeps a failed cancel as a warning without the support hint", async () => {
    const { tracker, onCancel, dispose } = await track();
    bridge.handle("cancel_pipeline", () => {
      throw new Error("boom");
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await tracker.cancel();
    expect(onCancel).not.toHaveBeenCalled();
    expect(tracker.cancelError()).toEqual({ message: "Brolvek couldn't cancel processing. Wait a moment, then try again.", support: false });
    dispose();
  });
});

describe("stage times", () => {
  const row = (stage: string, duration_ms: number, status = "completed") => ({ stage, status, duration_ms, started_at: null, ended_at: null });

  it("highlights the first of two equally long stages, and keeps a 2 % bar under 1 % of the time", () => {
    const rows = timingRows([row("transcribe", 4000), row("render", 4000), row("cleanup", 40), row("peaks", 1960, "skipped"), row("detect", 0, "failed")]);
    expect(rows.map((r) => r.dominant)).toEqual([true, false, false, false, false]);
    expect(rows[2]).toMatchObject({ caption: "tiny", bar: 2 });
    expect(rows.map((r) => r.caption)).toEqual(["share", "share", "tiny", "skipped", "failed"]);
    expect(totalMs([row("a", -5), row("b", 10)])).toBe(10);
    expect(timingRows([row("a", 0)])[0]).toMatchObject({ share: 0, bar: 2 });
  });
});

describe("style editing", () => {
  const bold = BUILT_IN_CAPTION_STYLES[0]!.style;

  it.each([
    [{ family: "V", path: "", is_builtin: false, faces: [], wght_range: [300, 500] as [number, number] }, [400, 500]],
    [{ family: "V", path: "", is_builtin: false, faces: [], wght_range: [100, 200] as [number, number] }, [400]],
    [{ family: "F", path: "", is_builtin: false, faces: [{ path: "", weight: 700 }, { path: "", weight: 400 }, { path: "", weight: 700 }], wght_range: null }, [400, 700]],
    [undefined, [400, 500, 600, 700, 800, 900]],
  ])("a family offers its weights", (entry, weights) => {
    expect(familyWeights(entry)).toEqual(weights);
  });

  it("moves an unoffered weight to the nearest, the lower on a tie", () => {
    expect(nearestWeight([400, 700], 800)).toBe(700);
    expect(nearestWeight([400, 600], 500)).toBe(400);
  });

  it("makes a style hollow with a white outline when it has none, and keeps the outline when solid again", () => {
    const plain = { font: "Inter", weight: 600, color: "#ffffff" };
    const hollow = setHollow(plain, true);
    expect(hollow).toMatchObject({ fillOpacity: 0, outline: { width: 0.045, color: "#ffffff" } });
    expect(setHollow(hollow, false)).toMatchObject({ fillOpacity: 1, outline: { width: 0.045, color: "#ffffff" } });
    expect(plain).not.toHaveProperty("outline");
  });

  it("removes a glow at 0, a size bump of 1, and an active word with nothing left", () => {
    expect(setBlur({ ...bold.base, blur: 0.05 }, 0)).not.toHaveProperty("blur");
    expect(mergeActive(bold, { sizeScale: 1 }).active).toEqual({ color: "#ffd60a" });
    expect(mergeActive(bold, { color: undefined })).toEqual({ base: bold.base });
    expect(setLayer(bold.base, "shadow", false)).not.toHaveProperty("shadow");
    expect(setLayer({ font: "Inter", weight: 400, color: "#fff" }, "box", true).box).toEqual({ color: "#000000", opacity: 0.6, padX: 0.28, padY: 0.14, radius: 0.12 });
  });
});
