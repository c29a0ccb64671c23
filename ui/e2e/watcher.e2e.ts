// The running-job watcher on real pipeline events, and a guided tour's keys,
// in the served page against the real executable.
import { execFileSync } from "node:child_process";
import { chmodSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import type { Job, PipelineProgress } from "../src/lib/types";
import { bundleHarness, injectHarness, openWithHarness } from "./harness";
import { drawn, invokeIn, useServedApp } from "./support";
import { placeModelFile } from "./talkRun";
import { tempDir } from "./tempDirs";

// A configuration whose stages need nothing but the source file.
const PIPELINE_CONFIG = {
  range: [0, 4],
  detection: { genre: "talk", clip_length: [15, 60], prompt: "" },
  captions: {},
  layout: { ratio: "9:16", mode: "static", quality: "hd" },
};

// An ffmpeg that hangs on any file named "stalled…" and runs the real one
// otherwise, so a job's first stage runs until it is cancelled.
function stallingFfmpeg(): string {
  const dir = tempDir("brolvek-stall-");
  const file = join(dir, "ffmpeg");
  writeFileSync(file, `#!/bin/sh\ncase "$*" in *stalled*) exec sleep 600;; esac\nexec /usr/bin/ffmpeg "$@"\n`);
  chmodSync(file, 0o755);
  return dir;
}

describe("running job and tours in the served page", () => {
  const served = useServedApp(() => ({ PATH: `${stallingFfmpeg()}:${process.env.PATH}` }));
  beforeAll(() => bundleHarness());

  const openHarness = async () => (await openWithHarness(served.browser, served.app)).page;

  const harnessLog = (page: Page) => page.evaluate(() => window.harnessLog);

  /** The served page with the watcher mounted, once its first refresh has been asked. */
  async function watching() {
    const page = await openHarness();
    let asked = 0;
    let answered = 0;
    const refresh = (url: string) => url.endsWith("/ipc/get_running_job");
    page.on("request", (request) => {
      if (refresh(request.url())) asked++;
    });
    page.on("requestfinished", (request) => {
      if (refresh(request.url())) answered++;
    });
    await page.evaluate(() => window.harness.mountWatcher());
    const shown = page.getByTestId("harness-watcher").locator("output");
    await expect.poll(() => asked).toBe(1);
    expect(await shown.textContent()).toBe("none");
    return { page, shown, asked: () => asked, settled: () => answered === asked };
  }

  async function startJob(page: Page, source: string): Promise<string> {
    placeModelFile(served.app.dataHome);
    const created = await invokeIn<Job>(page, "create_job", {
      input: {
        source: { type: "file", path: source, file_name: "talk.mp4", duration_secs: 4, width: 320, height: 240, fps: 25, file_size_bytes: 1000 },
        pipeline_config: PIPELINE_CONFIG,
      },
    });
    expect(created.status).toBe(200);
    const jobId = created.value.id;
    expect(await invokeIn(page, "start_pipeline", { jobId })).toEqual({ status: 200, value: null });
    return jobId;
  }

  async function finalEvent(page: Page, jobId: string): Promise<PipelineProgress> {
    const isFinal = (p: PipelineProgress) => p.job_id === jobId && p.status !== "running";
    await expect.poll(async () => (await harnessLog(page)).progress.some(isFinal)).toBe(true);
    return (await harnessLog(page)).progress.find(isFinal)!;
  }

  /**
   * Nothing held, well before the watcher's 4 s poll could have cleared it,
   * and nothing taken back by an answer still on its way.
   */
  async function expectLetGo(page: Page, shown: Locator, settled: () => boolean, jobId: string, status: string) {
    await expect.poll(() => shown.textContent(), { timeout: 1500 }).toBe("none");
    await expect.poll(settled).toBe(true);
    await drawn(page);
    const { held } = await harnessLog(page);
    expect(held.at(-1)).toBeNull();
    expect(held.filter((job) => job !== null).every((job) => job!.id === jobId)).toBe(true);
    expect(await invokeIn(page, "get_running_job")).toEqual({ status: 200, value: null });
    expect((await invokeIn<Job>(page, "get_job", { jobId })).value.status).toBe(status);
  }

  it("asks for the running job on a job's first event and holds nothing once it has failed", async () => {
    const { page, shown, asked, settled } = await watching();
    // A file that is not media fails the first stage at once.
    const notMedia = join(served.app.dataHome, "not-media.mp4");
    writeFileSync(notMedia, "not a video");
    const jobId = await startJob(page, notMedia);
    const end = await finalEvent(page, jobId);
    expect(end).toMatchObject({ stage: "source_prep", status: "failed" });
    expect(end.error).toMatch(/\S/);
    expect((await harnessLog(page)).progress[0]).toMatchObject({ job_id: jobId, stage: "source_prep", status: "running" });
    // Asked again on the running event while nothing was held.
    await expect.poll(asked).toBeGreaterThanOrEqual(2);
    await expectLetGo(page, shown, settled, jobId, "failed");
    await page.context().close();
  });

  it("holds a job while it runs and lets go when it is cancelled", async () => {
    const { page, shown, settled } = await watching();
    // A real video that the application's ffmpeg hangs on, so the first stage runs until cancelled.
    const stalled = join(served.app.dataHome, "stalled.mp4");
    execFileSync("/usr/bin/ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4",
      "-f", "lavfi", "-i", "sine=duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", stalled]);
    const jobId = await startJob(page, stalled);
    await expect.poll(() => shown.textContent(), { timeout: 20_000 }).toBe(jobId);
    expect((await harnessLog(page)).held.at(-1)).toEqual({ id: jobId, status: "running" });

    expect(await invokeIn(page, "cancel_pipeline", { jobId })).toEqual({ status: 200, value: null });
    expect(await finalEvent(page, jobId)).toMatchObject({ stage: "source_prep", status: "cancelled" });
    await expectLetGo(page, shown, settled, jobId, "cancelled");
    await page.context().close();
  });

  it("ends a tour as skipped on Escape, marks it seen and keeps it closed", async () => {
    const { page, violations } = await openWithHarness(served.browser, served.app);
    const tour = page.getByTestId("tour");
    const title = () => page.locator("#tour-title").textContent();
    // An unreadable record counts as nothing seen.
    await page.evaluate(() => localStorage.setItem("brolvek-tutorials", "not json"));
    await page.evaluate(() => window.harness.mountTour("harness-tour"));
    await expect.poll(title).toBe("Videos");
    await page.getByRole("button", { name: "Continue" }).click();
    await expect.poll(title).toBe("Library");

    await page.keyboard.press("Escape");
    await expect.poll(() => tour.count()).toBe(0);
    const afterEscape = await harnessLog(page);
    expect(afterEscape.tourEnds).toEqual(["skipped"]);
    expect(afterEscape.pageKeys).not.toContain("Escape");
    expect(await page.evaluate(() => localStorage.getItem("brolvek-tutorials"))).toBe('{"harness-tour":true}');

    // Closed for good: another Escape ends nothing, and a fresh page does not open it.
    await page.keyboard.press("Escape");
    expect((await harnessLog(page)).tourEnds).toEqual(["skipped"]);
    await page.reload();
    await expect.poll(() => page.getByTestId("page-title").count()).toBe(1);
    await injectHarness(page);
    await page.evaluate(() => window.harness.mountTour("harness-tour"));
    await expect.poll(() => page.locator('[data-tour="harness-target"]').count()).toBe(1);
    expect(await tour.count()).toBe(0);
    await page.keyboard.press("Escape");
    const afterReload = await harnessLog(page);
    expect(afterReload.pageKeys).toContain("Escape");
    expect(afterReload.tourEnds).toEqual([]);
    expect(violations).toEqual([]);
    await page.context().close();
  });
});
