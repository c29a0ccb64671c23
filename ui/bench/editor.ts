// Clip editor figures on a 2-hour source, in headless Chromium against the
// real backend: how soon a clip opens to an interactive editor, how smoothly
// playback crosses cuts, and whether zooming and scrolling the timeline ever
// hold the page's thread for more than 50 ms.
//
//   BROLVEK_BIN=../build/brolvek npx vite-node bench/editor.ts
//
// The 2-hour source and its preview are made once with ffmpeg and kept in
// the temp folder; BENCH_PREVIEW=<file> plays another preview of the same
// source (to compare how previews are stored), BENCH_OPEN_ONLY=1 measures the
// opening only, BENCH_TRACE=1 splits each opening into its milestones.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, renameSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { defaultForm, pipelineConfig } from "../src/getclips/config";
import { launchBrowser, newSessionContext, startApp, stopStartedApps } from "../e2e/app";
import { APP_ID, ffmpeg } from "../e2e/talkRun";
import { tempDir } from "../e2e/tempDirs";

const SOURCE_SECS = 7200;
const OPEN_RUNS = 7;
const PLAY_SECS = 20;

function twoHourSource(): string {
  const path = join(tmpdir(), "brolvek-bench-2h-640x360.mp4");
  if (existsSync(path)) return path;
  const part = `${path}.${process.pid}.part.mp4`;
  ffmpeg([
    "-f", "lavfi", "-i", `testsrc2=size=640x360:rate=30:duration=${SOURCE_SECS}`,
    "-f", "lavfi", "-i", `sine=frequency=300:duration=${SOURCE_SECS}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "48k",
    "-movflags", "+faststart", part,
  ]);
  renameSync(part, path);
  return path;
}

/**
 * The editor plays the source's preview, not the source: for an H.264 and AAC
 * file the preview is the same streams copied the way the application copies
 * a whole file whose streams start together (its trim copy's arguments, plain
 * index), so its index is laid out as a user's is.
 */
function twoHourPreview(source: string): string {
  const path = source.replace(/\.mp4$/, ".plain-preview.mp4");
  if (existsSync(path)) return path;
  const part = `${path}.${process.pid}.part.mp4`;
  ffmpeg([
    "-i", source, "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy",
    "-bsf:a", "noise=drop=lte(pts+duration\\,0)", "-use_editlist", "0",
    "-chunk_duration", "1000000", "-movflags", "+faststart+negative_cts_offsets", part,
  ]);
  renameSync(part, path);
  return path;
}

/** A transcript of the whole source: a word every 400 ms, ten words a segment. */
function transcript(): string {
  const segments = [];
  for (let s = 0; s < (SOURCE_SECS * 1000) / 4000; s++) {
    const words = Array.from({ length: 10 }, (_, i) => ({ word: `word${i}`, start_ms: s * 4000 + i * 400, end_ms: s * 4000 + i * 400 + 350, probability: 0.9 }));
    segments.push({ text: words.map((w) => w.word).join(" "), start_ms: s * 4000, end_ms: s * 4000 + 4000, words });
  }
  return JSON.stringify({ version: 1, language: "english", segments });
}

const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
/** The machine's load beside each figure: the benchmark shares its cores. */
const load = () => `load average ${loadavg().map((l) => l.toFixed(1)).join(" ")}`;

async function main() {
  const source = twoHourSource();
  const preview = process.env.BENCH_PREVIEW ?? twoHourPreview(source);
  const dataHome = tempDir("brolvek-bench-");
  const app = await startApp({}, dataHome);
  const browser = await launchBrowser();
  const home = join(dataHome, APP_ID);
  const artifacts = join(home, "artifacts", "video-2h");
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, "transcript.json"), transcript());

  // A short clip with a cut every 3 s (playback), and a long one of 200
  // segments spread over the whole source (opening, zoom and scroll).
  const cuts = Array.from({ length: 12 }, (_, i) => ({ start_ms: 600_000 + i * 10_000, end_ms: 600_000 + i * 10_000 + 3000 }));
  const long = Array.from({ length: 200 }, (_, i) => ({ start_ms: i * 36_000, end_ms: i * 36_000 + 20_000 }));
  const config = JSON.stringify(pipelineConfig({ ...defaultForm(), range: [0, SOURCE_SECS] }, null));
  const rows = [
    `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES ('video-2h', 'two hours.mp4', 'file', ${sql(source)}, ${sql(preview)}, ${SOURCE_SECS}, 640, 360, 30, 1000)`,
    `INSERT INTO job (id, video_id, kind, pipeline_config, status, started_at, completed_at) VALUES ('job-2h', 'video-2h', 'get-clips', ${sql(config)}, 'completed', datetime('now'), datetime('now'))`,
    `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments) VALUES ('clip-cuts', 'video-2h', 'job-2h', 'Cuts', 'Cuts', 0.9, 'rendered', ${sql(JSON.stringify(cuts))})`,
    `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments) VALUES ('clip-long', 'video-2h', 'job-2h', 'Long', 'Long', 0.8, 'rendered', ${sql(JSON.stringify(long))})`,
  ];
  execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(home, "brolvek.db"), rows.join(";\n")]);

  const context = await newSessionContext(browser, app, { viewport: { width: 1440, height: 900 }, locale: "en-US" });
  await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ editor: true })));
  // With BENCH_TRACE, each opening is split into its milestones (times from
  // the navigation's start) and the tasks that held the page's thread.
  if (process.env.BENCH_TRACE)
    await context.addInitScript(() => {
      const marks: Record<string, number> = {};
      const long: string[] = [];
      (window as any).__open = { marks, long };
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) long.push(`${e.startTime.toFixed(0)}+${e.duration.toFixed(0)}`);
      }).observe({ type: "longtask", buffered: true });
      const watch = () => {
        const v = document.querySelector<HTMLVideoElement>("[data-testid=editor-video]");
        const seen = (name: string, yes: boolean) => yes && !(name in marks) && (marks[name] = performance.now());
        seen("workspace", !!document.querySelector("[data-testid=editor-workspace]"));
        seen("video element", !!v);
        seen("segments", document.querySelectorAll("[data-testid=timeline-segment]").length > 0);
        seen("metadata", !!v && v.readyState >= 1);
        seen("first frame", !!v && v.readyState >= 2);
        if (!("first frame" in marks)) requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
    });

  const interactive = (page: Page) =>
    page.waitForFunction(
      () => {
        const v = document.querySelector<HTMLVideoElement>("[data-testid=editor-video]");
        return !!v && v.readyState >= 1 && document.querySelectorAll("[data-testid=timeline-segment]").length > 0;
      },
      undefined,
      { polling: "raf", timeout: 30_000 },
    );

  // 1. Opening: from navigation to a workspace whose video has loaded and whose timeline shows the cut.
  const opens: number[] = [];
  const warm = await context.newPage();
  warm.on("console", (m) => m.type() === "error" && console.error(`page: ${m.text()}`));
  warm.on("pageerror", (e) => console.error(`page error: ${e.message}`));
  await warm.goto(new URL("/videos", app.url).toString());
  if (process.env.BENCH_TRACE) {
    warm.on("request", (r) => console.log(`${performance.now().toFixed(0)} start ${new URL(r.url()).pathname} ${r.headers().range ?? ""}`));
    warm.on("requestfinished", (r) => console.log(`${performance.now().toFixed(0)} done ${new URL(r.url()).pathname}`));
  }
  for (let i = 0; i < OPEN_RUNS; i++) {
    const started = performance.now();
    // Watched from the navigation's commit: the page's load event (its fonts
    // and the filmstrip's stills) says nothing about whether it can be used.
    await warm.goto(new URL("/editor?clip=clip-long", app.url).toString(), { waitUntil: "commit" });
    await interactive(warm).catch(async (e) => {
      await warm.screenshot({ path: join(tmpdir(), "brolvek-bench-open.png") });
      throw e;
    });
    opens.push(performance.now() - started);
    if (process.env.BENCH_TRACE) {
      await warm.waitForFunction(() => "first frame" in (window as any).__open.marks, undefined, { timeout: 30_000 }).catch(() => {});
      const { marks, long } = await warm.evaluate(() => (window as any).__open as { marks: Record<string, number>; long: string[] });
      const shown = Object.entries(marks).map(([k, v]) => `${k} ${v.toFixed(0)}`);
      console.log(`open ${i + 1}: ${opens[i]!.toFixed(0)} ms; ${shown.join(", ")}; long tasks ${long.join(" ")}`);
    }
  }
  await warm.close();
  console.log(`open to interactive (clip of 200 segments over a 2-hour source), ${OPEN_RUNS} runs: median ${median(opens).toFixed(0)} ms, all ${opens.map((x) => x.toFixed(0)).join(", ")} ms; ${load()}`);
  if (process.env.BENCH_OPEN_ONLY) {
    await browser.close();
    await app.stop();
    return;
  }

  // 2. Playback across cuts.
  const page = await context.newPage();
  await page.goto(new URL("/editor?clip=clip-cuts", app.url).toString());
  await interactive(page);
  await page.waitForFunction(() => document.querySelector<HTMLVideoElement>("[data-testid=editor-video]")!.readyState >= 3, undefined, { timeout: 30_000 });
  const playback = await page.evaluate(async (secs) => {
    // What is shown are the windows' pictures (the preview video's frames); the preview
    // video reports what it dropped. Pictures are made as windows need them: each is
    // counted from when it appears.
    const video = document.querySelector<HTMLVideoElement>("[data-testid=editor-video]")!;
    const quality = () => {
      const q = video.getVideoPlaybackQuality();
      return { total: q.totalVideoFrames, dropped: q.droppedVideoFrames };
    };
    const pictures: HTMLVideoElement[] = [];
    const shownAt: number[] = [];
    let presented = 0;
    let running = true;
    const watch = () => {
      for (const picture of document.querySelectorAll<HTMLVideoElement>("video[data-testid=editor-window-picture]")) {
        if (pictures.includes(picture)) continue;
        pictures.push(picture);
        const count = () => {
          if (picture.style.visibility !== "hidden") {
            presented++;
            shownAt.push(performance.now());
          }
          if (running) (picture as any).requestVideoFrameCallback(count);
        };
        (picture as any).requestVideoFrameCallback(count);
      }
    };
    watch();
    const watcher = setInterval(watch, 100);
    const before = quality();
    const start = performance.now();
    document.querySelector<HTMLButtonElement>("[data-testid=timeline-play]")!.click();
    await new Promise((done) => setTimeout(done, secs * 1000));
    video.pause();
    running = false;
    clearInterval(watcher);
    const elapsed = (performance.now() - start) / 1000;
    const after = quality();
    const total = after.total - before.total;
    const dropped = after.dropped - before.dropped;
    // The longest waits between two shown frames: a stall at a cut shows here.
    shownAt.sort((a, b) => a - b);
    const waits = shownAt.slice(1).map((t, i) => t - shownAt[i]!).sort((a, b) => b - a);
    return { fps: presented / elapsed, total, dropped, waits: waits.slice(0, 3).map(Math.round), position: document.querySelector("[data-testid=timeline-position]")!.textContent };
  }, PLAY_SECS);
  await page.close();

  // 3. Zoom and scroll on the long clip, watching for tasks over 50 ms.
  const tl = await context.newPage();
  await tl.goto(new URL("/editor?clip=clip-long", app.url).toString());
  await interactive(tl);
  await tl.evaluate(() => {
    (window as any).__long = [] as number[];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) (window as any).__long.push(e.duration);
    }).observe({ type: "longtask" });
  });
  await tl.waitForTimeout(1500);
  await tl.evaluate(() => ((window as any).__long = []));
  const tracks = (await tl.getByTestId("timeline-tracks").boundingBox())!;
  await tl.mouse.move(tracks.x + tracks.width / 2, tracks.y + tracks.height / 2);
  for (let i = 0; i < 20; i++) {
    await tl.mouse.wheel(0, -120);
    await tl.waitForTimeout(30);
  }
  for (let i = 0; i < 60; i++) {
    await tl.getByTestId("timeline-tracks").evaluate((el, step) => (el.scrollLeft += step), 400);
    await tl.waitForTimeout(16);
  }
  // Up to the maximum zoom (the button turns off there).
  for (let i = 0; i < 10; i++) {
    await tl.getByTestId("timeline-zoom-in").evaluate((b: HTMLButtonElement) => b.click());
    await tl.waitForTimeout(30);
  }
  for (let i = 0; i < 60; i++) {
    await tl.getByTestId("timeline-tracks").evaluate((el, step) => (el.scrollLeft += step), 900);
    await tl.waitForTimeout(16);
  }
  await tl.getByTestId("timeline-fit").evaluate((b: HTMLButtonElement) => b.click());
  await tl.waitForTimeout(600);
  const longTasks = await tl.evaluate(() => (window as any).__long as number[]);
  await tl.close();

  console.log(
    `playback across 11 cuts for ${PLAY_SECS} s: ${playback.fps.toFixed(1)} presented frames/s, ${playback.dropped} of ${playback.total} frames dropped by the preview video (${((100 * playback.dropped) / Math.max(1, playback.total)).toFixed(2)} %), longest waits between shown frames ${playback.waits.join(", ")} ms, ended at ${playback.position}; ${load()}`,
  );
  console.log(`zoom and scroll: ${longTasks.length} tasks over 50 ms${longTasks.length ? ` (longest ${Math.max(...longTasks).toFixed(0)} ms)` : ""}; ${load()}`);
  await browser.close();
  await app.stop();
}

main().catch(async (error) => {
  console.error(error);
  await stopStartedApps();  // before the exit removes their data
  process.exit(1);
});
