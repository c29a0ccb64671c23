import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createRoot } from "solid-js";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { createGetClipsForm, WIZARD_KEY } from "./form";
import { createMediaIntake, VIDEO_EXTENSIONS } from "./intake";
import type { FileSource } from "./config";
import { libraryIds, poolCount } from "./PoolDialog";

let bridge: MockBridge;
beforeEach(() => {
  bridge = createMockBridge();
  setBridge(bridge);
  sessionStorage.clear();
});
afterEach(() => sessionStorage.clear());

const settle = async () => {
  for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
};
const source = (duration: number): FileSource => ({
  type: "file", path: "/v.mp4", file_name: "v.mp4", duration_secs: duration, width: 1280, height: 720, fps: 30, file_size_bytes: 1, format_name: "mp4",
});

describe("Get Clips form", () => {
  it("sets the range from a new source, resets it without one, and keeps both through a saved configuration", async () => {
    bridge.handle("default_llm_model", () => ({ chosen: true, model: { provider: "openai", model: "openai-luna" } }));
    await createRoot(async (dispose) => {
      const f = createGetClipsForm(true);
      await settle();
      expect(f.form.model).toEqual({ provider: "openai", model: "openai-luna" });
      f.setSource(source(900));
      f.setRange([100, 700]);
      f.setSource(source(300));
      expect(f.form.range).toEqual([0, 300]);
      f.setRange([10, 200]);
      f.applyPreset({ detection: { genre: "cooking stream" }, layout: { ratio: "1:1" } });
      expect([f.form.source?.duration_secs, f.form.range]).toEqual([300, [10, 200]]);
      expect(f.form.detection).toMatchObject({ genre: "custom", custom_genre: "cooking stream" });
      f.setSource(null);
      expect(f.form.range).toEqual([0, 600]);
      await settle();
      expect(JSON.parse(sessionStorage.getItem(WIZARD_KEY)!).detection.custom_genre).toBe("cooking stream");
      dispose();
    });
  });

  it("keeps the user's model when the default arrives after they chose one", async () => {
    let answer!: (v: unknown) => void;
    bridge.handle("default_llm_model", () => new Promise((r) => (answer = r)));
    await createRoot(async (dispose) => {
      const f = createGetClipsForm(true);
      f.set("model", { provider: "local", model: "qwen3.5-9b" });
      answer({ chosen: true, model: { provider: "openai", model: "openai-sol" } });
      await settle();
      expect(f.form.model.model).toBe("qwen3.5-9b");
      dispose();
    });
  });

  it("restores the wizard from session storage and sends 720p sources in HD", async () => {
    sessionStorage.setItem(WIZARD_KEY, JSON.stringify({ source: source(600), range: [0, 600], layout: { ratio: "9:16", mode: "face", quality: "full_hd" } }));
    await createRoot(async (dispose) => {
      const f = createGetClipsForm(true);
      expect(f.form.source?.duration_secs).toBe(600);
      expect(f.fullHdOffered()).toBe(false);
      expect(f.config().layout.quality).toBe("hd");
      expect(bridge.calls.some((c) => c.name === "default_llm_model")).toBe(false);
      dispose();
    });
  });
});

describe("media intake", () => {
  const intake = () => {
    const probed: string[] = [];
    bridge.handle("probe_video", ({ path }) => {
      probed.push(path as string);
      return source(200);
    });
    let state!: ReturnType<typeof createMediaIntake<FileSource>>;
    const dispose = createRoot((d) => {
      state = createMediaIntake<FileSource>({
        extensions: VIDEO_EXTENSIONS,
        filterKey: "getClips.source.dialogFilter",
        probeFile: (path) => bridge.invoke("probe_video", { path }),
        probeLink: (url) => bridge.invoke("probe_url", { url }),
        onStart: () => {},
        onPicked: () => {},
        fallbacks: { badFile: "getClips.source.badFile", badType: "getClips.source.badType", badLink: "getClips.source.badLink" },
      });
      return d;
    });
    return { state: () => state, probed, dispose };
  };

  it("probes only the first of several dropped files, and refuses a file of another type", async () => {
    const { state, probed, dispose } = intake();
    await settle();
    bridge.emit("window://drag-enter", { paths: ["/a.mp4", "/notes.txt"] });
    expect(state().dragState()).toBe("invalid");
    bridge.emit("window://drag-drop", { paths: ["/a.mp4", "/b.mov", "/c.txt"] });
    await settle();
    expect(state().dragState()).toBe("idle");
    expect(probed).toEqual(["/a.mp4"]);
    bridge.emit("window://drag-drop", { paths: ["/notes.txt"] });
    expect(state().error()?.message).toBe("Brolvek can't use that file type. Add an MP4, MOV, MKV or WebM video instead.");
    bridge.emit("window://drag-drop", { paths: [] });
    expect(probed).toHaveLength(1);
    dispose();
  });

  it("refuses a file of another type that the file dialog hands back, and probes one of the right type", async () => {
    const { state, probed, dispose } = intake();
    const answers = ["/home/me/notes.txt", "/home/me/Talk.MP4"];
    bridge.handle("plugin:dialog|open", () => answers.shift() ?? null);
    await state().openDialog();
    expect(state().error()?.message).toBe("Brolvek can't use that file type. Add an MP4, MOV, MKV or WebM video instead.");
    expect(probed).toEqual([]);
    await state().openDialog();
    expect(state().error()).toBeNull();
    expect(probed).toEqual(["/home/me/Talk.MP4"]);
    dispose();
  });

  it("shows the backend's message or the fallback for a link, never with the support hint, and keeps the typed link on failure", async () => {
    const { state, dispose } = intake();
    bridge.handle("probe_url", () => {
      throw { message: "This video is private.", support: true };
    });
    state().setLink("  https://example.com/v  ");
    await state().pickLink();
    expect(state().error()).toEqual({ message: "This video is private.", support: false });
    expect(state().link()).toBe("  https://example.com/v  ");
    expect(bridge.calls.find((c) => c.name === "probe_url")?.args).toEqual({ url: "https://example.com/v" });
    dispose();
  });
});

describe("pools", () => {
  it("count only the library's items still present, and the plain length until the library is known", async () => {
    expect(poolCount(["s1", "gone", "s2"], new Set(["s1", "s2", "s3"]))).toBe(2);
    expect(poolCount(["s1", "gone"], undefined)).toBe(2);
    bridge.handle("list_assets", ({ kind }) => (kind === "footage" ? [{ id: "f1" }] : [{ id: "i1" }, { id: "i2" }]));
    expect([...(await libraryIds(["footage", "image"]))].sort()).toEqual(["f1", "i1", "i2"]);
  });
});
