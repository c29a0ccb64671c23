// The editor's transcript panel against the real backend, judged on the
// exported file. The source speaks one word a second (espeak-ng), and its
// transcript holds each word's measured extent: cutting words in the panel
// shortens the export by exactly their range, and a censored word is silent
// (or covered by the chosen sound) over its span while the words around it
// keep their level.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { defaultForm, pipelineConfig } from "../src/getclips/config";
import { exportFromEditor, invokeIn, launchBrowser, newSessionContext, startApp, watchConsoleErrors, type RunningApp } from "./support";
import { pictureOnFailure } from "./pictures";
import { APP_ID, ffmpeg } from "./talkRun";
import { tempDir } from "./tempDirs";

const WORDS = ["Welcome", "to", "the", "kitchen", "banana,", "bread", "is", "easy", "today", "we", "bake", "together."];
const CHINESE_WORDS = ["我们", "今天", "做", "面包", "OK", "好吗？"];
const SLOT_MS = 1000;
const SOURCE_SECS = WORDS.length + 1;
const CLIP_MS = WORDS.length * SLOT_MS;
const RATE = 16000;
const FPS = 25;
const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;

interface Extent {
  start_ms: number;
  end_ms: number;
}

/** Mono 16 kHz samples of a file's sound, scaled to -1..1. */
function samples(file: string): Float32Array {
  const raw = execFileSync("ffmpeg", ["-v", "error", "-nostdin", "-i", file, "-vn", "-ac", "1", "-ar", String(RATE), "-f", "s16le", "-"], { maxBuffer: 1 << 26 });
  const out = new Float32Array(raw.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = raw.readInt16LE(2 * i) / 32768;
  return out;
}

const window = (pcm: Float32Array, fromMs: number, toMs: number) => pcm.subarray(Math.round((fromMs * RATE) / 1000), Math.round((toMs * RATE) / 1000));

/** RMS level in dBFS. */
function levelDb(pcm: Float32Array): number {
  let sum = 0;
  for (const x of pcm) sum += x * x;
  return 10 * Math.log10(sum / Math.max(1, pcm.length) + 1e-12);
}

/** Share of a window's energy at one frequency (Goertzel over the window). */
function toneShare(pcm: Float32Array, hz: number): number {
  const w = (2 * Math.PI * hz) / RATE;
  let s1 = 0;
  let s2 = 0;
  let energy = 0;
  for (const x of pcm) {
    const s = x + 2 * Math.cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += x * x;
  }
  const power = s1 * s1 + s2 * s2 - 2 * Math.cos(w) * s1 * s2;
  return (2 * power) / (pcm.length * Math.max(energy, 1e-12));
}

/**
 * The source: word i spoken from the start of second i, over a test pattern;
 * the transcript holds where each word's sound actually starts and ends.
 */
function makeSpokenSource(dir: string): { path: string; words: Extent[] } {
  const inputs: string[] = [];
  WORDS.forEach((word, i) => {
    const file = join(dir, `word-${i}.wav`);
    execFileSync("espeak-ng", ["-s", "170", "-w", file, word]);
    inputs.push("-i", file);
  });
  const chains = WORDS.map((_, i) => `[${i}:a]aresample=${RATE},aformat=channel_layouts=mono,apad=whole_dur=1,atrim=0:1[w${i}]`).join(";");
  const speech = join(dir, "speech.wav");
  ffmpeg([...inputs, "-filter_complex", `${chains};${WORDS.map((_, i) => `[w${i}]`).join("")}concat=n=${WORDS.length}:v=0:a=1,apad=whole_dur=${SOURCE_SECS}`, "-c:a", "pcm_s16le", speech]);
  const pcm = samples(speech);
  const words = WORDS.map((_, i) => {
    const slot = window(pcm, i * SLOT_MS, (i + 1) * SLOT_MS);
    const loud = (x: number) => Math.abs(x) > 0.02;
    const first = slot.findIndex(loud);
    const last = slot.length - 1 - [...slot].reverse().findIndex(loud);
    return { start_ms: i * SLOT_MS + Math.floor((first * 1000) / RATE), end_ms: i * SLOT_MS + Math.ceil((last * 1000) / RATE) };
  });
  const path = join(dir, "kitchen talk.mp4");
  ffmpeg([
    "-f", "lavfi", "-i", `testsrc2=size=320x240:rate=${FPS}:duration=${SOURCE_SECS}`,
    "-i", speech,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-t", String(SOURCE_SECS), path,
  ]);
  return { path, words };
}

describe("the editor's transcript panel in the exported clip", () => {
  let app: RunningApp;
  let browser: Browser;
  let work: string;
  let extents: Extent[];
  let source: Float32Array;
  const consoleErrors: string[] = [];

  beforeAll(async () => {
    work = tempDir("brolvek-editor-transcript-");
    const made = makeSpokenSource(work);
    extents = made.words;
    source = samples(made.path);
    const tone = join(work, "tone.wav");
    // A sine at lavfi's own amplitude of 1/8: about -21 dBFS RMS.
    ffmpeg(["-f", "lavfi", "-i", "sine=frequency=1000:duration=2:sample_rate=44100", tone]);

    app = await startApp({ BROLVEK_JOBS: "2" });
    browser = await launchBrowser();
    const home = join(app.dataHome, APP_ID);
    const artifacts = join(home, "artifacts", "video-kitchen");
    mkdirSync(artifacts, { recursive: true });
    const segment = (from: number, to: number) => {
      const words = WORDS.slice(from, to).map((word, k) => ({ word: ` ${word}`, ...extents[from + k]!, probability: 0.9 }));
      return { text: words.map((w) => w.word.trim()).join(" "), start_ms: words[0]!.start_ms, end_ms: words[words.length - 1]!.end_ms, words };
    };
    writeFileSync(join(artifacts, "transcript.json"), JSON.stringify({ version: 1, language: "english", segments: [segment(0, 6), segment(6, WORDS.length)] }));
    // The same speech transcribed as Chinese with a Latin word in it: Chinese words are written together.
    const chinese = join(home, "artifacts", "video-chinese");
    mkdirSync(chinese, { recursive: true });
    const chineseWords = CHINESE_WORDS.map((word, k) => ({ word, ...extents[k]!, probability: 0.9 }));
    writeFileSync(
      join(chinese, "transcript.json"),
      JSON.stringify({ version: 1, language: "chinese", segments: [{ text: CHINESE_WORDS.join(""), start_ms: chineseWords[0]!.start_ms, end_ms: chineseWords[chineseWords.length - 1]!.end_ms, words: chineseWords }] }),
    );

    const config = JSON.stringify(pipelineConfig({ ...defaultForm(), range: [0, SOURCE_SECS] }, null));
    const clip = (id: string, endMs = CLIP_MS) =>
      `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path) VALUES (${sql(id)}, 'video-kitchen', 'job-kitchen', 'Banana bread', 'Baking', 0.9, 'rendered', '[{"start_ms":0,"end_ms":${endMs}}]', ${sql(made.path)})`;
    execFileSync("sqlite3", [
      "-cmd",
      ".timeout 10000",
      join(home, "brolvek.db"),
      [
        `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES ('video-kitchen', 'kitchen talk.mp4', 'file', ${sql(made.path)}, ${sql(made.path)}, ${SOURCE_SECS}, 320, 240, ${FPS}, 1000)`,
        `INSERT INTO job (id, video_id, kind, pipeline_config, status, started_at, completed_at) VALUES ('job-kitchen', 'video-kitchen', 'get-clips', ${sql(config)}, 'completed', datetime('now'), datetime('now'))`,
        clip("clip-cut"),
        clip("clip-silence"),
        clip("clip-tone"),
        clip("clip-words", 6 * SLOT_MS),
        clip("clip-restore"),
        clip("clip-keys"),
        `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES ('video-chinese', 'chinese talk.mp4', 'file', ${sql(made.path)}, ${sql(made.path)}, ${SOURCE_SECS}, 320, 240, ${FPS}, 1000)`,
        `INSERT INTO job (id, video_id, kind, pipeline_config, status, started_at, completed_at) VALUES ('job-chinese', 'video-chinese', 'get-clips', ${sql(config)}, 'completed', datetime('now'), datetime('now'))`,
        `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path) VALUES ('clip-chinese', 'video-chinese', 'job-chinese', 'Bread', 'Baking', 0.9, 'rendered', '[{"start_ms":0,"end_ms":${CLIP_MS}}]', ${sql(made.path)})`,
        `INSERT INTO asset (id, kind, name, description, path) VALUES ('sfx-tone', 'sfx', 'Test tone', 'A steady 1 kHz tone', ${sql(tone)})`,
      ].join(";\n"),
    ]);
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  /** The editor on a clip, with the save dialog answering `output`. */
  async function openEditor(clipId: string, output: string, words = WORDS.length): Promise<Page> {
    const context = await newSessionContext(browser, app, { viewport: { width: 1440, height: 900 }, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ editor: true })));
    const page = await context.newPage();
    watchConsoleErrors(page, clipId, consoleErrors);
    await page.route(
      (url) => decodeURIComponent(url.pathname).endsWith("/ipc/plugin:dialog|save"),
      (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(output) }),
    );
    await page.goto(new URL(`/editor?clip=${clipId}`, app.url).toString());
    await expect.poll(() => page.getByTestId("transcript-word").count()).toBe(words);
    return page;
  }

  async function exportTo(page: Page, output: string): Promise<string> {
    await exportFromEditor(page);
    return `${output}.mp4`;
  }

  const durationMs = (file: string) =>
    1000 * Number(execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration", "-of", "csv=p=0", file]).toString().trim());

  it("cuts words dragged over in the panel: the export is shorter by exactly their range", async () => {
    const output = join(work, "cut");
    const page = await openEditor("clip-cut", output);
    const words = page.getByTestId("transcript-word");
    // Drag from "the" to "kitchen".
    await words.nth(2).hover();
    await page.mouse.down();
    await words.nth(3).hover();
    await page.mouse.up();
    await page.getByTestId("transcript-selection").waitFor();
    pictureOnFailure(page, "selection");
    await page.getByTestId("transcript-remove").click();
    await expect.poll(() => words.count()).toBe(WORDS.length - 2);
    expect(await words.allTextContents()).toEqual(WORDS.filter((_, i) => i !== 2 && i !== 3));

    // From the end of the word before ("to") to the start of the word after ("banana,").
    const removed = { start: Math.min(extents[1]!.end_ms, extents[2]!.start_ms), end: extents[4]!.start_ms };
    const stored = async () => (await invokeIn<{ draft: { segments: { start_ms: number; end_ms: number }[] } } | null>(page, "get_clip_draft", { clipId: "clip-cut" })).value;
    await expect.poll(async () => (await stored())?.draft.segments.map((s) => [s.start_ms, s.end_ms])).toEqual([
      [0, removed.start],
      [removed.end, CLIP_MS],
    ]);

    const file = await exportTo(page, output);
    expect(Math.abs(durationMs(file) - (CLIP_MS - (removed.end - removed.start)))).toBeLessThanOrEqual(1000 / FPS + 1);
    // The words after the cut sound where the timeline puts them: "banana," right at the cut.
    const exported = samples(file);
    const at = removed.start;
    const spoken = extents[4]!;
    expect(levelDb(window(exported, at + 20, at + (spoken.end_ms - spoken.start_ms) - 20))).toBeGreaterThan(-35);
    await page.context().close();
  }, 300_000);

  it("brings left-out words back next to the kept part, and corrects a word for this clip only", async () => {
    const page = await openEditor("clip-words", join(work, "words"), 6);
    const stored = async () =>
      (await invokeIn<{ draft: { segments: { start_ms: number; end_ms: number }[]; wordEdits: [number, string][] } } | null>(page, "get_clip_draft", { clipId: "clip-words" })).value;

    // The "+" after the last kept word opens the whole transcript; drag over "is easy".
    await page.getByTestId("transcript-add").last().click();
    const dialog = page.getByTestId("add-words-dialog");
    await dialog.waitFor();
    const all = dialog.getByTestId("add-word");
    await all.nth(6).hover();
    await page.mouse.down();
    await all.nth(7).hover();
    await page.mouse.up();
    // A length under ten seconds is told in tenths, never as "0:00".
    await expect.poll(() => dialog.getByTestId("add-words-summary").textContent()).toMatch(/^1 range selected \(0:01\.\d\)$/);
    pictureOnFailure(page, "add-words");
    await dialog.getByTestId("add-words-confirm").click();
    await expect.poll(() => page.getByTestId("transcript-word").count()).toBe(8);
    // The range starts exactly where the kept part ends and joins it, so nothing between them is skipped.
    await expect.poll(async () => (await stored())?.draft.segments.map((s) => [s.start_ms, s.end_ms])).toEqual([[0, extents[7]!.end_ms]]);

    // Correct "kitchen" in the edit dialog.
    await page.getByTestId("transcript-edit").click();
    const edit = page.getByTestId("edit-transcript-dialog");
    await edit.waitFor();
    await edit.getByTestId("edit-word").nth(3).dblclick();
    await edit.getByTestId("edit-word-field").fill("  cuisine ");
    await edit.getByTestId("edit-word-field").press("Enter");
    await expect.poll(() => edit.getByTestId("edit-transcript-count").textContent()).toBe("1 word edited");
    pictureOnFailure(page, "edit-transcript");
    await edit.getByTestId("edit-transcript-apply").click();
    await expect.poll(() => page.getByTestId("transcript-word").nth(3).textContent()).toBe("cuisine");
    await expect.poll(async () => (await stored())?.draft.wordEdits).toEqual([[3, "cuisine"]]);
    // The stored transcript and its own corrections are untouched.
    const details = await invokeIn<{ edits: { word_edits: Record<string, string> } }>(page, "get_transcript_details", { videoId: "video-kitchen" });
    expect(details.value.edits.word_edits).toEqual({});
    const transcript = await invokeIn<{ segments: { words: { word: string }[] }[] }>(page, "get_transcript", { videoId: "video-kitchen" });
    expect(transcript.value.segments[0]!.words[3]!.word.trim()).toBe("kitchen");

    // Undo takes the correction back in one step.
    await page.keyboard.press("Control+z");
    await expect.poll(() => page.getByTestId("transcript-word").nth(3).textContent()).toBe("kitchen");
    await page.context().close();
  }, 120_000);

  it("brings cut words back into the part they were cut from, framed as it is", async () => {
    const page = await openEditor("clip-restore", join(work, "restore"));
    type Stored = { draft: { segments: { start_ms: number; end_ms: number; layout: string; windows: unknown }[] } };
    const stored = async () => (await invokeIn<Stored | null>(page, "get_clip_draft", { clipId: "clip-restore" })).value;
    const words = page.getByTestId("transcript-word");
    // "the kitchen banana," out.
    await words.nth(2).hover();
    await page.mouse.down();
    await words.nth(4).hover();
    await page.mouse.up();
    await page.getByTestId("transcript-remove").click();
    await expect.poll(() => words.count()).toBe(WORDS.length - 3);
    await expect.poll(async () => (await stored())?.draft.segments.length).toBe(2);
    const [before, after] = (await stored())!.draft.segments;
    expect(after!.layout).toBe(before!.layout);

    // Back through the "+" at the gap.
    await page.getByTestId("transcript-add").click();
    const dialog = page.getByTestId("add-words-dialog");
    await dialog.waitFor();
    const all = dialog.getByTestId("add-word");
    await all.nth(2).hover();
    await page.mouse.down();
    await all.nth(4).hover();
    await page.mouse.up();
    await expect.poll(() => dialog.getByTestId("add-words-summary").textContent()).toMatch(/^1 range selected \(0:0[1-4]\.\d\)$/);
    await dialog.getByTestId("add-words-confirm").click();
    await expect.poll(() => words.count()).toBe(WORDS.length);

    // One part again, as the clip was: its framing, its windows and its edges.
    await expect.poll(async () => (await stored())?.draft.segments.map((s) => [s.start_ms, s.end_ms, s.layout])).toEqual([[0, CLIP_MS, before!.layout]]);
    expect((await stored())!.draft.segments[0]!.windows).toEqual(before!.windows);
    expect(await page.getByTestId("timeline-segment").count()).toBe(1);
    expect(await page.getByTestId("editor-duration").textContent()).toBe("0:12");
    pictureOnFailure(page, "restored");
    await page.context().close();
  }, 120_000);

  it("reaches the words and the segments by keyboard: cuts two words and sets the second part's layout", async () => {
    const page = await openEditor("clip-keys", join(work, "keys"));
    type Stored = { draft: { segments: { start_ms: number; end_ms: number; layout: string }[] } };
    const stored = async () => (await invokeIn<Stored | null>(page, "get_clip_draft", { clipId: "clip-keys" })).value;
    const active = () => page.evaluate(() => ({ id: document.activeElement?.getAttribute("data-testid"), text: document.activeElement?.textContent?.trim() }));
    /** Tabs on from where the focus is until it reaches `testId` (a few presses at most). */
    const tabTo = async (testId: string) => {
      for (let i = 0; i < 6 && (await active()).id !== testId; i++) await page.keyboard.press("Tab");
      expect((await active()).id).toBe(testId);
    };
    // From the panel's toolbar into the words: one tab stop, the first word.
    await page.getByTestId("transcript-censor").focus();
    await tabTo("transcript-word");
    expect((await active()).text).toBe("Welcome");
    // Along to "the", then over "kitchen" with Shift, and cut.
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    expect((await active()).text).toBe("the");
    await page.keyboard.press("Shift+ArrowRight");
    await expect.poll(() => page.getByTestId("transcript-selection").isVisible()).toBe(true);
    // At this size only: on a narrow window the panel is hidden, and the focus with it.
    pictureOnFailure(page, "keyboard-words-1440");
    await page.keyboard.press("Delete");
    await expect.poll(() => page.getByTestId("transcript-word").count()).toBe(WORDS.length - 2);
    await expect.poll(async () => (await stored())?.draft.segments.length).toBe(2);
    // The focus goes on from the word after the cut, not back to the page.
    await expect.poll(async () => (await active()).text).toBe("banana,");

    // From the timeline's toolbar into the segments; the second one by arrow, its layout from the menu.
    await page.getByTestId("timeline-zoom-in").focus();
    await tabTo("timeline-segment");
    await page.keyboard.press("End");
    await expect.poll(() => page.locator("[data-testid=timeline-segment][data-selected=true]").getAttribute("data-span")).toBe("1");
    expect(await page.getByTestId("timeline-segment-focus").count()).toBe(1);
    await page.keyboard.press("Enter");
    const menu = page.getByTestId("timeline-layout-menu");
    await menu.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-checked"))).toBe("true");
    pictureOnFailure(page, "keyboard-layout-menu-1440");
    const current = (await stored())!.draft.segments[1]!.layout;
    // Down past the current layout to the next one, then Enter.
    await page.keyboard.press("ArrowDown");
    const chosen = (await page.evaluate(() => document.activeElement?.textContent?.trim())) ?? "";
    await page.keyboard.press("Enter");
    await menu.waitFor({ state: "detached" });
    expect((await active()).id).toBe("timeline-segment");
    await expect.poll(async () => (await stored())?.draft.segments[1]!.layout).not.toBe(current);
    expect(await page.locator("[data-testid=timeline-segment][data-span='1']").textContent()).toBe(chosen);
    // Escape closes the menu without a choice and gives the focus back too.
    await page.keyboard.press("Enter");
    await menu.waitFor();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect((await active()).id).toBe("timeline-segment");
    pictureOnFailure(page, "keyboard-segment");
    await page.context().close();
  }, 120_000);

  /** Censors "banana" through the dialog (typed as a user might), with the given sound. */
  async function censorBanana(page: Page, sound: "Silence" | "Test tone"): Promise<void> {
    await page.getByTestId("transcript-censor").click();
    const dialog = page.getByTestId("censor-dialog");
    await dialog.waitFor();
    await dialog.getByTestId("tag-input").locator("input").fill("BANANA!");
    await dialog.getByTestId("tag-input").locator("input").press("Enter");
    await expect.poll(() => dialog.getByTestId("censor-mask-preview").textContent()).toContain("BA****");
    await dialog.getByTestId("censor-sfx-option").filter({ hasText: sound }).locator("input").check();
    if (sound === "Test tone") pictureOnFailure(page, "censor-dialog");
    await dialog.getByTestId("censor-apply").click();
    await expect.poll(() => page.getByTestId("transcript-censor-count").textContent()).toBe("1");
    const banana = page.getByTestId("transcript-word").nth(4);
    expect(await banana.getAttribute("title")).toBe("Censored");
  }

  /** The censored span of "banana," on the timeline (no cut: the timeline is the source). */
  const span = () => ({ start: extents[4]!.start_ms - 40, end: extents[4]!.end_ms + 40 });

  /** The neighbouring words keep the level they have in the source. */
  function expectNeighboursKept(exported: Float32Array): void {
    for (const i of [3, 5]) {
      const w = extents[i]!;
      const before = levelDb(window(source, w.start_ms, w.end_ms));
      const after = levelDb(window(exported, w.start_ms, w.end_ms));
      expect(Math.abs(after - before), `level of "${WORDS[i]}"`).toBeLessThan(1.5);
    }
  }

  it("writes Chinese words together and keeps the blank beside a Latin word", async () => {
    const page = await openEditor("clip-chinese", join(work, "chinese"), CHINESE_WORDS.length);
    const line = page.getByTestId("transcript-group").locator("p");
    expect(await line.textContent()).toBe("我们今天做面包 OK 好吗？ ");
    // Nor does padding set them apart: each word's letters end where the next one's begin.
    const sides = (testId: string) =>
      page.getByTestId(testId).evaluateAll((els) =>
        els.map((el) => {
          const letters = document.createRange();
          letters.selectNodeContents(el);
          const r = letters.getBoundingClientRect();
          return [r.left, r.right];
        }),
      );
    const apart = (boxes: number[][]) => boxes.slice(1).map((box, i) => box[0]! - boxes[i]![1]! > 0.5);
    expect(apart(await sides("transcript-word"))).toEqual([false, false, false, true, true]);
    // The dialog of the whole transcript writes them alike.
    await page.getByTestId("transcript-edit").click();
    await expect.poll(() => page.getByTestId("word-list").locator("p").textContent()).toBe("我们今天做面包 OK 好吗？ ");
    expect(apart(await sides("edit-word"))).toEqual([false, false, false, true, true]);
    await page.context().close();
  });

  it("silences a censored word exactly over its span and leaves the words around it as they were", async () => {
    const output = join(work, "silenced");
    const page = await openEditor("clip-silence", output);
    await censorBanana(page, "Silence");
    // The preview is muted while the playhead is on the censored word, and only then.
    const muted = () => page.getByTestId("editor-video").evaluate((v: HTMLVideoElement) => v.muted);
    await page.getByTestId("transcript-word").nth(4).click();
    await expect.poll(muted).toBe(true);
    await page.getByTestId("transcript-word").nth(5).click();
    await expect.poll(muted).toBe(false);
    const exported = samples(await exportTo(page, output));
    const { start, end } = span();
    // The spoken word is loud in the source and gone from the export.
    expect(levelDb(window(source, start + 20, end - 20))).toBeGreaterThan(-30);
    expect(levelDb(window(exported, start + 20, end - 20))).toBeLessThan(-60);
    expectNeighboursKept(exported);
    await page.context().close();
  }, 300_000);

  it("covers a censored word with the chosen sound over its span only", async () => {
    const output = join(work, "toned");
    const page = await openEditor("clip-tone", output);
    await censorBanana(page, "Test tone");
    const exported = samples(await exportTo(page, output));
    const { start, end } = span();
    const covered = window(exported, start + 20, end - 20);
    expect(levelDb(covered)).toBeGreaterThan(-25);
    expect(toneShare(covered, 1000)).toBeGreaterThan(0.9);
    // No tone past the span, and the neighbours as they were.
    expect(toneShare(window(exported, end + 60, end + 400), 1000)).toBeLessThan(0.2);
    expectNeighboursKept(exported);
    await page.context().close();
    expect(consoleErrors).toEqual([]);
  }, 300_000);
});
