// Exporting from the clip editor against the real backend: a clip cut in the
// editor is exported through the header's Export button, and the file holds
// exactly the edit. The source shows its own time: each second has a colour
// of its own, so every frame of the export tells which second it came from.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { defaultForm, pipelineConfig } from "../src/getclips/config";
import { launchBrowser, newSessionContext, startApp, storedCut, type RunningApp } from "./support";
import { APP_ID } from "./talkRun";
import { tempDir } from "./tempDirs";

const SOURCE_SECS = 20;
const FPS = 25;
const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;

/** The colour of second s: a corner of a 3 x 3 x 3 cube, far from every other. */
const colourOf = (s: number) => [s % 3, Math.floor(s / 3) % 3, Math.floor(s / 9) % 3].map((v) => v * 127.5);

function makeTimedSource(dir: string): string {
  const out = join(dir, "seconds.mp4");
  const picture =
    `color=c=black:s=320x240:r=${FPS}:d=${SOURCE_SECS},format=rgb24,` +
    "geq=r='127.5*mod(floor(T),3)':g='127.5*mod(floor(T/3),3)':b='127.5*mod(floor(T/9),3)'";
  execFileSync("ffmpeg", ["-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", `sine=frequency=330:duration=${SOURCE_SECS}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "12", "-c:a", "aac", "-shortest", out]);
  return out;
}

/** The source second of every tenth of a second of a file, read from its colour. */
function secondsShown(file: string): number[] {
  const raw = execFileSync("ffmpeg", ["-v", "error", "-nostdin", "-i", file, "-vf", "fps=10,scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], {
    maxBuffer: 1 << 24,
  });
  const shown: number[] = [];
  for (let i = 0; i + 2 < raw.length; i += 3) {
    const px = [raw[i]!, raw[i + 1]!, raw[i + 2]!];
    let best = 0;
    let bestDistance = Infinity;
    for (let s = 0; s < SOURCE_SECS; s++) {
      const d = colourOf(s).reduce((sum, c, k) => sum + (c - px[k]!) ** 2, 0);
      if (d < bestDistance) [best, bestDistance] = [s, d];
    }
    shown.push(best);
  }
  return shown;
}

describe("export from the clip editor", () => {
  let app: RunningApp;
  let browser: Browser;
  let work: string;
  const clipId = "clip-seconds";

  beforeAll(async () => {
    work = tempDir("brolvek-export-");
    const source = makeTimedSource(work);
    app = await startApp({ BROLVEK_JOBS: "2" });
    browser = await launchBrowser();
    const config = JSON.stringify(pipelineConfig({ ...defaultForm(), range: [0, SOURCE_SECS] }, null));
    execFileSync("sqlite3", [
      "-cmd",
      ".timeout 10000",
      join(app.dataHome, APP_ID, "brolvek.db"),
      [
        `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES ('video-seconds', 'seconds.mp4', 'file', ${sql(source)}, ${sql(source)}, ${SOURCE_SECS}, 320, 240, ${FPS}, 1000)`,
        `INSERT INTO job (id, video_id, kind, pipeline_config, status, started_at, completed_at) VALUES ('job-seconds', 'video-seconds', 'get-clips', ${sql(config)}, 'completed', datetime('now'), datetime('now'))`,
        `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path) VALUES (${sql(clipId)}, 'video-seconds', 'job-seconds', 'Counting seconds', 'Each second its colour', 0.9, 'rendered', '[{"start_ms":2000,"end_ms":16000}]', ${sql(source)})`,
      ].join(";\n"),
    ]);
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  async function pressAt(page: Page, fraction: number): Promise<void> {
    const box = (await page.getByTestId("timeline-tracks").boundingBox())!;
    await page.mouse.click(box.x + box.width * fraction, box.y + box.height - 30);
  }

  it("exports the edit: the file lasts as the timeline and holds no frame of the removed part", async () => {
    const context = await newSessionContext(browser, app, { viewport: { width: 1440, height: 900 }, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ editor: true })));
    const page = await context.newPage();
    const output = join(work, "counting");
    // The save dialog answers with a path the user typed without its extension.
    await page.route(
      (url) => decodeURIComponent(url.pathname).endsWith("/ipc/plugin:dialog|save"),
      (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(output) }),
    );
    await page.goto(new URL(`/editor?clip=${clipId}`, app.url).toString());
    await page.getByTestId("editor-workspace").waitFor();
    await expect.poll(() => page.getByTestId("editor-video").evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThanOrEqual(2);
    for (const fraction of [0.3, 0.7]) {
      await pressAt(page, fraction);
      await page.getByTestId("timeline-split").click();
    }
    await pressAt(page, 0.5);
    await page.getByTestId("timeline-delete").click();
    await expect.poll(() => page.getByTestId("timeline-segment").count()).toBe(2);
    await page.keyboard.press("Escape");
    await expect.poll(() => storedCut(page, clipId)).not.toBeNull();
    const kept = (await storedCut(page, clipId))!;

    // Every text the overlay's stage line shows, in order, until it has faded out.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { stageTexts: string[] }).stageTexts = seen;
      new MutationObserver(() => {
        const text = document.querySelector("[data-testid=export-stage]")?.textContent ?? "";
        if (text !== seen[seen.length - 1]) seen.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByTestId("editor-export").click();
    await page.getByTestId("export-done").waitFor({ timeout: 180_000 });
    expect(await page.getByTestId("export-done").textContent()).toContain(`${output}.mp4`);
    await expect.poll(() => page.locator("dialog[open] [data-testid=export-overlay]").count()).toBe(0);
    // The stage line is set in the same update that closes the dialog, so the observer has seen
    // whatever it showed as it closed.
    // Once rendering, the overlay never goes back to "Preparing…" (it did as it closed).
    const texts = await page.evaluate(() => (window as unknown as { stageTexts: string[] }).stageTexts);
    const rendering = texts.findIndex((x) => x.startsWith("Rendering"));
    expect(rendering).toBeGreaterThanOrEqual(0);
    expect(texts.slice(rendering).filter((x) => x.startsWith("Preparing"))).toEqual([]);

    const file = `${output}.mp4`;
    const timelineMs = kept.reduce((sum, s) => sum + Math.round(s.end_ms) - Math.round(s.start_ms), 0);
    const duration = Number(
      execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration", "-of", "csv=p=0", file]).toString().trim(),
    );
    expect(Math.abs(duration * 1000 - timelineMs)).toBeLessThanOrEqual(1000 / FPS);

    const shown = new Set(secondsShown(file));
    const removed: number[] = [];
    for (let s = Math.ceil(kept[0]!.end_ms / 1000); s + 1 <= kept[1]!.start_ms / 1000; s++) removed.push(s);
    expect(removed.length).toBeGreaterThan(1);
    for (const s of removed) expect(shown.has(s), `second ${s} was cut out`).toBe(false);
    // Both kept parts are there, either side of the cut.
    expect(shown.has(Math.floor(kept[0]!.start_ms / 1000) + 1)).toBe(true);
    expect(shown.has(Math.floor(kept[1]!.end_ms / 1000) - 1)).toBe(true);
    await context.close();
  }, 300_000);

  it("says a folder that is not there cannot take the clip, before rendering anything", async () => {
    const context = await newSessionContext(browser, app, { viewport: { width: 1440, height: 900 }, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ editor: true })));
    const page = await context.newPage();
    const folder = join(work, "gone", "exports");
    await page.route(
      (url) => decodeURIComponent(url.pathname).endsWith("/ipc/plugin:dialog|save"),
      (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(join(folder, "counting.mp4")) }),
    );
    await page.goto(new URL(`/editor?clip=${clipId}`, app.url).toString());
    await page.getByTestId("editor-workspace").waitFor();
    // The edit of the test above waits as a draft.
    await page.getByTestId("resume-draft").click();
    await page.getByTestId("resume-dialog").waitFor({ state: "detached" });
    await page.getByTestId("editor-export").click();
    const alert = page.getByRole("alert");
    await alert.waitFor();
    expect(await alert.textContent()).toContain(`Brolvek can't save the clip in ${folder}: the folder doesn't exist or can't be written to.`);
    expect(await alert.textContent()).not.toContain("Run Get Clips");
    expect(existsSync(folder)).toBe(false);
    await context.close();
  }, 120_000);

  it("exports to the path the user types where no save dialog can be shown", async () => {
    const context = await newSessionContext(browser, app, { viewport: { width: 1440, height: 900 }, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ editor: true })));
    const page = await context.newPage();
    await page.goto(new URL(`/editor?clip=${clipId}`, app.url).toString());
    await page.getByTestId("editor-workspace").waitFor();
    await page.getByTestId("resume-draft").click();
    await page.getByTestId("resume-dialog").waitFor({ state: "detached" });
    await page.getByTestId("editor-export").click();
    const prompt = page.getByTestId("typed-path");
    await prompt.waitFor();
    expect(await prompt.getByTestId("typed-path-field").getAttribute("placeholder")).toBe("/home/you/Videos/Counting seconds.mp4");
    const output = join(work, "typed", "counting");
    mkdirSync(join(work, "typed"));
    await prompt.getByTestId("typed-path-field").fill(output);
    await prompt.getByTestId("typed-path-confirm").click();
    await page.getByTestId("export-done").waitFor({ timeout: 180_000 });
    expect(await page.getByTestId("export-done").textContent()).toContain(`${output}.mp4`);
    expect(existsSync(`${output}.mp4`)).toBe(true);
    await context.close();
  }, 300_000);
});
