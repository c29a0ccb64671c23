// The first hour of a user, against the real backend: a generated video picked
// through the file dialog, configured and run; the run followed stage by stage
// to its rendered clips; the clips in the gallery, one played to its end and
// one exported; a reload that keeps the wizard; a rerun whose range is fixed;
// the keyboard.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fillLibrary, installModelServer, makeTalkSource, placeModelFile } from "./talkRun";
import {
  drawn,
  invokeIn,
  launchBrowser,
  newSessionContext,
  startApp,
  useServedApp,
  watchPolicyViolations,
  type RunningApp,
} from "./support";
import { pictureOnFailure } from "./pictures";
import { tempDir } from "./tempDirs";

const LARGE = { width: 1440, height: 900 };
const SOURCE_SECS = 130;

/** Duration and frame size of a media file, as ffprobe reads them. */
function probe(path: string): { duration: number; width: number; height: number } {
  const out = execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height:format=duration", "-of", "json", path]);
  const parsed = JSON.parse(out.toString());
  return { duration: Number(parsed.format.duration), width: parsed.streams[0].width, height: parsed.streams[0].height };
}

/** Answers a native dialog ("open" or "save"), which a headless run cannot show, with `path`. */
async function answerDialog(page: Page, path: string, kind: "open" | "save" = "open"): Promise<void> {
  await page.route(
    (url) => decodeURIComponent(url.pathname) === `/ipc/plugin:dialog|${kind}`,
    (route: Route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(path) }),
  );
}

describe("Get Clips, from a picked file to a played clip", () => {
  let app: RunningApp;
  let browser: Browser;
  let source: string;
  let work: string;
  let videoId: string | null = null;
  // The finished run, acknowledged in every later page so the wizard shows.
  let finishedJob: string | null = null;
  const reached: string[] = [];

  beforeAll(async () => {
    work = tempDir("brolvek-getclips-");
    source = makeTalkSource(work, SOURCE_SECS);
    const dataHome = tempDir("brolvek-e2e-");
    installModelServer(dataHome);
    app = await startApp({ BROLVEK_JOBS: "2" }, dataHome);
    browser = await launchBrowser();
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
    console.log(`real Get Clips run on this build: ${reached.join(" → ") || "did not start"}`);
  });

  async function open(path: string, tours: "seen" | "new" = "seen"): Promise<Page> {
    const context = await newSessionContext(browser, app, { viewport: LARGE, locale: "en-US" });
    if (tours === "seen") {
      await context.addInitScript(() =>
        localStorage.setItem("brolvek-tutorials", JSON.stringify({ "get-clips": true, "get-clips-configure": true, "video-details": true })),
      );
    }
    if (finishedJob) await context.addInitScript((id) => localStorage.setItem("brolvek-getclips-dismissed-job", id), finishedJob);
    const page = await context.newPage();
    await page.goto(new URL(path, app.url).toString());
    return page;
  }

  it("picks a video through the file dialog, keeps the wizard across a reload, and follows the run stage by stage", async () => {
    const page = await open("/get-clips");
    const violations = watchPolicyViolations(page);
    await answerDialog(page, source);
    await page.getByTestId("dropzone").waitFor();
    pictureOnFailure(page, "source-empty");
    await page.getByTestId("dropzone").click();
    await expect.poll(() => page.getByTestId("source-name").textContent()).toBe("team talk.mp4");
    expect(await page.getByTestId("range-badge").textContent()).toBe("Whole video");
    pictureOnFailure(page, "source-picked");
    await page.getByRole("button", { name: "Continue" }).click();
    await expect.poll(() => page.getByTestId("step-counter").textContent()).toBe("Step 2 of 2");

    // Configure: a genre, and a trip through a ratio that forces "fit".
    await page.getByRole("button", { name: "Interview", exact: true }).click();
    await page.getByRole("checkbox", { name: "Layout", exact: true }).check();
    await page.getByRole("button", { name: "1:1", exact: true }).click();
    await page.getByRole("button", { name: "9:16", exact: true }).click();
    pictureOnFailure(page, "configure");

    // A reload restores the step, the source and the choices.
    await page.reload();
    await expect.poll(() => page.getByTestId("step-counter").textContent()).toBe("Step 2 of 2");
    expect(await page.getByRole("button", { name: "Interview", exact: true }).getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("checkbox", { name: "Layout", exact: true }).check();
    expect(await page.getByRole("button", { name: /Face tracking/ }).getAttribute("aria-pressed")).toBe("true");

    await page.getByRole("button", { name: "Get clips" }).click();
    await page.getByTestId("processing-view").waitFor();
    const sent = (await invokeIn<{ id: string; pipeline_config: Record<string, any>; video_id: string }>(page, "get_active_job", { scope: "clips" })).value;
    expect(sent.pipeline_config.detection.genre).toBe("interview");
    expect(sent.pipeline_config.layout).toEqual({ ratio: "9:16", mode: "face", quality: "hd" });
    expect(sent.pipeline_config.range).toEqual([0, SOURCE_SECS]);
    videoId = sent.video_id;

    // Stage by stage: rows turn done in order until the run ends.
    const states = () => page.getByTestId("stage-row").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-state")));
    const doneCounts: number[] = [];
    let seen = "";
    let shot = false;
    const deadline = Date.now() + 240_000;
    while (Date.now() < deadline) {
      if ((await page.getByTestId("finished-view").count()) > 0) break;
      const now = await states();
      if (now.join() !== seen) {
        seen = now.join();
        doneCounts.push(now.filter((s) => s === "done").length);
        const current = now.findIndex((s) => s !== "done");
        if (current >= 0) reached.push((await page.getByTestId("stage-row").nth(current).locator("span").first().textContent())!.trim());
      }
      if (seen.includes("error")) {
        reached.push(`stopped: ${(await page.getByRole("alert").first().locator("p").first().textContent())!.trim()}`);
        break;
      }
      if (!shot && doneCounts.at(-1)! >= 3) {
        pictureOnFailure(page, "processing");
        shot = true;
      }
      await page.waitForTimeout(250);
    }
    expect(seen).not.toContain("error");
    expect(doneCounts.length).toBeGreaterThanOrEqual(3);
    expect([...doneCounts].sort((a, b) => a - b)).toEqual(doneCounts);
    await page.getByTestId("finished-view").waitFor({ timeout: 1000 });
    reached.push("finished");
    finishedJob = sent.id;
    pictureOnFailure(page, "finished");
    // The finished run leads to its video's clips.
    await page.getByRole("button", { name: "View clips" }).click();
    await expect.poll(() => page.evaluate(() => location.pathname)).toBe(`/videos/${videoId}`);
    await page.getByTestId("clip-gallery").waitFor();
    expect(violations).toEqual([]);
    await page.context().close();
  }, 300_000);

  it("lists the rendered clips by score and plays one to its end", async () => {
    expect(videoId).not.toBeNull();
    const page = await open("/videos");
    const details = (await invokeIn<any>(page, "get_video_details", { videoId })).value;
    const rendered = details.jobs.flatMap((j: any) => j.clips).filter((c: any) => c.output_path);
    expect(rendered.length).toBe(2);
    await page.getByTestId("video-card").first().click();
    await page.getByTestId("clip-gallery").waitFor();
    const scores = await page.getByTestId("clip-card").evaluateAll((cards) => cards.map((c) => Number(c.getAttribute("data-score"))));
    expect(scores).toHaveLength(2);
    expect([...scores].sort((a, b) => b - a)).toEqual(scores);
    // A title from the model is shown as text, markup and all.
    const titles = await page.getByTestId("clip-title").allTextContents();
    expect(titles).toContain("The <b>habit</b>");
    expect(await page.getByTestId("clip-gallery").locator("b").count()).toBe(0);
    pictureOnFailure(page, "gallery");
    const ended = await page.getByTestId("clip-card").first().locator("video").evaluate(
      (video: HTMLVideoElement) =>
        new Promise<boolean>((done) => {
          video.muted = true;
          video.currentTime = 0;
          video.addEventListener("ended", () => done(true), { once: true });
          video.addEventListener("error", () => done(false), { once: true });
          void video.play().catch(() => done(false));
        }),
    );
    expect(ended).toBe(true);
    await page.context().close();
  });

  it("exports a rendered clip with its progress, and cancels an export", async () => {
    expect(videoId).not.toBeNull();
    const page = await open(`/videos/${videoId}`);
    const target = join(work, "exported clip");
    await answerDialog(page, target, "save");
    const card = page.getByTestId("clip-card").first();
    await card.waitFor();
    const exportFrom = async (pick: () => Promise<void>) => {
      await card.hover();
      await card.locator("details").evaluate((menu: HTMLDetailsElement) => (menu.open = true));
      await pick();
      await card.getByRole("button", { name: "Export", exact: true }).click();
    };
    // The 360-line source offers only HD.
    await exportFrom(async () => {
      const fullHd = card.getByRole("button", { name: "Full HD" });
      expect(await fullHd.isDisabled()).toBe(true);
      expect(await fullHd.getAttribute("title")).toMatch(/720p or smaller/);
    });
    const overlay = page.getByTestId("export-overlay");
    // Closed, the overlay's dialog is only transparent: ask the dialog itself.
    const overlayOpen = () => overlay.evaluate((el) => el.closest("dialog")!.open);
    await expect.poll(overlayOpen).toBe(true);
    const stages = new Set<string>();
    const watch = setInterval(() => void page.getByTestId("export-stage").textContent().then((s) => s && stages.add(s.replace(/\d+%/, "N%"))).catch(() => {}), 100);
    pictureOnFailure(page, "export");
    const done = page.getByTestId("export-done");
    await done.waitFor({ timeout: 120_000 });
    clearInterval(watch);
    expect(await overlayOpen()).toBe(false);
    expect(await done.textContent()).toBe(`Exported to ${target}.mp4`);
    expect([...stages].some((s) => s.startsWith("Rendering…") || s === "Preparing…")).toBe(true);
    const made = probe(`${target}.mp4`);
    expect(made.duration).toBeGreaterThan(1);
    expect(made.height).toBeGreaterThan(made.width);

    // A second export cancelled at once: the overlay closes on the cancel and nothing is reported done.
    await page.getByRole("button", { name: "Dismiss" }).click();
    const cancelled = join(work, "cancelled clip.mp4");
    await answerDialog(page, cancelled, "save"); // the later answer wins
    const cancels: unknown[] = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/ipc/cancel_export")) cancels.push(request.postDataJSON());
    });
    await exportFrom(async () => {});
    await expect.poll(overlayOpen).toBe(true);
    await overlay.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(overlayOpen, { timeout: 60_000 }).toBe(false);
    expect(cancels).toHaveLength(1);
    expect(await done.count()).toBe(0);
    expect(existsSync(cancelled)).toBe(false);
    await page.context().close();
  }, 240_000);

  it("reruns a video with its range fixed", async () => {
    expect(videoId).not.toBeNull();
    const page = await open(`/get-clips?rerun=${videoId}`);
    await expect.poll(() => page.getByTestId("locked-range").textContent()).toBe(`Time range: 0:00 – 2:10`);
    expect(await page.getByTestId("dropzone").count()).toBe(0);
    const bodies: unknown[] = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/ipc/create_rerun_job")) bodies.push(request.postDataJSON());
    });
    // The first run is over (finished or stopped): the rerun can start.
    const generate = page.getByRole("button", { name: "Get clips" });
    await expect.poll(() => generate.isEnabled()).toBe(true);
    await generate.click();
    await expect.poll(() => bodies.length).toBe(1);
    expect((bodies[0] as { pipelineConfig: { range: number[] } }).pipelineConfig.range).toEqual([0, SOURCE_SECS]);
    await expect.poll(() => page.evaluate(() => location.pathname)).toBe(`/videos/${videoId}`);
    await invokeIn(page, "cancel_pipeline", { jobId: (await invokeIn<any>(page, "get_running_job")).value?.id ?? "" });
    await page.context().close();
  });

  it("offers the source tour to a new user once", async () => {
    const page = await open("/get-clips", "new");
    const card = page.locator('[data-testid="tour"] [role="dialog"]');
    await expect.poll(() => card.isVisible()).toBe(true);
    pictureOnFailure(page, "tour");
    await page.keyboard.press("Escape");
    await expect.poll(() => card.count()).toBe(0);
    await page.reload();
    // The tour would open with the source step, drawn with its drop zone.
    await page.getByTestId("dropzone").waitFor();
    await drawn(page);
    expect(await card.count()).toBe(0);
    await page.context().close();
  });

  it("reaches every control of the configure step by Tab, and Escape closes its dialogs", async () => {
    const page = await open("/get-clips?step=configure");
    await page.getByRole("button", { name: "Load config" }).waitFor();
    // Every section open, so that every control of the form shows.
    for (const section of ["Captions", "Branding", "Layout", "Editing style"]) {
      await page.getByRole("checkbox", { name: section, exact: true }).check();
    }
    await page.waitForTimeout(500);
    const controls = await page.locator("main").evaluate((main) => {
      const all = [...main.querySelectorAll<HTMLElement>("button, input, textarea, select, a[href], [tabindex='0']")];
      all.forEach((el, i) => el.setAttribute("data-tab-id", String(i)));
      return all
        .filter((el) => !(el as HTMLButtonElement).disabled && el.checkVisibility({ visibilityProperty: true, contentVisibilityAuto: true }))
        .map((el) => el.getAttribute("data-tab-id"));
    });
    expect(controls.length).toBeGreaterThan(40);
    const reachedIds = new Set<string>();
    await page.locator("main").focus().catch(() => {});
    for (let i = 0; i < 400 && reachedIds.size < controls.length; i++) {
      await page.keyboard.press("Tab");
      const id = await page.evaluate(() => document.activeElement?.getAttribute("data-tab-id") ?? null);
      if (id) reachedIds.add(id);
    }
    expect(controls.filter((id) => !reachedIds.has(id!))).toEqual([]);
    await page.getByRole("button", { name: "Load config" }).click();
    const dialogOpen = () => page.evaluate(() => [...document.querySelectorAll("dialog")].some((d) => d.open));
    await expect.poll(dialogOpen).toBe(true);
    await page.keyboard.press("Escape");
    await expect.poll(dialogOpen).toBe(false);
    await page.context().close();
  });
});

describe("first run", () => {
  it("asks a new user for a model, then shows the pages", async () => {
    const app = await startApp({}, undefined, { firstRun: true });
    const browser = await launchBrowser();
    try {
      const page = await (await newSessionContext(browser, app, { viewport: LARGE, locale: "en-US" })).newPage();
      await page.goto(app.url);
      const next = page.getByRole("button", { name: "Continue" });
      await next.waitFor();
      expect(await next.isDisabled()).toBe(true);
      pictureOnFailure(page, "first-run");
      // OpenAI comes first and needs a key; the built-in model needs only its
      // model file, which the picker names with the folder it goes in.
      await page.getByRole("radio", { name: /^Built-in/ }).click();
      const note = page.getByTestId("local-model-missing");
      await expect.poll(() => note.textContent()).toContain("Qwen3.5-9B-UD-Q4_K_XL.gguf");
      expect(await note.textContent()).toContain(join(app.dataHome, "com.dasko.brolvek", "assets", "models"));
      await next.click();
      await expect.poll(() => page.getByTestId("page-title").textContent()).toBe("Videos");
      expect((await invokeIn<{ chosen: boolean }>(page, "default_llm_model")).value.chosen).toBe(true);
    } finally {
      await browser.close();
      await app.stop();
    }
  });
});

describe("Get Clips with a full library", () => {
  let app: RunningApp;
  let browser: Browser;

  beforeAll(async () => {
    const work = tempDir("brolvek-library-");
    const source = makeTalkSource(work, SOURCE_SECS);
    app = await startApp({ BROLVEK_JOBS: "2" });
    browser = await launchBrowser();
    const page = await (await newSessionContext(browser, app)).newPage();
    await page.goto(app.url);
    placeModelFile(app.dataHome);
    expect(await fillLibrary(page, source, SOURCE_SECS, 500)).toBe(500);
    await page.context().close();
  }, 240_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  // How soon Get Clips answers after such a navigation is measured by
  // bench/getclips_navigation.sh.
  it("lists 500 videos with their stills drawn, and opens Get Clips from the list and from the settings", async () => {
    const context = await newSessionContext(browser, app, { viewport: LARGE });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ "get-clips": true })));
    const page = await context.newPage();
    await page.goto(new URL("/videos", app.url).toString());
    expect(await page.getByTestId("video-count").textContent()).toBe("500 videos");
    // Previews become stills drawn from the video, and let go of their players:
    // every still shown holds the frame (a copy made before the player had
    // the frame would show an empty card).
    const stills = page.locator('[data-testid="preview-still"]:not(.hidden)');
    await expect.poll(() => stills.count(), { timeout: 60_000 }).toBeGreaterThan(0);
    const drawn = await stills.evaluateAll((canvases) =>
      (canvases as HTMLCanvasElement[]).map((canvas) => {
        const pixel = canvas.getContext("2d")!.getImageData(canvas.width / 2, canvas.height / 2, 1, 1).data;
        return { width: canvas.width, alpha: pixel[3] };
      }),
    );
    expect(drawn.filter((still) => still.width !== 640 || still.alpha !== 255)).toEqual([]);
    for (const from of ["/videos", "/settings"]) {
      await page.locator(`nav a[href="${from}"]`).click();
      await expect.poll(() => page.evaluate(() => location.pathname)).toBe(from);
      if (from === "/videos") await page.getByTestId("video-card").first().waitFor();
      await page.locator('nav a[href="/get-clips"]').click();
      await page.getByTestId("dropzone").waitFor();
      expect(await page.evaluate(() => location.pathname)).toBe("/get-clips");
    }
    await page.context().close();
  });
});

describe("the supported sites under the link field", () => {
  const served = useServedApp();

  it.each(["brolvek-light", "brolvek-dark"])("name each site at 4.5:1 or more in %s", async (theme) => {
    const context = await newSessionContext(served.browser, served.app, { viewport: { width: 800, height: 600 } });
    await context.addInitScript((name) => {
      localStorage.setItem("brolvek-theme", name);
      localStorage.setItem("brolvek-tutorials", JSON.stringify({ "get-clips": true }));
    }, theme);
    const page = await context.newPage();
    await page.goto(new URL("/get-clips", served.app.url).toString());
    await page.getByTestId("source-link").waitFor();
    pictureOnFailure(page, `sites-${theme}`);
    // Each chip's text as drawn: its colour, faded by every ancestor's opacity,
    // over the first background behind it; sRGB read back from a canvas.
    const chips = await page.locator(".badge", { hasText: /^(YouTube|Twitch|Kick|Vimeo|TikTok|X|Rumble)$/ }).evaluateAll((elements) => {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 1;
      const g = canvas.getContext("2d", { willReadFrequently: true })!;
      const rgba = (css: string) => {
        g.clearRect(0, 0, 1, 1);
        g.fillStyle = css;
        g.fillRect(0, 0, 1, 1);
        const [r, gr, b, a] = g.getImageData(0, 0, 1, 1).data;
        return [r!, gr!, b!, a! / 255] as const;
      };
      const luminance = ([r, gr, b]: readonly number[]) => {
        const lin = (c: number) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
        return 0.2126 * lin(r!) + 0.7152 * lin(gr!) + 0.0722 * lin(b!);
      };
      return elements.map((chip) => {
        let alpha = rgba(getComputedStyle(chip).color)[3];
        let background: readonly number[] | null = null;
        for (let el: Element | null = chip; el; el = el.parentElement) {
          const style = getComputedStyle(el);
          alpha *= Number(style.opacity);
          const fill = rgba(style.backgroundColor);
          if (!background && el !== chip && fill[3] === 1) background = fill;
        }
        const text = rgba(getComputedStyle(chip).color);
        const under = background ?? [255, 255, 255];
        const drawn = [0, 1, 2].map((i) => text[i]! * alpha + under[i]! * (1 - alpha));
        const [hi, lo] = [luminance(drawn), luminance(under)].sort((a, b) => b - a);
        return { name: chip.textContent!.trim(), contrast: Math.round(((hi! + 0.05) / (lo! + 0.05)) * 100) / 100 };
      });
    });
    expect(chips.map((c) => c.name)).toEqual(["YouTube", "Twitch", "Kick", "Vimeo", "TikTok", "X", "Rumble"]);
    for (const chip of chips) expect(chip.contrast, chip.name).toBeGreaterThanOrEqual(4.5);
    await context.close();
  });
});
