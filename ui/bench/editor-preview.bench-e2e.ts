// The editor's preview while it plays a Split layout whose two windows follow
// the two people of a 30 fps source (keyframes eased every half second): how
// many of the source's frames each window's picture presented (the rest count
// as dropped) and what the preview video itself reports as dropped. Run through bench/editor_preview.sh; prints the
// figures with the load average.
import { execFileSync } from "node:child_process";
import { loadavg } from "node:os";
import { join } from "node:path";
import { it } from "vitest";
import { defaultForm, pipelineConfig } from "../src/getclips/config";
import { invokeIn, launchBrowser, newSessionContext, startApp } from "../e2e/support";
import { tempDir } from "../e2e/tempDirs";

const APP_ID = "com.dasko.brolvek";
const SECS = 20;
const FPS = 30;
const PLAY_SECS = 10;
const DATA = "/usr/lib/python3/dist-packages/skimage/data";
const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;

/** Two people, one on each side of a dark frame, and a voice. */
function makeSource(dir: string): string {
  const speech = join(dir, "voice.wav");
  execFileSync("espeak-ng", ["-s", "150", "-w", speech, "We talk about the habit that changed how our team works, and what we removed. ".repeat(3)]);
  const out = join(dir, "two.mp4");
  execFileSync("ffmpeg", [
    "-v", "error", "-nostdin", "-y",
    "-f", "lavfi", "-i", `color=c=0x101010:s=1280x720:r=${FPS}:d=${SECS}`,
    "-loop", "1", "-i", join(DATA, "astronaut.png"), "-loop", "1", "-i", join(DATA, "camera.png"), "-i", speech,
    "-filter_complex", "[1:v]scale=360:360[a];[2:v]scale=360:360,format=rgb24[b];[0:v][a]overlay=x=60:y=180:shortest=1[l];[l][b]overlay=x=860:y=180:shortest=1,format=yuv420p[v]",
    "-map", "[v]", "-map", "3:a", "-af", "apad", "-t", String(SECS), "-c:v", "libx264", "-preset", "veryfast", "-g", String(FPS), "-c:a", "aac", out,
  ]);
  return out;
}

it("preview frame rate of a Split layout with two followed windows", async () => {
  const work = tempDir("brolvek-preview-bench-");
  const source = makeSource(work);
  const app = await startApp();
  const browser = await launchBrowser();
  try {
    const config = JSON.stringify(pipelineConfig({ ...defaultForm(), range: [0, SECS] }, null));
    execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(app.dataHome, APP_ID, "brolvek.db"), [
      `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES ('video-two', 'two.mp4', 'file', ${sql(source)}, ${sql(source)}, ${SECS}, 1280, 720, ${FPS}, 1000)`,
      `INSERT INTO job (id, video_id, kind, pipeline_config, status, started_at, completed_at) VALUES ('job-two', 'video-two', 'get-clips', ${sql(config)}, 'completed', datetime('now'), datetime('now'))`,
      `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path) VALUES ('clip-two', 'video-two', 'job-two', 'Two people', 'Both', 0.9, 'rendered', '[{"start_ms":0,"end_ms":${SECS * 1000}}]', ${sql(source)})`,
    ].join(";\n")]);
    const context = await newSessionContext(browser, app, { viewport: { width: 1440, height: 900 }, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ editor: true })));
    const page = await context.newPage();
    await page.goto(new URL("/editor?clip=clip-two", app.url).toString());
    await page.getByTestId("editor-workspace").waitFor();
    // Two windows that follow two people: keys every half second, eased, moving each crop across its side.
    const keys = (from: number, to: number) =>
      Array.from({ length: SECS * 2 + 1 }, (_, i) => ({ t: i * 500, view: { cx: from + ((to - from) * (i % 4)) / 3, cy: 0.5, zoom: 1.2, aspect: null }, ease: i === 0 ? "none" : "ease-in-out" }));
    const windows = [
      { frame: { x: 0, y: 0, w: 1, h: 0.5 }, src: keys(0.2, 0.35)[0]!.view, keys: keys(0.2, 0.35), follows: 1 },
      { frame: { x: 0, y: 0.5, w: 1, h: 0.5 }, src: keys(0.65, 0.8)[0]!.view, keys: keys(0.65, 0.8), follows: 2 },
    ];
    const draft = {
      v: 1, segments: [{ start_ms: 0, end_ms: SECS * 1000, layout: "Split", windows }], colorFx: [], wordEdits: [], ratio: "9:16", faceTracking: true, snapCuts: false,
      texts: [], caption: null, censor: { terms: [], captions: true, audio: true, sfxId: null }, musics: [], voiceVolume: [], watermarks: [],
    };
    await invokeIn(page, "save_clip_draft", { clipId: "clip-two", draft });
    await page.reload();
    await page.getByTestId("resume-draft").click();
    await page.getByTestId("resume-dialog").waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelector<HTMLVideoElement>("[data-testid=editor-video]")!.readyState >= 2);
    const followed = windows.filter((w) => w.follows !== null).length;
    const result = await page.evaluate(async (playSecs) => {
      const video = document.querySelector<HTMLVideoElement>("[data-testid=editor-video]")!;
      // Each window shows its picture as its own element: count the frames each one presented.
      const pictures = [...document.querySelectorAll<HTMLVideoElement>("video[data-testid=editor-window-picture]")].filter((v) => v.style.visibility !== "hidden");
      const presented = pictures.map(() => 0);
      pictures.forEach((v, i) => {
        const count = () => {
          presented[i]!++;
          if (!video.paused) v.requestVideoFrameCallback(count);
        };
        v.requestVideoFrameCallback(count);
      });
      let ticks = 0;
      const tick = () => {
        ticks++;
        if (!video.paused) requestAnimationFrame(tick);
      };
      const longTasks: number[] = [];
      new PerformanceObserver((list) => list.getEntries().forEach((e) => longTasks.push(e.duration))).observe({ type: "longtask" });
      const q0 = video.getVideoPlaybackQuality();
      const shown = () => pictures.map((v) => v.getVideoPlaybackQuality()).reduce((a, q) => ({ total: a.total + q.totalVideoFrames, dropped: a.dropped + q.droppedVideoFrames }), { total: 0, dropped: 0 });
      const s0 = shown();
      const t0 = video.currentTime;
      const start = performance.now();
      (document.querySelector("[data-testid=timeline-play]") as HTMLButtonElement).click();
      requestAnimationFrame(tick);
      await new Promise((r) => setTimeout(r, playSecs * 1000));
      video.pause();
      const q1 = video.getVideoPlaybackQuality();
      const s1 = shown();
      return {
        elapsed: (performance.now() - start) / 1000,
        played: video.currentTime - t0,
        windows: pictures.length,
        shownTotal: s1.total - s0.total,
        shownDropped: s1.dropped - s0.dropped,
        painted: presented.length > 0 ? Math.min(...presented) : 0,
        total: q1.totalVideoFrames - q0.totalVideoFrames,
        dropped: q1.droppedVideoFrames - q0.droppedVideoFrames,
        ticks,
        longTasks: longTasks.length,
        longMs: longTasks.reduce((a, b) => a + b, 0),
      };
    }, PLAY_SECS);
    const expected = result.played * FPS;
    console.log(
      `preview, Split with ${followed} followed windows, ${FPS} fps source: played ${result.played.toFixed(2)} s in ${result.elapsed.toFixed(2)} s; ` +
        `each of ${result.windows} windows presented at least ${result.painted} of ${expected.toFixed(0)} frames (${(100 * Math.max(0, 1 - result.painted / expected)).toFixed(1)}% dropped, ${(result.painted / result.played).toFixed(1)} fps); ` +
        `the windows' pictures dropped ${result.shownDropped} of ${result.shownTotal}; the (hidden) preview video dropped ${result.dropped} of ${result.total}; animation frames ${(result.ticks / result.elapsed).toFixed(1)}/s; ` +
        `long tasks ${result.longTasks} (${result.longMs.toFixed(0)} ms); load average ${loadavg().map((l) => l.toFixed(1)).join(" ")}`,
    );
  } finally {
    await browser.close();
    await app.stop();
  }
});
