// Music and sound levels in the clip editor against the real backend: a song
// uploaded from the editor's music menu is put over the second half of a clip
// whose speech ends before it, the sound volume dialog lowers the voice and
// the song, and the export is measured with ffmpeg: the song over the quiet
// stretch at its level under the speech plus its envelope, the speech at the
// level the voice's envelope sets.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { defaultForm, pipelineConfig } from "../src/getclips/config";
import { exportFromEditor, invokeIn, launchBrowser, newSessionContext, startApp, watchConsoleErrors, type RunningApp } from "./support";
import { pictureOnFailure } from "./pictures";
import { APP_ID, ffmpeg } from "./talkRun";
import { tempDir } from "./tempDirs";

const LARGE = { width: 1440, height: 900 };
const SOURCE_SECS = 16;
const SPEECH_START_S = 0.5;
const HOP_MS = 20;
const VIDEO_ID = "video-sound";
const CLIP_ID = "clip-sound";
const LOOP_CLIP_ID = "clip-sound-loop";
/** The short song of the looping test, shorter than the clip it covers. */
const SHORT_SONG_S = 1.6;
const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;

/** Speech from half a second in, then a few quiet seconds to the end; a plain picture. */
function makeSource(dir: string): { path: string; speechEndS: number } {
  const speech = join(dir, "speech.wav");
  execFileSync("espeak-ng", ["-s", "165", "-w", speech, [
      "Welcome back to the show. Today we talk about the one habit that changed how our team works.",
      "It started as a small experiment on a Monday morning, and nobody expected much from it.",
    ].join(" ")]);
  const speechS = Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", speech]).toString());
  const path = join(dir, "speech.mp4");
  ffmpeg([
    "-f", "lavfi", "-i", `testsrc2=size=320x240:rate=25:duration=${SOURCE_SECS}`,
    "-i", speech,
    "-af", `adelay=${SPEECH_START_S * 1000}:all=1,apad`, "-ar", "44100", "-ac", "2",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-t", String(SOURCE_SECS), path,
  ]);
  return { path, speechEndS: SPEECH_START_S + speechS };
}

/** The loudness of every 20 ms of a file's sound, as the analysis of a Get Clips run stores it. */
function writePeaks(file: string, artifacts: string): void {
  const rate = 44100;
  const raw = execFileSync("ffmpeg", ["-v", "error", "-nostdin", "-i", file, "-ac", "1", "-ar", String(rate), "-f", "f32le", "-"], { maxBuffer: 1 << 26 });
  const samples = new Float32Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 4));
  const perHop = (rate * HOP_MS) / 1000;
  const hops = Math.ceil(samples.length / perHop);
  const out = Buffer.alloc(18 + 4 * hops);
  out.write("BRPK", 0, "latin1");
  out.writeUInt16LE(1, 4);
  out.writeUInt32LE(rate, 6);
  out.writeUInt32LE(HOP_MS, 10);
  out.writeUInt32LE(hops, 14);
  for (let h = 0; h < hops; h++) {
    let peak = 0;
    let squares = 0;
    const from = h * perHop;
    const to = Math.min(samples.length, from + perHop);
    for (let i = from; i < to; i++) {
      peak = Math.max(peak, Math.abs(samples[i]!));
      squares += samples[i]! * samples[i]!;
    }
    const level = squares > 0 ? Math.max(-100, 20 * Math.log10(Math.sqrt(squares / (to - from)))) : -100;
    out.writeUInt16LE(Math.round(Math.min(1, peak) * 65535), 18 + 2 * h);
    out.writeInt16LE(Math.round(level * 100), 18 + 2 * hops + 2 * h);
  }
  mkdirSync(join(artifacts, VIDEO_ID), { recursive: true });
  writeFileSync(join(artifacts, VIDEO_ID, "peaks.bin"), out);
}

/** The mean level (dB) of a stretch of a file's sound. */
function meanDb(file: string, fromS: number, seconds: number): number {
  const run = spawnSync("ffmpeg", ["-hide_banner", "-nostdin", "-ss", String(fromS), "-t", String(seconds), "-i", file, "-vn", "-af", "volumedetect", "-f", "null", "-"], {
    encoding: "utf8",
  });
  const found = /mean_volume:\s*(-?[\d.]+|-inf) dB/.exec(run.stderr);
  if (!found) throw new Error(`no level read from ${file}: ${run.stderr.slice(-400)}`);
  return found[1] === "-inf" ? -Infinity : Number(found[1]);
}

describe("music and sound volume in the clip editor", () => {
  let app: RunningApp;
  let browser: Browser;
  let work: string;
  let source: { path: string; speechEndS: number };
  const consoleErrors: string[] = [];

  beforeAll(async () => {
    work = tempDir("brolvek-sound-");
    source = makeSource(work);
    // Speech over most of the clip (its level is the median of the kept ranges), quiet at the end.
    expect(source.speechEndS).toBeGreaterThan(9);
    expect(source.speechEndS).toBeLessThan(12.5);
    app = await startApp({ BROLVEK_JOBS: "2" });
    browser = await launchBrowser();
    writePeaks(source.path, join(app.dataHome, APP_ID, "artifacts"));
    const config = JSON.stringify(pipelineConfig({ ...defaultForm(), range: [0, SOURCE_SECS] }, null));
    execFileSync("sqlite3", [
      "-cmd",
      ".timeout 10000",
      join(app.dataHome, APP_ID, "brolvek.db"),
      [
        `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES (${sql(VIDEO_ID)}, 'speech.mp4', 'file', ${sql(source.path)}, ${sql(source.path)}, ${SOURCE_SECS}, 320, 240, 25, 1000)`,
        `INSERT INTO job (id, video_id, kind, pipeline_config, status, started_at, completed_at) VALUES ('job-sound', ${sql(VIDEO_ID)}, 'get-clips', ${sql(config)}, 'completed', datetime('now'), datetime('now'))`,
        `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path) VALUES (${sql(CLIP_ID)}, ${sql(VIDEO_ID)}, 'job-sound', 'A short welcome', 'Speech, then quiet', 0.9, 'rendered', '[{"start_ms":0,"end_ms":${SOURCE_SECS * 1000}}]', ${sql(source.path)})`,
        `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path) VALUES (${sql(LOOP_CLIP_ID)}, ${sql(VIDEO_ID)}, 'job-sound', 'A welcome with a song', 'Speech under a short song', 0.8, 'rendered', '[{"start_ms":0,"end_ms":${SOURCE_SECS * 1000}}]', ${sql(source.path)})`,
      ].join(";\n"),
    ]);
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  /** Double-clicks near the top of a lane (its loudest level), at a fraction of its width. */
  async function addPointAtTop(page: Page, lane: string, fraction: number): Promise<void> {
    const box = (await page.getByTestId(lane).boundingBox())!;
    await page.mouse.dblclick(box.x + box.width * fraction, box.y + 6);
  }

  it("puts an uploaded song over the quiet half, lowers the voice and the song, and the export plays them at those levels", async () => {
    const context = await newSessionContext(browser, app, { viewport: LARGE, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ editor: true })));
    const page = await context.newPage();
    watchConsoleErrors(page, "editor-sound", consoleErrors);
    const output = join(work, "welcome.mp4");
    await page.route(
      (url) => decodeURIComponent(url.pathname).endsWith("/ipc/plugin:dialog|save"),
      (route: Route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(output) }),
    );
    // The song: a steady tone, longer than the half it covers.
    const songFile = join(work, "steady tone.mp3");
    ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-af", "volume=-8dB", "-c:a", "libmp3lame", "-b:a", "192k", songFile]);
    await page.route(
      (url) => decodeURIComponent(url.pathname).endsWith("/ipc/plugin:dialog|open"),
      (route: Route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(songFile) }),
    );

    await page.goto(new URL(`/editor?clip=${CLIP_ID}`, app.url).toString());
    await page.getByTestId("editor-workspace").waitFor();
    await expect.poll(() => page.getByTestId("editor-video").evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThanOrEqual(2);

    // Upload from the music menu; the new song is listed.
    await page.getByTestId("editor-tool-music").click();
    const menu = page.getByTestId("music-menu");
    await menu.waitFor();
    await expect.poll(() => menu.getByTestId("music-empty").count()).toBe(1);
    await menu.getByTestId("music-upload").click();
    const dialog = page.getByTestId("add-media-dialog").filter({ visible: true });
    await dialog.getByTestId("add-media-drop").click();
    await expect.poll(() => dialog.getByTestId("picked-label").textContent()).toBe("steady tone.mp3");
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    await expect.poll(() => menu.getByTestId("music-card").count(), { timeout: 60_000 }).toBe(1);

    // Split in the middle; the song goes over the second half, selected by pressing on it.
    const tracks = (await page.getByTestId("timeline-tracks").boundingBox())!;
    await page.mouse.click(tracks.x + tracks.width * 0.5, tracks.y + tracks.height - 30);
    await page.getByTestId("timeline-split").click();
    await page.mouse.click(tracks.x + tracks.width * 0.75, tracks.y + tracks.height - 30);
    await menu.getByTestId("music-card").click();
    await expect.poll(() => page.getByTestId("lane-music").count()).toBe(1);
    pictureOnFailure(page, "music");

    // A card dragged onto the first segment adds the song there, with the segment marked on the way; undone again.
    const card = (await menu.getByTestId("music-card").boundingBox())!;
    await page.mouse.move(card.x + 20, card.y + card.height / 2);
    await page.mouse.down();
    await page.mouse.move(card.x + 40, card.y + card.height / 2 + 20, { steps: 3 });
    await page.mouse.move(tracks.x + tracks.width * 0.25, tracks.y + tracks.height - 30, { steps: 5 });
    expect(await page.locator("[data-testid=timeline-drop-target][data-drop-hint]").getAttribute("data-span")).toBe("0");
    await page.mouse.up();
    await expect.poll(() => page.getByTestId("lane-music").count()).toBe(2);
    expect(await page.locator("[data-testid=timeline-drop-target][data-drop-hint]").count()).toBe(0);
    await page.keyboard.press("Control+z");
    await expect.poll(() => page.getByTestId("lane-music").count()).toBe(1);

    // The voice down to -12 dB and the song to -6 dB in the volume dialog.
    await page.keyboard.press("Escape");
    await page.getByTestId("timeline-sound-volume").click();
    const volume = page.getByTestId("volume-dialog");
    await volume.waitFor();
    expect(await volume.getByTestId("volume-row").count()).toBe(2);
    await addPointAtTop(page, "volume-lane-voice", 0.5);
    for (let i = 0; i < 4; i++) await page.keyboard.press("Shift+ArrowDown");
    await expect.poll(() => volume.getByTestId("volume-point-level").textContent()).toBe("-12.0 dB");
    await addPointAtTop(page, "volume-lane-music", 0.5);
    for (let i = 0; i < 4; i++) await page.keyboard.press("Shift+ArrowDown");
    await expect.poll(() => volume.getByTestId("volume-lane-music").getByTestId("volume-point-level").textContent()).toBe("-6.0 dB");
    pictureOnFailure(page, "volume");
    await volume.getByTestId("volume-done").click();

    type Stored = { draft: { voiceVolume: { t: number; db: number }[]; musics: { assetId: string; start: number; end: number; volume?: { db: number }[] }[] } };
    const stored = async () => (await invokeIn<Stored | null>(page, "get_clip_draft", { clipId: CLIP_ID })).value;
    await expect.poll(async () => (await stored())?.draft.musics[0]?.volume?.[0]?.db).toBe(-6);
    const draft = (await stored())!.draft;
    expect(draft.voiceVolume.map((p) => p.db)).toEqual([-12]);
    const item = draft.musics[0]!;
    expect(item.start).toBeCloseTo((SOURCE_SECS * 1000) / 2, -2);
    expect(item.end).toBe(SOURCE_SECS * 1000);

    // The gain the editor measured is the one the render uses.
    const gain = (await invokeIn<number>(page, "get_music_gain", { videoId: VIDEO_ID, assetId: item.assetId, ranges: [{ start_ms: 0, end_ms: SOURCE_SECS * 1000 }] })).value;
    // Measured from the speech, not one of the bounds it is kept within.
    expect(gain).toBeGreaterThan(-39.9);
    expect(gain).toBeLessThan(5.9);

    // The preview plays the song at its gain and envelope, the source at its envelope.
    await page.mouse.click(tracks.x + tracks.width * 0.8, tracks.y + tracks.height - 30);
    await expect.poll(() => page.getByTestId("preview-song").evaluate((a: HTMLAudioElement) => a.volume)).toBeCloseTo(10 ** ((gain - 6) / 20), 3);
    expect(await page.getByTestId("editor-video").evaluate((v: HTMLVideoElement) => v.volume)).toBeCloseTo(10 ** (-12 / 20), 3);

    await exportFromEditor(page, 240_000);

    const songs = (await invokeIn<{ id: string; path: string }[]>(page, "list_assets_page", { kind: "song", offset: 0, limit: 5, query: "", tags: [] })).value;
    const songDb = meanDb(songs[0]!.path, 0, 20);
    // Over the quiet stretch only the song plays: its own level, the gain and its envelope.
    const quietFrom = Math.max(source.speechEndS + 0.5, item.start / 1000 + 0.5);
    const musicDb = meanDb(output, quietFrom, SOURCE_SECS - 0.5 - quietFrom);
    expect(Math.abs(musicDb - (songDb + gain - 6))).toBeLessThanOrEqual(1.5);
    // The speech plays 12 dB under the source's own level.
    const speechFrom = SPEECH_START_S + 0.3;
    const speechSecs = Math.min(source.speechEndS, item.start / 1000) - 0.3 - speechFrom;
    const voiceDrop = meanDb(output, speechFrom, speechSecs) - meanDb(source.path, speechFrom, speechSecs);
    expect(Math.abs(voiceDrop + 12)).toBeLessThanOrEqual(1.5);
    await context.close();
    expect(consoleErrors).toEqual([]);
  }, 420_000);

  it("plays the song in the preview while the clip plays, across a cut and around the song's loop", async () => {
    const context = await newSessionContext(browser, app, { viewport: LARGE, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ editor: true })));
    const page = await context.newPage();
    watchConsoleErrors(page, "editor-sound-loop", consoleErrors);
    // A song shorter than the clip, in the library's folder beside the one the test above uploaded.
    mkdirSync(join(app.dataHome, APP_ID, "library"), { recursive: true });
    const shortSong = join(app.dataHome, APP_ID, "library", "short tone.mp3");
    ffmpeg(["-f", "lavfi", "-i", `sine=frequency=660:duration=${SHORT_SONG_S}`, "-c:a", "libmp3lame", "-b:a", "128k", shortSong]);
    execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(app.dataHome, APP_ID, "brolvek.db"),
      `INSERT INTO asset (id, kind, name, description, path) VALUES ('song-short', 'song', 'Short tone', 'A tone shorter than the clip', ${sql(shortSong)})`]);
    await page.goto(new URL(`/editor?clip=${LOOP_CLIP_ID}`, app.url).toString());
    await page.getByTestId("editor-workspace").waitFor();
    await expect.poll(() => page.getByTestId("editor-video").evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThanOrEqual(2);

    // The short song over the whole clip (its one segment), then the middle quarter of the source cut out.
    await page.getByTestId("editor-tool-music").click();
    const card = page.getByTestId("music-menu").getByTestId("music-card").filter({ hasText: "Short tone" });
    await card.click();
    await expect.poll(() => page.getByTestId("lane-music").count()).toBe(1);
    await page.getByTestId("editor-tool-music").click();
    const tracks = (await page.getByTestId("timeline-tracks").boundingBox())!;
    const at = (fraction: number) => page.mouse.click(tracks.x + tracks.width * fraction, tracks.y + tracks.height - 30);
    await at(0.25);
    await page.keyboard.press("s");
    await at(0.5);
    await page.keyboard.press("s");
    await at(0.375);
    await page.keyboard.press("Delete");
    await expect.poll(() => page.getByTestId("timeline-segment").count()).toBe(2);
    const cutAtS = await page.evaluate(() => Number(document.querySelector<HTMLElement>("[data-testid=timeline-segment][data-span='1']")!.style.left.replace("px", "")));
    expect(cutAtS).toBeGreaterThan(3);
    expect(cutAtS).toBeLessThan(5);

    // From a second before the cut (the timeline fits the shorter clip), play for four seconds and watch both elements.
    const clipTracks = (await page.getByTestId("timeline-tracks").boundingBox())!;
    const durationS = (SOURCE_SECS * 3) / 4;
    await page.mouse.click(clipTracks.x + clipTracks.width * ((cutAtS - 1) / durationS), clipTracks.y + clipTracks.height - 30);
    await page.keyboard.press("Escape");
    // The picture stands before the cut before it plays (a loaded machine may take a while to seek).
    await expect
      .poll(() => page.getByTestId("editor-video").evaluate((v: HTMLVideoElement) => (v.seeking ? Infinity : v.currentTime)))
      .toBeLessThan(cutAtS);
    type Sample = { songAt: number; songPaused: boolean; songReady: number; videoAt: number };
    const watched = page.evaluate(async () => {
      const song = document.querySelector<HTMLAudioElement>("[data-testid=preview-song]")!;
      const video = document.querySelector<HTMLVideoElement>("[data-testid=editor-video]")!;
      let emptied = 0;
      song.addEventListener("emptied", () => emptied++);
      const samples: { songAt: number; songPaused: boolean; songReady: number; videoAt: number }[] = [];
      const started = performance.now();
      while (performance.now() - started < 4000) {
        await new Promise((r) => setTimeout(r, 50));
        samples.push({ songAt: song.currentTime, songPaused: song.paused, songReady: song.readyState, videoAt: video.currentTime });
      }
      return { emptied, samples };
    });
    await page.keyboard.press("Space");
    const { emptied, samples } = (await watched) as { emptied: number; samples: Sample[] };
    await page.keyboard.press("Space");

    // The picture jumped over the removed quarter.
    expect(samples.some((s) => s.videoAt < cutAtS), JSON.stringify(samples.map((s) => s.videoAt))).toBe(true);
    expect(samples.some((s) => s.videoAt > SOURCE_SECS / 2)).toBe(true);
    // The song kept its file, began with the clip (within a second and a half, however loaded the machine) and played on throughout.
    expect(emptied).toBe(0);
    const began = samples.findIndex((s) => !s.songPaused && s.songReady >= 2);
    expect(began).toBeGreaterThanOrEqual(0);
    expect(began).toBeLessThan(30);
    const playing = samples.slice(began);
    expect(playing.filter((s) => s.songPaused)).toEqual([]);
    // A seek round the loop may leave it waiting for data for a sample or two; never longer.
    let starved = 0;
    for (const s of playing) {
      starved = s.songReady < 2 ? starved + 1 : 0;
      expect(starved, `song without data at ${s.songAt}s`).toBeLessThan(3);
    }
    // It went round its loop at least once, and its time moved on about as fast as the clip's.
    let travelled = 0;
    let wrapped = 0;
    for (let i = 1; i < playing.length; i++) {
      const step = playing[i]!.songAt - playing[i - 1]!.songAt;
      if (step < -SHORT_SONG_S / 2) wrapped++;
      travelled += step < -SHORT_SONG_S / 2 ? step + SHORT_SONG_S : step;
    }
    expect(wrapped).toBeGreaterThanOrEqual(1);
    const span = (playing.length - 1) * 0.05;
    expect(travelled).toBeGreaterThan(span * 0.6);
    await context.close();
    expect(consoleErrors).toEqual([]);
  }, 180_000);
});
