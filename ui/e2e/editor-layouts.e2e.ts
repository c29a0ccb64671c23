// Layouts and windows of the clip editor against the real backend. A source
// whose left half is red and right half blue tells from any pixel which side
// of the picture a window shows; a portrait on one side of a dark frame tells
// whether face tracking moved the window onto the face. Exports are read back
// with ffmpeg and compared with screenshots of the preview.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { defaultForm, pipelineConfig } from "../src/getclips/config";
import { exportFromEditor, invokeIn, launchBrowser, newSessionContext, startApp, watchConsoleErrors, type RunningApp } from "./support";
import { pictureOnFailure } from "./pictures";
import { APP_ID, ffmpeg } from "./talkRun";
import { tempDir } from "./tempDirs";

const SECS = 12;
const PORTRAIT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const CAMERAMAN = "/usr/lib/python3/dist-packages/skimage/data/camera.png";
const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;
type Rgb = [number, number, number];

/** Left half red, right half blue, with a tone for the talk analysis to hear. */
function makeSidesSource(dir: string): string {
  const out = join(dir, "sides.mp4");
  ffmpeg([
    "-f", "lavfi", "-i", `color=c=red:s=320x360:r=25:d=${SECS}`,
    "-f", "lavfi", "-i", `color=c=blue:s=320x360:r=25:d=${SECS}`,
    "-f", "lavfi", "-i", `sine=frequency=330:duration=${SECS}`,
    "-filter_complex", "[0:v][1:v]hstack=inputs=2,format=yuv420p[v]",
    "-map", "[v]", "-map", "2:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-shortest", out,
  ]);
  return out;
}

/** A real face on the left of a dark landscape frame, with a voice. */
function makeFaceSource(dir: string): string {
  const speech = join(dir, "voice.wav");
  execFileSync("espeak-ng", ["-s", "150", "-w", speech, "Here is the one habit that changed how our team works. We removed two tools and every meeting got shorter."]);
  const out = join(dir, "face.mp4");
  ffmpeg([
    "-f", "lavfi", "-i", `color=c=0x101010:s=1280x720:r=25:d=${SECS}`,
    "-loop", "1", "-i", PORTRAIT,
    "-i", speech,
    "-filter_complex", "[1:v]scale=420:420[p];[0:v][p]overlay=x=50:y=150:shortest=1,format=yuv420p[v]",
    "-map", "[v]", "-map", "2:a", "-af", "apad", "-t", String(SECS), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", out,
  ]);
  return out;
}

/** Two people, one on each side of a dark frame, and a voice. */
function makeTwoFacesSource(dir: string): string {
  const speech = join(dir, "two-voice.wav");
  execFileSync("espeak-ng", ["-s", "150", "-w", speech, "We talk about the habit that changed how our team works, and what we removed."]);
  const out = join(dir, "two.mp4");
  ffmpeg([
    "-f", "lavfi", "-i", `color=c=0x101010:s=1280x720:r=25:d=${SECS}`,
    "-loop", "1", "-i", PORTRAIT, "-loop", "1", "-i", CAMERAMAN, "-i", speech,
    "-filter_complex", "[1:v]scale=360:360[a];[2:v]scale=360:360,format=rgb24[b];[0:v][a]overlay=x=60:y=180:shortest=1[l];[l][b]overlay=x=860:y=180:shortest=1,format=yuv420p[v]",
    "-map", "[v]", "-map", "3:a", "-af", "apad", "-t", String(SECS), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", out,
  ]);
  return out;
}

/** One frame of a file at `atS` seconds, scaled to w x h, as RGB rows. */
function frameOf(file: string, atS: number, w: number, h: number): Buffer {
  return execFileSync("ffmpeg", ["-v", "error", "-nostdin", "-ss", String(atS), "-i", file, "-frames:v", "1", "-vf", `scale=${w}:${h}`, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], {
    maxBuffer: 1 << 24,
  });
}
const pixel = (raw: Buffer, w: number, x: number, y: number): Rgb => {
  const i = (y * w + x) * 3;
  return [raw[i]!, raw[i + 1]!, raw[i + 2]!];
};
/** The nearest of the fixture's three colours. */
function colourName([r, g, b]: Rgb): "red" | "blue" | "black" | "other" {
  if (r > 150 && g < 90 && b < 90) return "red";
  if (b > 150 && r < 90 && g < 90) return "blue";
  if (r < 40 && g < 40 && b < 40) return "black";
  return "other";
}

/** Points of the frame (fractions) away from window edges. */
const PROBES: [number, number][] = [
  [0.25, 0.1],
  [0.68, 0.12],
  [0.25, 0.5],
  [0.75, 0.5],
  [0.1, 0.9],
];

describe("editor layouts and the preview", () => {
  let app: RunningApp;
  let browser: Browser;
  let work: string;
  const consoleErrors: string[] = [];

  beforeAll(async () => {
    work = tempDir("brolvek-layouts-");
    const sides = makeSidesSource(work);
    const face = makeFaceSource(work);
    const two = makeTwoFacesSource(work);
    app = await startApp({ BROLVEK_JOBS: "2" });
    browser = await launchBrowser();
    // Library media lives in the library folder of the data directory.
    const library = join(app.dataHome, APP_ID, "library");
    mkdirSync(library, { recursive: true });
    const footage = join(library, "green.mp4");
    ffmpeg(["-f", "lavfi", "-i", "color=c=0x00ff00:s=320x240:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", footage]);
    const config = JSON.stringify(pipelineConfig({ ...defaultForm(), range: [0, SECS] }, null));
    const rows = [
      `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES ('video-sides', 'sides.mp4', 'file', ${sql(sides)}, ${sql(sides)}, ${SECS}, 640, 360, 25, 1000)`,
      `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES ('video-face', 'face.mp4', 'file', ${sql(face)}, ${sql(face)}, ${SECS}, 1280, 720, 25, 1000)`,
      `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES ('video-two', 'two.mp4', 'file', ${sql(two)}, ${sql(two)}, ${SECS}, 1280, 720, 25, 1000)`,
      // The clip runs to the video's very end, and the video has no sound summary of a run.
      `INSERT INTO job (id, video_id, kind, pipeline_config, status, started_at, completed_at) VALUES ('job-two', 'video-two', 'get-clips', ${sql(config)}, 'completed', datetime('now'), datetime('now'))`,
      `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path) VALUES ('clip-two', 'video-two', 'job-two', 'Two people', 'Both', 0.9, 'rendered', '[{"start_ms":0,"end_ms":${SECS * 1000}}]', ${sql(two)})`,
      `INSERT INTO asset (id, kind, name, description, tags, path, duration_ms, muted) VALUES ('asset-green', 'footage', 'Green field', 'All green', '["nature"]', ${sql(footage)}, 4000, 1)`,
      ...["sides", "face", "drag", "broll", "nostream"].flatMap((v) => [
        `INSERT INTO job (id, video_id, kind, pipeline_config, status, started_at, completed_at) VALUES ('job-${v}', 'video-${v === "face" ? v : "sides"}', 'get-clips', ${sql(config)}, 'completed', datetime('now'), datetime('now'))`,
        `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path) VALUES ('clip-${v}', 'video-${v === "face" ? v : "sides"}', 'job-${v}', 'Clip ${v}', 'A clip', 0.9, 'rendered', '[{"start_ms":1000,"end_ms":9000}]', ${sql(v === "face" ? face : sides)})`,
      ]),
    ];
    execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(app.dataHome, APP_ID, "brolvek.db"), rows.join(";\n")]);
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  async function openEditor(clipId: string, output: string, options: { frameStreams?: boolean } = {}): Promise<Page> {
    const context = await newSessionContext(browser, app, { viewport: { width: 1440, height: 900 }, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ editor: true })));
    // The desktop window's web view gives no stream of a video element's frames.
    if (options.frameStreams === false) await context.addInitScript(() => delete (HTMLMediaElement.prototype as { captureStream?: unknown }).captureStream);
    const page = await context.newPage();
    watchConsoleErrors(page, clipId, consoleErrors);
    await page.route(
      (url) => decodeURIComponent(url.pathname).endsWith("/ipc/plugin:dialog|save"),
      (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(output) }),
    );
    await page.goto(new URL(`/editor?clip=${clipId}`, app.url).toString());
    await page.getByTestId("editor-workspace").waitFor();
    await expect.poll(() => page.getByTestId("editor-video").evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThanOrEqual(2);
    return page;
  }

  /** The output frame as the preview shows it, read back from a screenshot. */
  async function shownFrame(page: Page): Promise<{ raw: Buffer; w: number; h: number }> {
    const frame = page.getByTestId("editor-preview-box");
    const b = (await frame.boundingBox())!;
    const w = Math.round(b.width);
    const h = Math.round(b.height);
    const png = await frame.screenshot({ animations: "disabled" });
    const raw = execFileSync("ffmpeg", ["-v", "error", "-nostdin", "-f", "png_pipe", "-i", "pipe:0", "-vf", `scale=${w}:${h}`, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], {
      input: png,
      maxBuffer: 1 << 26,
    });
    return { raw, w, h };
  }

  /** The preview's colours at the probe points. */
  const shownColours = async (page: Page) => {
    const { raw, w, h } = await shownFrame(page);
    return PROBES.map(([x, y]) => pixel(raw, w, Math.floor(x * w), Math.floor(y * h)));
  };

  async function exportTo(page: Page, file: string): Promise<void> {
    expect(await exportFromEditor(page)).toContain(file);
  }

  /** Steps the preview through Fill, Fit and Facecam, checking the colours at the five points; gives the reader of them. */
  async function showsFillFitAndFacecam(page: Page): Promise<() => Promise<string[]>> {
    const named = async () => (await shownColours(page)).map(colourName);
    // Fill on 9:16: the centre of the picture, red on the left and blue on the right.
    await expect.poll(named).toEqual(["red", "blue", "red", "blue", "red"]);
    await page.getByTestId("editor-layout").selectOption("Fit");
    // Letterboxed: black above and below the whole picture.
    await expect.poll(named).toEqual(["black", "black", "red", "blue", "black"]);
    await page.getByTestId("editor-layout").selectOption("Facecam");
    // The facecam circle at the top right shows the centre square: its left side red.
    await expect.poll(named).toEqual(["red", "red", "red", "blue", "red"]);
    return named;
  }

  it("shows each layout on the preview, and the export shows the same layout", async () => {
    const output = join(work, "sides-facecam");
    const page = await openEditor("clip-sides", output);
    const named = await showsFillFitAndFacecam(page);
    pictureOnFailure(page, "facecam");

    await exportTo(page, `${output}.mp4`);
    const W = 108;
    const H = 192;
    const raw = frameOf(`${output}.mp4`, 2, W, H);
    const exported = PROBES.map(([x, y]) => colourName(pixel(raw, W, Math.floor(x * W), Math.floor(y * H))));
    expect(exported).toEqual(await named());
    await page.context().close();
  }, 300_000);

  it("shows the same layouts where the web view has no stream of the video's frames", async () => {
    const page = await openEditor("clip-nostream", join(work, "unused-nostream"), { frameStreams: false });
    expect(await page.evaluate(() => "captureStream" in HTMLMediaElement.prototype)).toBe(false);
    const named = await showsFillFitAndFacecam(page);
    // Playing, the windows keep drawing the picture.
    const clock = () => page.getByTestId("editor-video").evaluate((v: HTMLVideoElement) => v.currentTime);
    const before = await clock();
    await page.keyboard.press("Space");
    await expect.poll(clock).toBeGreaterThan(before + 0.5);
    expect(await named()).toEqual(["red", "red", "red", "blue", "red"]);
    await page.close();
  }, 120_000);

  it("dragging a window makes the layout custom and the preview follows the window", async () => {
    const page = await openEditor("clip-drag", join(work, "unused"));

    await page.getByTestId("editor-layout").selectOption("Split");
    await expect.poll(() => page.getByTestId("editor-window").count()).toBe(2);
    const second = page.getByTestId("editor-window").nth(1);
    await second.waitFor();
    const box = (await second.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - 60, { steps: 4 });
    await page.mouse.up();
    await expect.poll(() => page.getByTestId("editor-layout").inputValue()).toBe("Custom");
    await page.getByTestId("editor-window-toolbar").waitFor();
    await page.getByTestId("editor-window-remove").click();
    await expect.poll(() => page.getByTestId("editor-window").count()).toBe(1);
    await page.keyboard.press("Control+z");
    await expect.poll(() => page.getByTestId("editor-window").count()).toBe(2);
    await page.context().close();
  }, 120_000);

  it("with face tracking on, the window finds the face on the side of the frame and the export shows it", async () => {
    const output = join(work, "face-tracked");
    const page = await openEditor("clip-face", output);
    /** The mean brightness of the middle of the shown frame. */
    const brightness = async () => {
      const { raw, w, h } = await shownFrame(page);
      let sum = 0;
      let n = 0;
      for (let y = Math.floor(h / 4); y < Math.floor((3 * h) / 4); y++)
        for (let x = Math.floor(w / 4); x < Math.floor((3 * w) / 4); x++, n++) sum += pixel(raw, w, x, y).reduce((a, b) => a + b, 0) / 3;
      return sum / n;
    };
    // The centre of the frame is dark before tracking.
    await expect.poll(brightness).toBeLessThan(40);
    // The run framed its clips by face: tracking starts on; turned off and on again, it analyses the clip.
    await expect.poll(() => page.getByTestId("editor-face-tracking").inputValue()).toBe("on");
    await page.getByTestId("editor-face-tracking").selectOption("off");
    await page.getByTestId("editor-face-tracking").selectOption("on");
    await page.getByTestId("editor-analysis-overlay").waitFor();
    await page.getByTestId("editor-analysis-overlay").waitFor({ state: "detached", timeout: 180_000 });
    await expect.poll(brightness, { timeout: 30_000 }).toBeGreaterThan(60);
    type Stored = { draft: { faceTracking: boolean; segments: { windows: { follows: unknown; keys: unknown[] | null }[] | null }[] } } | null;
    const followed = async () => {
      const d = (await invokeIn<Stored>(page, "get_clip_draft", { clipId: "clip-face" })).value?.draft;
      return d?.faceTracking === true && d.segments.some((s) => s.windows?.some((w) => w.follows !== null && (w.keys?.length ?? 0) > 0));
    };
    await expect.poll(followed).toBe(true);
    pictureOnFailure(page, "face-tracked");

    await exportTo(page, `${output}.mp4`);
    const W = 72;
    const H = 128;
    for (const at of [1, 4, 7]) {
      const raw = frameOf(`${output}.mp4`, at, W, H);
      let sum = 0;
      for (let y = H / 4; y < (3 * H) / 4; y++) for (let x = W / 4; x < (3 * W) / 4; x++) sum += pixel(raw, W, x, y).reduce((a, b) => a + b, 0) / 3;
      expect(sum / ((W / 2) * (H / 2)), `brightness at ${at} s`).toBeGreaterThan(60);
    }
    await page.context().close();
    expect(consoleErrors).toEqual([]);
  }, 400_000);

  it("a Split of two people, face tracked over a clip to the video's end, follows one person in each window", async () => {
    const page = await openEditor("clip-two", join(work, "unused-two"));
    await page.getByTestId("editor-layout").selectOption("Split");
    if ((await page.getByTestId("editor-face-tracking").inputValue()) === "on") await page.getByTestId("editor-face-tracking").selectOption("off");
    await page.getByTestId("editor-face-tracking").selectOption("on");
    await page.getByTestId("editor-analysis-overlay").waitFor();
    await page.getByTestId("editor-analysis-overlay").waitFor({ state: "detached", timeout: 300_000 });
    type Stored = { draft: { segments: { layout: string; windows: { follows: number | string | null; src: { cx: number }; keys: unknown[] | null }[] | null }[] } } | null;
    const windows = async () => (await invokeIn<Stored>(page, "get_clip_draft", { clipId: "clip-two" })).value?.draft.segments[0]?.windows ?? [];
    await expect.poll(async () => (await windows()).filter((w) => typeof w.follows === "number" && (w.keys?.length ?? 0) > 0).length, { timeout: 30_000 }).toBe(2);
    const [top, bottom] = await windows();
    expect(top!.follows).not.toBe(bottom!.follows);
    // One window looks at the left person, the other at the right one.
    expect([top!.src.cx, bottom!.src.cx].sort((a, b) => a - b).map((cx) => (cx < 0.5 ? "left" : "right"))).toEqual(["left", "right"]);
    pictureOnFailure(page, "split-two-people");
    await page.context().close();
  }, 400_000);

  it("library footage added as B-roll over the first half of the segment shows in the export there only", async () => {
    const output = join(work, "broll");
    const page = await openEditor("clip-broll", output);
    await page.getByTestId("editor-window").first().click({ position: { x: 20, y: 20 } });
    await page.getByTestId("editor-window-add-broll").click();
    await page.getByTestId("broll-picker").waitFor();
    await page.getByTestId("broll-item").first().click();
    await page.getByTestId("window-content").waitFor();
    // The fill covers the whole segment; its end is trimmed to the middle.
    // The dialog grows in: the bar is measured once its transitions are over.
    await page.waitForFunction(() =>
      document.querySelector("[data-testid=window-content]")!.closest("dialog")!.getAnimations({ subtree: true }).every((a) => a.playState !== "running"),
    );
    const bar = (await page.getByTestId("window-content-broll-bar").boundingBox())!;
    const end = (await page.getByTestId("window-content-broll-end").boundingBox())!;
    await page.mouse.move(end.x + end.width / 2, end.y + end.height / 2);
    await page.mouse.down();
    await page.mouse.move(bar.x + bar.width / 2, bar.y + bar.height / 2, { steps: 5 });
    await page.mouse.up();
    pictureOnFailure(page, "window-content");
    await page.getByTestId("window-content-apply").click();
    await page.getByTestId("editor-window-broll-badge").waitFor();
    type Stored = { draft: { segments: { windows: { broll?: { start: number; end: number; assetId: string } }[] | null }[] } } | null;
    await expect
      .poll(async () => (await invokeIn<Stored>(page, "get_clip_draft", { clipId: "clip-broll" })).value?.draft.segments[0]?.windows?.[0]?.broll?.assetId)
      .toBe("asset-green");
    const fill = (await invokeIn<Stored>(page, "get_clip_draft", { clipId: "clip-broll" })).value!.draft.segments[0]!.windows![0]!.broll!;
    expect(fill.start).toBe(1000);
    expect(Math.abs(fill.end - 5000)).toBeLessThan(400);

    await exportTo(page, `${output}.mp4`);
    const W = 36;
    const H = 64;
    const centre = (at: number) => pixel(frameOf(`${output}.mp4`, at, W, H), W, W / 2 - 6, H / 2);
    const green = ([r, g, b]: Rgb) => g > 150 && r < 90 && b < 90;
    // Timeline 0.5 s and 3 s lie in the fill (source 1.5 s and 4 s); 5.5 s and 7.5 s after it.
    expect([0.5, 3].map((at) => green(centre(at)))).toEqual([true, true]);
    expect([5.5, 7.5].map((at) => colourName(centre(at)))).toEqual(["red", "red"]);
    await page.setViewportSize({ width: 800, height: 600 });
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "brolvek-dark"));
    pictureOnFailure(page, "broll-800-dark");
    await page.context().close();
  }, 300_000);
});
