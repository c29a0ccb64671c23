// What a run that did not finish shows on the videos list, the video's page
// and the Transcripts page: a run that failed rendering clips names each of
// them in its gallery, with the reason it kept, and the run's reason above; a run or a transcription an
// exit interrupted reads as interrupted, not as processing or transcribing.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { defaultForm, pipelineConfig } from "../src/getclips/config";
import { launchBrowser, newSessionContext, startApp, watchConsoleErrors, type RunningApp } from "./support";
import { pictureOnFailure } from "./pictures";
import { tempDir } from "./tempDirs";
import type { Browser } from "playwright-core";

const APP_ID = "com.dasko.brolvek";
const LARGE = { width: 1440, height: 900 };
const SMALL = { width: 800, height: 600 };
const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;

function makeVideo(path: string, size: string, seconds: number): string {
  execFileSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=${size}:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path,
  ]);
  return path;
}

describe("runs that did not finish", () => {
  let app: RunningApp;
  let browser: Browser;
  const consoleErrors: string[] = [];
  // The failure as the job thread stores it for a clip ffmpeg could not render.
  const reason = JSON.stringify({ msg: { key: "error.ffmpeg.failed" }, support: true });
  const fullDisk = JSON.stringify({ msg: { key: "error.common.diskFull" }, support: false });

  beforeAll(async () => {
    const work = tempDir("brolvek-runs-");
    const source = makeVideo(join(work, "talk.mp4"), "640x360", 6);
    app = await startApp();
    browser = await launchBrowser();
    const clipsDir = join(app.dataHome, APP_ID, "clips", "video-failed");
    mkdirSync(clipsDir, { recursive: true });
    const rendered = makeVideo(join(clipsDir, "clip-good.mp4"), "360x640", 2);
    const config = JSON.stringify(pipelineConfig({ ...defaultForm(), range: [0, 6] }, null));
    const video = (id: string, title: string) =>
      `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes, created_at) VALUES (${sql(id)}, ${sql(title)}, 'file', ${sql(source)}, ${sql(source)}, 6, 640, 360, 25, 1000, datetime('now', ${sql(title === "Morning talk" ? "-1 minute" : "-2 minutes")}))`;
    const clip = (id: string, title: string, score: number, output: string | null, failure: string | null = null) =>
      `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path, render_error) VALUES (${sql(id)}, 'video-failed', 'job-failed', ${sql(title)}, 'A moment of the talk', ${score}, ${sql(output ? "rendered" : "detected")}, '[{"start_ms":0,"end_ms":2000}]', ${output ? sql(output) : "NULL"}, ${failure ? sql(failure) : "NULL"})`;
    const rows = [
      video("video-failed", "Morning talk"),
      `INSERT INTO job (id, video_id, kind, pipeline_config, status, current_stage, progress, error_message, started_at) VALUES ('job-failed', 'video-failed', 'get-clips', ${sql(config)}, 'failed', 'render', 0.8, ${sql(reason)}, datetime('now'))`,
      clip("clip-good", "The good moment", 0.91, rendered),
      clip("clip-broken", "The broken moment", 0.84, null),
      // Two clips that failed for reasons of their own, each kept with it.
      clip("clip-filter", "The filtered moment", 0.8, null, reason),
      clip("clip-full", "The crowded moment", 0.78, null, fullDisk),
      video("video-paused", "Evening talk"),
      `INSERT INTO job (id, video_id, kind, pipeline_config, status, current_stage, progress, started_at) VALUES ('job-paused', 'video-paused', 'get-clips', ${sql(config)}, 'paused', 'transcribe', 0.3, datetime('now'))`,
      video("video-lecture", "Night lecture"),
      `INSERT INTO job (id, video_id, kind, status, current_stage, progress, started_at) VALUES ('job-lecture', 'video-lecture', 'transcribe', 'paused', 'transcribe', 0.4, datetime('now'))`,
    ];
    execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(app.dataHome, APP_ID, "brolvek.db"), rows.join(";\n")]);
  }, 120_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  async function open(path: string, viewport = LARGE, dark = false): Promise<Page> {
    const context = await newSessionContext(browser, app, { viewport, locale: "en-US", colorScheme: dark ? "dark" : "light" });
    await context.addInitScript(() =>
      localStorage.setItem("brolvek-tutorials", JSON.stringify({ "get-clips": true, "get-clips-configure": true, "video-details": true, transcripts: true })),
    );
    const page = await context.newPage();
    watchConsoleErrors(page, path, consoleErrors);
    await page.goto(new URL(path, app.url).toString());
    return page;
  }

  const card = (page: Page, title: string) => page.locator("a", { hasText: title }).first();

  it("lists the failed video as failed and the interrupted one as interrupted", async () => {
    for (const [viewport, dark] of [[LARGE, false], [SMALL, true]] as const) {
      const page = await open("/videos", viewport, dark);
      pictureOnFailure(page, `list-${viewport.width}`);
      await expect.poll(() => card(page, "Morning talk").textContent()).toContain("Failed");
      await expect.poll(() => card(page, "Evening talk").textContent()).toContain("Interrupted");
      expect(await card(page, "Evening talk").textContent()).not.toContain("Processing");
      await page.context().close();
    }
  });

  it("names the clip the run could not render and says why, beside the clip it did render", async () => {
    for (const [viewport, dark] of [[LARGE, false], [SMALL, true]] as const) {
      const page = await open("/videos/video-failed", viewport, dark);
      pictureOnFailure(page, `failed-run-${viewport.width}`);
      const broken = page.getByTestId("clip-card").filter({ hasText: "The broken moment" });
      const good = page.getByTestId("clip-card").filter({ hasText: "The good moment" });
      await expect.poll(() => broken.getByTestId("clip-render-failed").textContent()).toBe("Couldn't be rendered");
      expect(await good.getByTestId("clip-render-failed").count()).toBe(0);
      // Each clip that failed with a reason of its own shows that reason.
      const reasonOf = (title: string) => page.getByTestId("clip-card").filter({ hasText: title }).getByTestId("clip-render-reason").textContent();
      expect(await reasonOf("The filtered moment")).toBe("Brolvek couldn't process the video. Try again.");
      expect(await reasonOf("The crowded moment")).toBe("Your disk is full. Free up some space, then try again.");
      expect(await broken.getByTestId("clip-render-reason").count()).toBe(0);
      await expect.poll(() => good.locator("video").evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThan(0);
      const run = page.getByTestId("run-card");
      expect(await run.getByRole("alert").textContent()).toContain("Brolvek couldn't process the video. Try again.");
      expect(await run.textContent()).toContain("Failed");
      await page.context().close();
    }
  });

  it("shows an interrupted run with its Resume, never as processing", async () => {
    const page = await open("/videos/video-paused");
    pictureOnFailure(page, "paused-run");
    const run = page.getByTestId("run-card");
    await expect.poll(() => run.textContent()).toContain("Interrupted");
    expect(await run.textContent()).not.toContain("Processing");
    expect(await run.getByRole("button", { name: "Resume" }).count()).toBe(1);
    await page.context().close();
  });

  it("shows a transcription the exit interrupted as interrupted on the Transcripts page", async () => {
    for (const [viewport, dark] of [[LARGE, false], [LARGE, true], [SMALL, false], [SMALL, true]] as const) {
      const page = await open("/transcripts", viewport, dark);
      pictureOnFailure(page, `paused-transcription-${viewport.width}${dark ? "-dark" : ""}`);
      const row = page.getByTestId("transcript-row").filter({ hasText: "Night lecture" });
      await expect.poll(() => row.getByTestId("row-badge").textContent()).toBe("Interrupted");
      expect(await row.textContent()).not.toContain("Transcribing");
      expect(await page.getByRole("button", { name: "Resume" }).count()).toBe(1);
      await page.context().close();
    }
    expect(consoleErrors).toEqual([]);
  });
});
