import { beforeEach, describe, expect, it, vi } from "vitest";
import { createRoot } from "solid-js";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { createClipExport, fullHdOffered, stageText, withMp4, type ExportRequest } from "./clipExport";
import { startingQuality } from "../videos/ClipExportActions";
import type { RunJob } from "../videos/records";

let bridge: MockBridge;
let saveAnswers: Array<string | null>;
beforeEach(() => {
  bridge = createMockBridge();
  setBridge(bridge);
  saveAnswers = ["/home/me/clips/mine"];
  bridge.handle("plugin:dialog|save", () => saveAnswers.shift() ?? null);
  bridge.handle("get_clip_plan", () => ({ ratio: "9:16", segments: [{ src_start_ms: 0, src_end_ms: 1000 }] }));
  bridge.handle("export_clip", () => null);
  bridge.handle("cancel_export", () => null);
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

function exporter() {
  return createRoot(() => createClipExport());
}

const request = (over: Partial<ExportRequest> = {}): ExportRequest => ({
  clipId: "c1",
  title: "a/b: c?",
  quality: "hd",
  plan: () => bridge.invoke("get_clip_plan", { clipId: "c1" }),
  ...over,
});

const progress = (over: Record<string, unknown>) => ({ clip_id: "c1", stage: "rendering", fraction: 0, status: "running", quality: null, error: null, ...over });

describe("export values", () => {
  it.each([
    ["/x/clip.mp4", "/x/clip.mp4"],
    ["/x/CLIP.MP4", "/x/CLIP.MP4"],
    ["/x/clip", "/x/clip.mp4"],
    ["/x/clip.mov", "/x/clip.mov.mp4"],
  ])("saves %j as %j", (chosen, path) => expect(withMp4(chosen)).toBe(path));

  it.each([
    [null, true],
    [720, false],
    [791, false],
    [792, true],
    [2160, true],
  ])("offers Full HD for a height of %j: %j", (height, offered) => expect(fullHdOffered(height)).toBe(offered));

  it("names the stage with its percent", () => {
    expect(stageText("preparing", 0.5)).toBe("Preparing…");
    expect(stageText("fetching", 0.254)).toBe("Preparing the Full HD source… 25%");
    expect(stageText("rendering", 1)).toBe("Rendering… 100%");
  });
});

describe("clip export", () => {
  it("asks where to save, sends the plan, follows only its clip and ends with the path", async () => {
    const run = exporter();
    await run.start(request({ quality: "full_hd" }));
    const save = bridge.calls.find((c) => c.name === "plugin:dialog|save")!;
    expect(save.args).toEqual({ options: { defaultPath: "a b c.mp4", filters: [{ name: "MP4 video", extensions: ["mp4"] }] } });
    const sent = bridge.calls.find((c) => c.name === "export_clip")!;
    expect(sent.args).toEqual({
      clipId: "c1",
      outputPath: "/home/me/clips/mine.mp4",
      plan: { ratio: "9:16", segments: [{ src_start_ms: 0, src_end_ms: 1000 }] },
      quality: "full_hd",
    });
    bridge.emit("export://progress", progress({ clip_id: "other", fraction: 0.9 }));
    bridge.emit("export://progress", progress({ stage: "fetching", fraction: 0.4 }));
    expect(run.state()).toMatchObject({ phase: "exporting", stage: "fetching", fraction: 0.4 });
    expect(run.busy()).toBe(true);
    bridge.emit("export://progress", progress({ status: "completed", fraction: 1, quality: "hd" }));
    expect(run.state()).toEqual({ phase: "done", clipId: "c1", path: "/home/me/clips/mine.mp4", hdFallback: true, missingFonts: [] });
    expect(bridge.listenerCount("export://progress")).toBe(0);
  });

  it("names the plan's fonts that are no longer installed when it ends", async () => {
    bridge.handle("list_fonts", () => [{ family: "Anton", path: "/f/anton.ttf", is_builtin: true, faces: [], wght_range: null }]);
    const plan = { caption: { style: { base: { font: "Gone Sans" } } }, texts: [{ style: { font: "ANTON" } }, { style: { font: "Gone Sans" } }] };
    const run = exporter();
    await run.start(request({ plan: async () => plan }));
    await settle();
    bridge.emit("export://progress", progress({ status: "completed", fraction: 1, quality: "hd" }));
    expect(run.state()).toMatchObject({ phase: "done", missingFonts: ["Gone Sans"] });
  });

  it("does nothing when the save dialog is cancelled, and starts once while busy", async () => {
    const run = exporter();
    saveAnswers = [null];
    await run.start(request());
    expect(run.state()).toEqual({ phase: "idle" });
    expect(bridge.calls.map((c) => c.name)).toEqual(["plugin:dialog|save"]);

    saveAnswers = ["/a.mp4", "/b.mp4"];
    await run.start(request());
    await run.start(request());
    expect(bridge.calls.filter((c) => c.name === "export_clip")).toHaveLength(1);
    bridge.emit("export://progress", progress({ status: "completed", quality: "hd" }));
    expect(run.state()).toMatchObject({ phase: "done", path: "/a.mp4", hdFallback: false });
  });

  it.each([
    ["a refusal with its own text", { message: "Another job is running.", support: false }, "Another job is running."],
    ["a refusal without text", new Error("network"), "Couldn't start the export. Try again."],
  ])("shows %s, offers no retry and stops listening", async (_, refusal, message) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.handle("export_clip", () => {
      throw refusal;
    });
    const run = exporter();
    await run.start(request());
    expect(run.state()).toMatchObject({ phase: "failed", error: { message }, retry: null });
    expect(bridge.listenerCount("export://progress")).toBe(0);
    expect(run.busy()).toBe(false);
    vi.restoreAllMocks();
  });

  it("fails to start a clip with no plan to send", async () => {
    bridge.handle("get_clip_plan", () => null);
    const run = exporter();
    await run.start(request());
    expect(run.state()).toMatchObject({ phase: "failed", error: { message: "Couldn't start the export. Try again." } });
    expect(bridge.calls.some((c) => c.name === "export_clip")).toBe(false);
  });

  it("shows a failure's text, or the catalogue's, and Retry starts again with the save dialog", async () => {
    const run = exporter();
    saveAnswers = ["/one.mp4", "/two.mp4", "/three.mp4"];
    await run.start(request());
    bridge.emit("export://progress", progress({ status: "failed", error: "The disk is full." }));
    expect(run.state()).toMatchObject({ phase: "failed", error: { message: "The disk is full.", support: false } });
    const state = run.state();
    if (state.phase !== "failed" || !state.retry) throw new Error("no retry offered");
    state.retry();
    await settle();
    expect(bridge.calls.filter((c) => c.name === "plugin:dialog|save")).toHaveLength(2);
    expect(run.state()).toMatchObject({ phase: "exporting", stage: "preparing" });
    bridge.emit("export://progress", progress({ status: "failed", error: null }));
    expect(run.state()).toMatchObject({ phase: "failed", error: { message: "The export couldn't finish. Try again." } });
  });

  it("sends a cancel asked before the export answered once it has", async () => {
    let answer: (value: null) => void = () => {};
    bridge.handle("export_clip", () => new Promise((resolve) => (answer = resolve)));
    const run = exporter();
    const starting = run.start(request());
    await settle();
    expect(run.state()).toMatchObject({ phase: "exporting", stage: "preparing" });
    run.cancel();
    await settle();
    expect(bridge.calls.some((c) => c.name === "cancel_export")).toBe(false);
    answer(null);
    await starting;
    await settle();
    expect(bridge.calls.filter((c) => c.name === "cancel_export")).toHaveLength(1);
  });

  it("cancels through the backend and closes on the cancelled event", async () => {
    const run = exporter();
    await run.start(request());
    run.cancel();
    run.cancel();
    await settle();
    expect(bridge.calls.filter((c) => c.name === "cancel_export").map((c) => c.args)).toEqual([{ clipId: "c1" }]);
    expect(run.state()).toMatchObject({ phase: "exporting", cancelling: true });
    bridge.emit("export://progress", progress({ status: "cancelled" }));
    expect(run.state()).toEqual({ phase: "idle" });
    expect(bridge.listenerCount("export://progress")).toBe(0);
  });
});

describe("gallery export quality", () => {
  it.each([
    ["full_hd", 1080, "full_hd"],
    ["full_hd", null, "full_hd"],
    ["full_hd", 720, "hd"],
    ["hd", 2160, "hd"],
    [undefined, 1080, "hd"],
  ])("a run asking %j of a video %j high starts at %j", (asked, height, quality) => {
    const job = { id: "j", kind: "get-clips", status: "completed", pipeline_config: asked ? { layout: { quality: asked } } : null } as unknown as RunJob;
    expect(startingQuality(job, { height })).toBe(quality);
  });
});
