// The clip editor against the real backend, on a finished Get Clips run of the
// talk video made at test time: a clip opened from the gallery, cut by splitting and deleting, played
// across the cut, undone and redone, left and opened again on its draft.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { defaultForm, pipelineConfig } from "../src/getclips/config";
import { invokeIn, launchBrowser, newSessionContext, startApp, storedCut, watchConsoleErrors, type RunningApp } from "./support";
import { pictureOnFailure } from "./pictures";
import { APP_ID, makeTalkSource } from "./talkRun";
import { tempDir } from "./tempDirs";

const LARGE = { width: 1440, height: 900 };
const SMALL = { width: 800, height: 600 };
const SOURCE_SECS = 130;

const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;

interface Segment {
  start_ms: number;
  end_ms: number;
}

describe("the clip editor", () => {
  let app: RunningApp;
  let browser: Browser;
  const videoId = "video-talk";
  let clipId = "clip-habit";
  const consoleErrors: string[] = [];

  beforeAll(async () => {
    const work = tempDir("brolvek-editor-");
    const source = makeTalkSource(work, SOURCE_SECS);
    app = await startApp({ BROLVEK_JOBS: "2" });
    browser = await launchBrowser();
    // A finished run of the talk with two rendered clips.
    const config = JSON.stringify(pipelineConfig({ ...defaultForm(), range: [0, SOURCE_SECS] }, null));
    const clips = [
      { id: "clip-habit", segments: [{ start_ms: 4000, end_ms: 34_000 }], score: 0.91 },
      { id: "clip-tools", segments: [{ start_ms: 60_000, end_ms: 80_000 }], score: 0.74 },
    ];
    const rows = [
      `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES (${sql(videoId)}, 'team talk.mp4', 'file', ${sql(source)}, ${sql(source)}, ${SOURCE_SECS}, 640, 360, 25, 1000)`,
      `INSERT INTO job (id, video_id, kind, pipeline_config, status, started_at, completed_at) VALUES ('job-talk', ${sql(videoId)}, 'get-clips', ${sql(config)}, 'completed', datetime('now'), datetime('now'))`,
      ...clips.map(
        (c, i) =>
          `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path) VALUES (${sql(c.id)}, ${sql(videoId)}, 'job-talk', 'Moment ${i + 1}', 'A moment of the talk', ${c.score}, 'rendered', ${sql(JSON.stringify(c.segments))}, ${sql(source)})`,
      ),
    ];
    execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(app.dataHome, APP_ID, "brolvek.db"), rows.join(";\n")]);
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  async function open(path: string, viewport = LARGE): Promise<Page> {
    const context = await newSessionContext(browser, app, { viewport, locale: "en-US" });
    await context.addInitScript(() =>
      localStorage.setItem("brolvek-tutorials", JSON.stringify({ "get-clips": true, "get-clips-configure": true, "video-details": true, editor: true })),
    );
    const page = await context.newPage();
    watchConsoleErrors(page, path, consoleErrors);
    await page.goto(new URL(path, app.url).toString());
    return page;
  }

  const segments = (page: Page) => page.getByTestId("timeline-segment");
  const storedDraft = async (page: Page) => (await invokeIn<{ draft: { segments: Segment[] } } | null>(page, "get_clip_draft", { clipId })).value;

  /** Puts the playhead at a fraction of the clip by pressing on the timeline's tracks. */
  async function pressAt(page: Page, fraction: number): Promise<void> {
    const box = (await page.getByTestId("timeline-tracks").boundingBox())!;
    await page.mouse.click(box.x + box.width * fraction, box.y + box.height - 30);
  }

  it("opens a clip from the gallery with its segments, filmstrip and way back", async () => {
    const page = await open(`/videos/${videoId}`);
    const card = page.getByTestId("clip-card").first();
    await card.hover();
    await card.getByRole("button", { name: "Clip actions" }).or(card.locator("summary")).first().click();
    await card.getByText("Edit", { exact: true }).click();
    await page.getByTestId("editor-workspace").waitFor();
    clipId = new URL(page.url()).searchParams.get("clip")!;
    await expect.poll(() => segments(page).count()).toBe(1);
    expect(await page.getByTestId("editor-duration").textContent()).toMatch(/^\d+:\d\d$/);
    await expect.poll(async () => Number(await page.getByTestId("timeline-canvas").getAttribute("data-stills")), { timeout: 30_000 }).toBeGreaterThan(0);
    await expect.poll(() => page.getByTestId("editor-video").evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThanOrEqual(2);
    pictureOnFailure(page, "opened");
    await page.getByTestId("editor-back").click();
    await expect.poll(() => new URL(page.url()).pathname).toBe(`/videos/${videoId}`);
    // Opening and leaving without a change stores nothing.
    expect(await storedDraft(page)).toBeNull();
    await page.context().close();
  });

  it("splits and deletes a segment, plays across the cut without the removed part, undoes and redoes", async () => {
    const page = await open(`/editor?clip=${clipId}`);
    await page.getByTestId("editor-workspace").waitFor();
    await expect.poll(() => page.getByTestId("editor-video").evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThanOrEqual(2);
    for (const fraction of [0.3, 0.6]) {
      await pressAt(page, fraction);
      await page.getByTestId("timeline-split").click();
    }
    await expect.poll(() => segments(page).count()).toBe(3);
    // The middle segment, selected by pressing on it, goes.
    await pressAt(page, 0.45);
    await page.getByTestId("timeline-delete").click();
    await expect.poll(() => segments(page).count()).toBe(2);
    await expect.poll(() => storedCut(page, clipId)).not.toBeNull();
    const kept = (await storedCut(page, clipId))!;
    const removed = { start: kept[0]!.end_ms, end: kept[1]!.start_ms };
    // The header's length follows the cut.
    const keptMs = kept.reduce((sum, s) => sum + s.end_ms - s.start_ms, 0);
    const [minutes, seconds] = (await page.getByTestId("editor-duration").textContent())!.split(":").map(Number);
    expect(Math.abs(minutes! * 60 + seconds! - keptMs / 1000)).toBeLessThanOrEqual(1);

    // Play from a second before the cut for three seconds, watching the picture's source time.
    const cutAt = kept[0]!.end_ms - kept[0]!.start_ms;
    await page.keyboard.press("Escape");
    const box = (await page.getByTestId("timeline-tracks").boundingBox())!;
    const clipMs = kept.reduce((sum, s) => sum + s.end_ms - s.start_ms, 0);
    await page.mouse.click(box.x + box.width * ((cutAt - 1500) / clipMs), box.y + box.height - 30);
    const samples = await page.evaluate(async () => {
      const video = document.querySelector<HTMLVideoElement>("[data-testid=editor-video]")!;
      const times: number[] = [];
      (document.querySelector("[data-testid=timeline-play]") as HTMLButtonElement).click();
      const until = performance.now() + 3500;
      await new Promise<void>((done) => {
        const tick = () => {
          if (!video.seeking) times.push(video.currentTime * 1000);
          if (performance.now() < until) requestAnimationFrame(tick);
          else done();
        };
        requestAnimationFrame(tick);
      });
      video.pause();
      return times;
    });
    expect(samples.some((t) => t >= removed.end)).toBe(true);
    // Shown source times never lie well inside the removed part (a frame's slack at its edges).
    expect(samples.filter((t) => t > removed.start + 120 && t < removed.end - 120)).toEqual([]);

    await page.getByTestId("timeline-undo").click();
    await expect.poll(() => segments(page).count()).toBe(3);
    await page.keyboard.press("Control+Shift+Z");
    await expect.poll(() => segments(page).count()).toBe(2);
    pictureOnFailure(page, "cut");
    await page.context().close();
  });

  it("opens and closes the tool menus by keyboard; a colour effect is named on the timeline", async () => {
    const page = await open("/editor?clip=clip-tools");
    await page.getByTestId("editor-workspace").waitFor();
    const active = () => page.evaluate(() => document.activeElement?.closest("[data-testid]")?.getAttribute("data-testid"));
    const rail = page.getByTestId("editor-tool-color");
    // Enter on the rail button opens its menu and takes the focus into it.
    await rail.focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("color-menu").waitFor();
    expect(await rail.getAttribute("aria-expanded")).toBe("true");
    expect(await page.evaluate(() => !!document.activeElement?.closest("[data-testid=editor-tool-panel]"))).toBe(true);
    // Black and white over the clip, from the keyboard; its block says so in words.
    await page.getByTestId("color-card-bw").focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByTestId("lane-colorFx").textContent()).toBe("Black & white");
    // Escape closes the menu, gives the focus back to its button, and leaves the new effect selected.
    await page.keyboard.press("Escape");
    await page.getByTestId("editor-tool-panel").waitFor({ state: "detached" });
    expect(await active()).toBe("editor-tool-color");
    expect(await rail.getAttribute("aria-expanded")).toBe("false");
    expect(await page.getByTestId("timeline-delete").textContent()).toBe("Delete colour effect");
    // A click still opens and closes a menu.
    await page.getByTestId("editor-tool-text").click();
    await page.getByTestId("editor-tool-panel").waitFor();
    pictureOnFailure(page, "tool-menu");
    await page.getByTestId("editor-tool-text").click();
    await page.getByTestId("editor-tool-panel").waitFor({ state: "detached" });

    // At 800x600 the preview keeps its size when a tool menu or the transcript opens beside it.
    await page.setViewportSize(SMALL);
    const frame = page.getByTestId("editor-preview-frame");
    const sizeOf = async () => {
      await page.waitForTimeout(300);
      const box = (await frame.boundingBox())!;
      return [Math.round(box.width), Math.round(box.height)];
    };
    const alone = await sizeOf();
    expect(alone[1]).toBeGreaterThan(280);
    await rail.click();
    await page.getByTestId("color-menu").waitFor();
    expect(await sizeOf()).toEqual(alone);
    // Both beside it at once (it was 87x154 px).
    await page.getByTestId("transcript-toggle").click();
    await page.getByTestId("transcript-column").waitFor();
    expect(await sizeOf()).toEqual(alone);
    await page.context().close();
  });

  it("saves an edit made just before leaving, and offers the draft when the clip opens again", async () => {
    const page = await open(`/editor?clip=${clipId}`);
    await page.getByTestId("resume-dialog").waitFor();
    pictureOnFailure(page, "resume");
    await page.getByTestId("resume-draft").click();
    await expect.poll(() => segments(page).count()).toBe(2);
    // An edit, and the window closed at once: no autosave wait.
    await pressAt(page, 0.25);
    await page.getByTestId("timeline-split").click();
    await expect.poll(() => segments(page).count()).toBe(3);
    await page.close({ runBeforeUnload: true });
    await expect
      .poll(async () => {
        const probe = await (await newSessionContext(browser, app)).newPage();
        await probe.goto(app.url);
        const count = (await storedDraft(probe))?.draft.segments.length;
        await probe.context().close();
        return count;
      })
      .toBe(3);

    const again = await open(`/editor?clip=${clipId}`);
    await again.getByTestId("resume-dialog").waitFor();
    await again.getByTestId("resume-original").click();
    await expect.poll(() => segments(again).count()).toBe(1);
    await expect.poll(async () => await storedDraft(again)).toBeNull();
    await again.context().close();
    expect(consoleErrors).toEqual([]);
  });
});
