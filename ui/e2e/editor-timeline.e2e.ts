// The timeline and the window content editor's keyframe lane against the
// real backend: zooming and pressing the painted timeline, keyframes chosen
// with a band and eased from the bar above them, the lane's zoom, the B-roll
// bar snapping to the segment's edges, and a clip with an item in every lane
// on a small window (the preview keeps the most of it; its text breaks as the
// export's does).
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { defaultForm, pipelineConfig } from "../src/getclips/config";
import { toDraft } from "../src/editor/document";
import { BUILT_IN_TEXT_STYLES, defaultCaptionStyle } from "../src/styles/records";
import { blankDoc } from "../src/test/editorDoc";
import { drawn, invokeIn, launchBrowser, newSessionContext, SECRET_HEADER, SECRET_STORAGE_KEY, startApp, watchConsoleErrors, type RunningApp } from "./support";
import { pictureOnFailure } from "./pictures";
import { APP_ID, ffmpeg } from "./talkRun";
import { tempDir } from "./tempDirs";

const SECS = 12;
const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;

interface StoredWindow {
  keys: { t: number; ease: string }[] | null;
  broll?: { start: number; end: number };
}
type Stored = { draft: { segments: { windows: StoredWindow[] | null }[] } } | null;

describe("the timeline and the keyframe lane", () => {
  let app: RunningApp;
  let browser: Browser;
  let song = "";
  let logo = "";
  const consoleErrors: string[] = [];

  beforeAll(async () => {
    const work = tempDir("brolvek-timeline-");
    const source = join(work, "bars.mp4");
    ffmpeg([
      "-f", "lavfi", "-i", `testsrc2=size=640x360:rate=25:duration=${SECS}`,
      "-f", "lavfi", "-i", `sine=frequency=330:duration=${SECS}`,
      "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", source,
    ]);
    app = await startApp({ BROLVEK_JOBS: "2" });
    browser = await launchBrowser();
    const library = join(app.dataHome, APP_ID, "library");
    mkdirSync(library, { recursive: true });
    const footage = join(library, "green.mp4");
    ffmpeg(["-f", "lavfi", "-i", "color=c=0x00ff00:s=320x240:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", footage]);
    song = join(library, "song.mp3");
    ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:duration=4", song]);
    logo = join(library, "logo.png");
    ffmpeg(["-f", "lavfi", "-i", "color=c=0xff0000:s=64x64", "-frames:v", "1", logo]);
    const config = JSON.stringify(pipelineConfig({ ...defaultForm(), range: [0, SECS] }, null));
    const rows = [
      `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES ('video-bars', 'bars.mp4', 'file', ${sql(source)}, ${sql(source)}, ${SECS}, 640, 360, 25, 1000)`,
      `INSERT INTO asset (id, kind, name, description, tags, path, duration_ms, muted) VALUES ('asset-green', 'footage', 'Green field', 'All green', '["nature"]', ${sql(footage)}, 4000, 1)`,
      `INSERT INTO job (id, video_id, kind, pipeline_config, status, started_at, completed_at) VALUES ('job-bars', 'video-bars', 'get-clips', ${sql(config)}, 'completed', datetime('now'), datetime('now'))`,
      `INSERT INTO asset (id, kind, name, description, tags, path, duration_ms, muted) VALUES ('asset-song', 'song', 'Sine', 'A tone', '[]', ${sql(song)}, 4000, 0)`,
      ...["keys", "broll", "tour", "items"].map(
        (c) =>
          `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path) VALUES ('clip-${c}', 'video-bars', 'job-bars', 'Clip ${c}', 'A clip', 0.9, 'rendered', '[{"start_ms":1000,"end_ms":9000}]', ${sql(source)})`,
      ),
    ];
    execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(app.dataHome, APP_ID, "brolvek.db"), rows.join(";\n")]);
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  async function openEditor(clipId: string, options: { tourSeen?: boolean; viewport?: { width: number; height: number } } = {}): Promise<Page> {
    const context = await newSessionContext(browser, app, { viewport: options.viewport ?? { width: 1440, height: 900 }, locale: "en-US" });
    if (options.tourSeen !== false) await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ editor: true })));
    const page = await context.newPage();
    watchConsoleErrors(page, clipId, consoleErrors);
    await page.goto(new URL(`/editor?clip=${clipId}`, app.url).toString());
    await page.getByTestId("editor-workspace").waitFor();
    await expect.poll(() => page.getByTestId("editor-video").evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThanOrEqual(2);
    return page;
  }

  /** Waits until the dialog has grown in, so that its lane is measured where it stays. */
  const settled = (page: Page) =>
    page.waitForFunction(() =>
      document.querySelector("[data-testid=window-content]")!.closest("dialog")!.getAnimations({ subtree: true }).every((a) => a.playState !== "running"),
    );

  /**
   * The element's box once two reads a frame apart agree: the lane's ruler
   * takes its width from a resize observer, which under load reports after
   * the lane has appeared.
   */
  async function steadyBox(page: Page, testId: string) {
    const read = () => page.getByTestId(testId).evaluate((el) => new Promise<string>((done) => requestAnimationFrame(() => done(JSON.stringify(el.getBoundingClientRect())))));
    let last = "";
    await expect.poll(async () => last === (last = await read()), { interval: 50 }).toBe(true);
    return (await page.getByTestId(testId).boundingBox())!;
  }

  async function openContent(page: Page): Promise<void> {
    await page.getByTestId("editor-window").first().click({ position: { x: 20, y: 20 } });
    await page.getByTestId("editor-window-crop").click();
    await page.getByTestId("window-content").waitFor();
    await settled(page);
  }

  const storedWindow = async (page: Page, clipId: string) =>
    (await invokeIn<Stored>(page, "get_clip_draft", { clipId })).value?.draft.segments[0]?.windows?.[0] ?? null;

  it("opens the guided tour on the first visit only; its window-content step shows a window's toolbar", async () => {
    const page = await openEditor("clip-tour", { tourSeen: false });
    const tour = page.getByTestId("tour");
    await expect.poll(() => tour.getByRole("heading").textContent()).toBe("Welcome to the clip editor");
    const titles: string[] = [];
    for (;;) {
      const title = (await tour.getByRole("heading").textContent())!;
      titles.push(title);
      if (title === "Window content") await expect.poll(() => page.getByTestId("editor-window-toolbar").isVisible()).toBe(true);
      if (title === "Fixed or moving?") break;
      await tour.getByRole("button", { name: "Continue" }).click();
      await expect.poll(() => tour.getByRole("heading").textContent()).not.toBe(title);
    }
    expect(titles).toHaveLength(12);
    expect(await tour.locator("th").allTextContents()).toEqual(["", "Fixed", "Moving", "Crop", "Editing", "Motion", "Best for"]);
    pictureOnFailure(page, "tour");
    await tour.getByRole("button", { name: "Finish" }).click();
    await expect.poll(() => tour.count()).toBe(0);
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem("brolvek-tutorials") ?? "{}").editor)).toBe(true);
    await page.reload();
    await page.getByTestId("editor-workspace").waitFor();
    // The tour would open as the workspace becomes ready to use.
    await expect.poll(() => page.getByTestId("editor-workspace").locator("[inert]").count()).toBe(0);
    await drawn(page);
    expect(await tour.count()).toBe(0);
    await page.context().close();
  }, 120_000);

  it("on a narrow window, shows the hidden transcript panel while the tour is about it, and hides it after", async () => {
    const page = await openEditor("clip-tour", { tourSeen: false, viewport: { width: 800, height: 600 } });
    // The backend keeps the tours seen in earlier pages: forget them, so this page shows the tour.
    await page.evaluate(
      async ([header, secretKey]) => {
        await fetch("/storage", {
          method: "POST",
          headers: { "Content-Type": "application/json", [header]: sessionStorage.getItem(secretKey) ?? "" },
          body: JSON.stringify({ "brolvek-tutorials": null }),
        });
        localStorage.removeItem("brolvek-tutorials");
      },
      [SECRET_HEADER, SECRET_STORAGE_KEY] as const,
    );
    await page.reload();
    const tour = page.getByTestId("tour");
    const column = page.getByTestId("transcript-column");
    await expect.poll(() => tour.getByRole("heading").textContent()).toBe("Welcome to the clip editor");
    expect(await column.isVisible()).toBe(false);
    for (const [title, shown] of [["Edit by text", true], ["Add more of the video", true], ["Timeline", false]] as const) {
      await tour.getByRole("button", { name: "Continue" }).click();
      await expect.poll(() => tour.getByRole("heading").textContent()).toBe(title);
      await expect.poll(() => column.isVisible()).toBe(shown);
    }
    pictureOnFailure(page, "tour-narrow");
    // The header's toggle still opens it on demand once the tour has moved on.
    await tour.getByRole("button", { name: "Skip tour" }).click();
    await page.getByTestId("transcript-toggle").click();
    await expect.poll(() => column.isVisible()).toBe(true);
    await page.context().close();
  }, 120_000);

  it("zooms the painted timeline around the pointer and selects the segment pressed", async () => {
    const page = await openEditor("clip-keys");
    const segment = page.getByTestId("timeline-segment").first();
    const fitted = (await segment.boundingBox())!;
    const tracks = (await page.getByTestId("timeline-tracks").boundingBox())!;
    await page.mouse.move(tracks.x + tracks.width / 2, tracks.y + tracks.height / 2);
    for (let i = 0; i < 4; i++) await page.mouse.wheel(0, -120);
    // The 8 s clip fits at 180 px/s in this window; the zoom stops at 200 px/s.
    await expect.poll(async () => Math.round((await segment.boundingBox())!.width)).toBe(1600);
    await page.mouse.click(tracks.x + tracks.width / 2, tracks.y + tracks.height - 30);
    await expect.poll(() => segment.getAttribute("data-selected")).toBe("true");
    await expect.poll(async () => Number(await page.getByTestId("timeline-canvas").getAttribute("data-stills")), { timeout: 30_000 }).toBeGreaterThan(0);
    pictureOnFailure(page, "zoomed");
    await page.getByTestId("timeline-fit").click();
    await expect.poll(async () => Math.round((await segment.boundingBox())!.width)).toBe(Math.round(fitted.width));
    await page.context().close();
  });

  it("selects keyframes with a band, eases between them from the bar and zooms the lane", async () => {
    const page = await openEditor("clip-keys");
    await openContent(page);
    await page.getByTestId("window-content-type").selectOption("dynamic");
    // The lane appears and the dialog grows to hold it.
    await page.getByTestId("window-content-lane").waitFor();
    await settled(page);
    const ruler = await steadyBox(page, "window-content-ruler");
    const crop = (await page.getByTestId("window-content-crop").boundingBox())!;
    // Two more keys: the crop zoomed at half and at three quarters of the segment.
    for (const at of [0.5, 0.75]) {
      await page.mouse.click(ruler.x + ruler.width * at, ruler.y + ruler.height / 2);
      await page.mouse.move(crop.x + crop.width / 2, crop.y + crop.height / 2);
      await page.mouse.wheel(0, -120);
    }
    await expect.poll(() => page.getByTestId("window-content-key").count()).toBe(3);

    // A band from 40 % to 90 % of the track takes the two later groups only.
    const track = (await page.getByTestId("window-content-track").boundingBox())!;
    const y = track.y + track.height - 6;
    await page.mouse.move(track.x + track.width * 0.4, y);
    await page.mouse.down();
    await page.mouse.move(track.x + track.width * 0.9, y, { steps: 6 });
    await expect.poll(() => page.getByTestId("window-content-band").count()).toBe(1);
    await page.mouse.up();
    expect(await page.getByTestId("window-content-key").evaluateAll((keys) => keys.map((k) => k.getAttribute("data-selected") === "true"))).toEqual([false, true, true]);
    await expect.poll(() => page.getByTestId("window-content-band").count()).toBe(0);

    // The bar above them marks "None" until an ease is chosen from its menu.
    const bar = page.getByTestId("window-content-ease");
    expect(await page.getByTestId("window-content-ease-none").getAttribute("aria-pressed")).toBe("true");
    await page.getByTestId("window-content-ease-more").click();
    await bar.locator("[data-ease=ease-in-out]").click();
    expect(await page.getByTestId("window-content-ease-smooth").getAttribute("aria-pressed")).toBe("true");

    // "+" zooms the lane in: its content outgrows it and the ruler counts tenths.
    const lane = page.getByTestId("window-content-lane");
    for (let i = 0; i < 6; i++) await page.keyboard.press("+");
    await expect.poll(() => lane.evaluate((el) => el.scrollWidth > el.clientWidth * 4)).toBe(true);
    expect(await page.getByTestId("window-content-ruler").textContent()).toMatch(/\d:\d\d\.\d/);
    pictureOnFailure(page, "keyframes");
    await page.getByRole("button", { name: "Fit segment" }).click();
    await expect.poll(() => lane.evaluate((el) => el.scrollWidth <= el.clientWidth + 1)).toBe(true);

    await page.getByTestId("window-content-apply").click();
    await expect.poll(async () => (await storedWindow(page, "clip-keys"))?.keys?.map((k) => k.ease)).toEqual(["none", "none", "ease-in-out"]);
    await page.context().close();
  });

  it("snaps the B-roll bar to the segment's start and removes it with Delete", async () => {
    const page = await openEditor("clip-broll");
    await page.getByTestId("editor-window").first().click({ position: { x: 20, y: 20 } });
    await page.getByTestId("editor-window-add-broll").click();
    await page.getByTestId("broll-item").first().click();
    await page.getByTestId("window-content").waitFor();
    await settled(page);
    // Trim the fill's end to the middle of the segment.
    const bar = page.getByTestId("window-content-broll-bar");
    const whole = (await bar.boundingBox())!;
    const end = (await page.getByTestId("window-content-broll-end").boundingBox())!;
    await page.mouse.move(end.x + end.width / 2, end.y + end.height / 2);
    await page.mouse.down();
    await page.mouse.move(whole.x + whole.width / 2, end.y + end.height / 2, { steps: 5 });
    await page.mouse.up();
    // Move it 100 px right, then back to 3 px short of where it began: it snaps onto the segment's start.
    const half = (await bar.boundingBox())!;
    const from = { x: half.x + half.width / 2, y: half.y + half.height / 2 };
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 100, from.y, { steps: 5 });
    await expect.poll(async () => (await bar.boundingBox())!.x).toBeGreaterThan(half.x + 90);
    await page.mouse.move(from.x + 3, from.y, { steps: 5 });
    await page.mouse.up();
    await expect.poll(async () => Math.abs((await bar.boundingBox())!.x - half.x)).toBeLessThan(1);
    expect(await bar.getAttribute("data-selected")).toBe("true");
    await page.getByTestId("window-content-apply").click();
    await expect.poll(async () => (await storedWindow(page, "clip-broll"))?.broll?.start).toBe(1000);

    // Pressed again in a new dialog, the bar goes with Delete.
    await page.getByTestId("editor-window").first().click({ position: { x: 20, y: 20 } });
    await page.getByTestId("editor-window-crop").click();
    await page.getByTestId("window-content").waitFor();
    await settled(page);
    await bar.click();
    await page.keyboard.press("Delete");
    await expect.poll(() => bar.count()).toBe(0);
    await page.context().close();
    expect(consoleErrors).toEqual([]);
  });

  describe("a clip with an item in every lane", () => {
    // Hebrew, then Chinese, an emoji and a quoted word: the export breaks it
    // after the Hebrew at this size and lays each line out in its own direction.
    const MIXED = 'שלום עולם 你好世界 😀 "hi"';
    const words = MIXED.toUpperCase().split(" ");

    async function openItems(viewport: { width: number; height: number }): Promise<Page> {
      const context = await newSessionContext(browser, app, { viewport, locale: "en-US" });
      await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ editor: true })));
      const page = await context.newPage();
      watchConsoleErrors(page, "clip-items", consoleErrors);
      await page.goto(new URL("/videos", app.url).toString());
      const doc = blankDoc({
        segments: [{ start_ms: 1000, end_ms: 9000, layout: "Fill", windows: null }],
        colorFx: [{ effect: "warm", start: 0, end: 3000 }],
        texts: [{ id: 1, track: 0, start: 0, end: 8000, content: MIXED, style: structuredClone(BUILT_IN_TEXT_STYLES[0]!.style), x: 0.5, y: 0.4, size: 70 }],
        caption: { start: 0, end: 8000, full: true, style: defaultCaptionStyle(), x: 0.5, y: 0.82, size: 50 },
        musics: [{ id: 2, start: 0, end: 4000, assetId: "asset-song", path: song, name: "Sine" }],
        watermarks: [{ id: 3, start: 0, end: 8000, path: logo, x: 0.85, y: 0.08, size: 12, opacity: 100 }],
      });
      expect((await invokeIn(page, "save_clip_draft", { clipId: "clip-items", draft: toDraft(doc) })).status).toBe(200);
      await page.goto(new URL("/editor?clip=clip-items", app.url).toString());
      await page.getByTestId("editor-workspace").waitFor();
      await page.getByRole("button", { name: "Continue my draft" }).click();
      await page.getByTestId("text-overlay").waitFor();
      return page;
    }

    it("keeps the preview the larger part of an 800x600 window; the lanes scroll", async () => {
      const page = await openItems({ width: 800, height: 600 });
      pictureOnFailure(page, "items-800");
      const preview = (await page.getByTestId("editor-preview-frame").boundingBox())!;
      const tracks = page.getByTestId("timeline-tracks");
      const lanes = await tracks.evaluate((el) => ({ shown: el.clientHeight, all: el.scrollHeight }));
      // Every lane is there, and those that do not fit scroll into view.
      expect(lanes.all).toBeGreaterThan(lanes.shown);
      expect(lanes.shown).toBeLessThanOrEqual(0.3 * 600 + 12);
      // The preview is taller than the whole timeline below it (toolbar and lanes).
      expect(preview.height).toBeGreaterThan(600 - (preview.y + preview.height));
      expect(preview.width).toBeGreaterThanOrEqual(160);
      await page.context().close();
    });

    it("breaks and orders the text's lines as the export does", async () => {
      const page = await openItems({ width: 1440, height: 900 });
      const lines = await page.getByTestId("text-overlay").locator("[data-line]").evaluateAll((all) =>
        all.map((line) => ({ text: line.querySelector("span.relative > span:last-child")!.textContent, dir: line.getAttribute("dir") })),
      );
      expect(lines).toEqual([
        { text: words.slice(0, 2).join(" "), dir: "rtl" },
        { text: words.slice(2).join(" "), dir: "ltr" },
      ]);
      // The Chinese word stands whole at the left of its line, as it reads.
      const chinese = await page.getByTestId("text-overlay").locator("[data-line]").nth(1).evaluate((line) => {
        const fill = line.querySelector("span.relative > span:last-child")!.firstChild!;
        const at = (i: number) => {
          const range = document.createRange();
          range.setStart(fill, i);
          range.setEnd(fill, i + 1);
          return range.getBoundingClientRect();
        };
        return { firstTop: at(0).top, lastTop: at(3).top, firstLeft: at(0).left, quoteLeft: at(fill.textContent!.length - 1).left };
      });
      expect(chinese.lastTop).toBe(chinese.firstTop);
      expect(chinese.firstLeft).toBeLessThan(chinese.quoteLeft);
      await page.context().close();
      expect(consoleErrors).toEqual([]);
    });
  });
});
