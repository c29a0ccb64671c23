import { describe, expect, it } from "vitest";
import {
  changeRatio,
  checkSourceStep,
  defaultForm,
  effectiveQuality,
  formatClock,
  fullHdOffered,
  normaliseSections,
  pipelineConfig,
  presetSlices,
  readStoredForm,
  type FileSource,
} from "./config";
import { offlineNoticeKey } from "./checks";
import { accepted, droppedPath, extensionOf, typedFilePath, VIDEO_EXTENSIONS } from "./intake";
import { autoFit, captionFontPx, clampCentre, dragPosition, frameAspect, snapAxis } from "./placement";

const source = (duration: number, height = 1080): FileSource => ({
  type: "file",
  path: "/v.mp4",
  file_name: "v.mp4",
  duration_secs: duration,
  width: 1920,
  height,
  fps: 30,
  file_size_bytes: 1,
  format_name: "mov,mp4",
});

describe("configuration read back", () => {
  it.each([
    [0, null],
    [-3, null],
    [Number.NaN, null],
    ["7", null],
    [250, 100],
    [10.4, 10],
    [1, 1],
  ])("max_clips %s loads as %s", (stored, expected) => {
    expect(normaliseSections({ detection: { max_clips: stored } }, true).detection.max_clips).toBe(expected);
  });

  it("turns a free-text genre of a saved configuration into Custom, and keeps the form's own genre as stored", () => {
    const preset = normaliseSections({ detection: { genre: "cooking stream" } }, true).detection;
    expect([preset.genre, preset.custom_genre]).toEqual(["custom", "cooking stream"]);
    const own = normaliseSections({ detection: { genre: "custom", custom_genre: "cooking stream" } }, false).detection;
    expect([own.genre, own.custom_genre]).toEqual(["custom", "cooking stream"]);
    expect(normaliseSections({ detection: { genre: "vlog" } }, true).detection.genre).toBe("vlog");
  });

  it.each([
    [{ position: "top", offset_y: 50 }, 0.5, 0.48],
    [{ position: "middle" }, 0.5, 0.5],
    [{ position: "sideways", offset_y: -10 }, 0.5, 0.72],
    [{ offset_y: 40 }, 0.5, 1],
    [{ x: 0.2, y: 1.7 }, 0.2, 1],
    [{}, 0.5, 0.82],
  ])("captions %j sit at x %s, y %s", (stored, x, y) => {
    const c = normaliseSections({ captions: stored }, true).captions;
    expect(c.x).toBeCloseTo(x, 10);
    expect(c.y).toBeCloseTo(y, 10);
  });

  it("builds a style from the flat members of older versions", () => {
    const c = normaliseSections({ captions: { font: "Oswald", style: "karaoke", highlight_bg: "#ff0000", size: 400 } }, true).captions;
    expect(c.style.base).toMatchObject({ font: "Oswald", weight: 600, uppercase: true, color: "#ffffff" });
    expect(c.style.active).toEqual({ color: "#0b0f14", box: { color: "#ff0000", opacity: 1, padX: 0.28, padY: 0.22, radius: 0.24 } });
    expect(c.size).toBe(100);
  });

  it("clamps the logo, forces fit on fixed ratios and reads unknown values as their defaults", () => {
    const s = normaliseSections(
      { branding: { x: 120, y: -4, size: 2.6, opacity: 180.4 }, layout: { ratio: "1:1", mode: "face", quality: "8k" }, model: { provider: "x", model: "" } },
      true,
    );
    expect(s.branding).toMatchObject({ x: 100, y: 0, size: 4, opacity: 100 });
    expect(s.layout).toEqual({ ratio: "1:1", mode: "fit", quality: "hd" });
    expect(s.model).toEqual({ provider: "local", model: "qwen3.5-9b" });
    expect(normaliseSections({ layout: { ratio: "3:2", mode: "nope" } }, true).layout).toMatchObject({ ratio: "9:16", mode: "fit" });
  });

  it("treats an unreadable stored form as absent", () => {
    expect(readStoredForm("{oops")).toBeNull();
    expect(readStoredForm("[1]")).toBeNull();
    expect(readStoredForm(JSON.stringify({ source: source(900), range: [10, 300] }))?.range).toEqual([10, 300]);
  });
});

describe("configuration sent", () => {
  it.each([
    [792, true],
    [791, false],
    [null, true],
  ])("a source %s lines high offers Full HD: %s", (height, offered) => {
    expect(fullHdOffered(height)).toBe(offered);
  });

  it("sends HD for a 720p source even after Full HD was chosen, while a saved configuration keeps the choice", () => {
    const form = { ...defaultForm(), layout: { ratio: "9:16", mode: "face", quality: "full_hd" } };
    expect(effectiveQuality("full_hd", 720)).toBe("hd");
    expect(pipelineConfig(form, 720).layout.quality).toBe("hd");
    expect(presetSlices(form).layout.quality).toBe("full_hd");
    expect(pipelineConfig(form, 1080).layout.quality).toBe("full_hd");
  });

  it("sends a custom genre as its text, or as custom when empty; never the custom text itself", () => {
    const form = defaultForm();
    form.detection = { ...form.detection, genre: "custom", custom_genre: "  " };
    const sent = pipelineConfig(form, null);
    expect(sent.detection.genre).toBe("custom");
    expect(sent.detection).not.toHaveProperty("custom_genre");
    form.detection.custom_genre = " cooking stream ";
    expect(pipelineConfig(form, null).detection.genre).toBe("cooking stream");
    expect(Object.keys(sent)).toEqual(["range", "detection", "captions", "branding", "layout", "editing_style", "model"]);
  });

  it("remembers the portrait mode across ratios that force fit, and keeps it hidden under none", () => {
    let memory: string | null = "face";
    let layout = { ratio: "9:16", mode: "face", quality: "hd" };
    ({ layout, remembered: memory } = changeRatio(layout, memory, "1:1"));
    expect(layout.mode).toBe("fit");
    ({ layout, remembered: memory } = changeRatio(layout, memory, "16:9"));
    ({ layout, remembered: memory } = changeRatio(layout, memory, "9:16"));
    expect(layout.mode).toBe("face");
    ({ layout, remembered: memory } = changeRatio({ ...layout, mode: "facecam" }, "facecam", "none"));
    expect(layout).toMatchObject({ ratio: "none", mode: "facecam" });
  });
});

describe("source step", () => {
  it.each([
    ["/videos/talk.MP4", true],
    ["C:\\clips\\a.mkv", true],
    ["/videos/.mp4", false],
    ["/videos/notes.txt", false],
    ["/videos/archive.mp4/readme", false],
  ])("%s is accepted: %s", (path, ok) => {
    expect(accepted(path, VIDEO_EXTENSIONS)).toBe(ok);
  });

  it.each([
    ["/home/me/Videos/talk.mp4", "/home/me/Videos/talk.mp4"],
    ["  /home/me/talk.mp4 ", "/home/me/talk.mp4"],
    ["file:///home/me/My%20talk.mp4", "/home/me/My talk.mp4"],
    ["FILE://localhost/srv/a.mkv", "/srv/a.mkv"],
    ["file://fileserver/share/a.mp4", null],
    ["talk.mp4", null],
    ["~/talk.mp4", null],
    ["https://www.youtube.com/watch?v=1", null],
  ])("the typed %j names the file %j", (typed, path) => {
    expect(typedFilePath(typed)).toBe(path);
  });

  it("finds a dropped file's place in its uri-list, else in its text, never in its content alone", () => {
    const drop = (data: Record<string, string>) => droppedPath({ getData: (type: string) => data[type] ?? "" });
    expect(drop({ "text/uri-list": "# from the file manager\r\nhttps://example.com/x\r\nfile:///srv/talk%231.mp4\r\n" })).toBe("/srv/talk#1.mp4");
    expect(drop({ "text/plain": "/srv/talk.mp4\nsecond line" })).toBe("/srv/talk.mp4");
    expect(drop({})).toBeNull();
  });

  it("finds the extension of the last component only", () => {
    expect(extensionOf("/a.b/c")).toBeNull();
    expect(extensionOf("clip.Tar.GZ")).toBe("gz");
  });

  it.each([
    [null, [0, 600], "noSource"],
    [119, [0, 119], "rangeTooShort"],
    [120, [0, 120], null],
    [900, [100, 219], "rangeTooShort"],
    [10, [0, 10], "sourceTooShort"],
  ] as const)("a source of %s s with range %j gives %s", (duration, range, expected) => {
    const form = { ...defaultForm(), source: duration === null ? null : source(duration), range: [...range] as [number, number] };
    expect(checkSourceStep(form)).toBe(expected);
  });

  it.each([
    [0, "file", "local", null],
    [1, "file", "local", null],
    [0, "url", "local", "getClips.offline.link"],
    [1, "url", "local", "getClips.offline.link"],
    [0, "file", "openai", "getClips.offline.link"],
    [1, "file", "openai", "getClips.offline.openai"],
    [1, "url", "openai", "getClips.offline.openai"],
  ] as const)("offline on step %i with a %s source and the %s model, the notice is %s", (step, type, provider, key) => {
    const form = { source: { ...source(600), type } as unknown as FileSource, model: { provider, model: provider === "local" ? "qwen3.5-9b" : "openai-luna" } };
    expect(offlineNoticeKey(step, form)).toBe(key);
  });

  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [605, "10:05"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
  ])("%s s reads %s", (seconds, text) => {
    expect(formatClock(seconds)).toBe(text);
  });
});

describe("preview placement", () => {
  const frame = { width: 400, height: 800 };

  it("snaps the leading edge, trailing edge or centre to 0, ½ or 1 within 8 px, and keeps the block inside", () => {
    // A logo 40 px wide near the right edge: its right edge snaps to the frame's edge.
    expect(dragPosition({ x: 0.93, y: 0.3 }, { width: 40, height: 40 }, frame).x).toBeCloseTo(0.95, 10);
    // Centre within 8 px of the middle snaps to it.
    expect(snapAxis(0.51, 0.1, 8 / 400)).toBe(0.5);
    expect(snapAxis(0.3, 0.1, 8 / 400)).toBe(0.3);
    expect(clampCentre(0.99, 0.2)).toBeCloseTo(0.9, 10);
    expect(clampCentre(0.2, 1.3)).toBe(0.5);
  });

  it("shrinks a caption block wider than the frame and moves a block that pokes out back inside", () => {
    const fit = autoFit("caption", 100, { x: 0.5, y: 0.5 }, { width: 600, height: 100 }, frame);
    expect(fit).toEqual({ size: Math.round(((0.06 + 0.08) * (400 / 600) - 0.06) / 0.0008) });
    expect(autoFit("logo", 40, { x: 0.5, y: 0.5 }, { width: 800, height: 800 }, frame)).toEqual({ size: 20 });
    expect(autoFit("logo", 12, { x: 0.99, y: 0.5 }, { width: 40, height: 40 }, frame)).toEqual({ x: 0.95, y: 0.5 });
    expect(autoFit("logo", 12, { x: 0.5, y: 0.5 }, { width: 40, height: 40 }, frame)).toBeNull();
  });

  it("sizes caption text from the frame and reads frame proportions", () => {
    expect(captionFontPx(50, { width: 900, height: 1600 })).toBeCloseTo(0.1 * 900, 10);
    expect(frameAspect("4:5", null)).toEqual({ width: 4, height: 5 });
    expect(frameAspect("none", { width: 1280, height: 720 })).toEqual({ width: 1280, height: 720 });
    expect(frameAspect("none", null)).toEqual({ width: 4, height: 3 });
  });
});
