// Transcripts against the real backend: a generated speech file and a link
// served by a loopback web server transcribed from the page, the run
// followed to the list; the reader played from a word, a speaker renamed and
// a word corrected, undone and redone, kept across a reload; SubRip and
// WebVTT exports read back by ffmpeg; a transcript deleted. Titles, names and
// words that look like markup stay text.
import { execFileSync } from "node:child_process";
import { copyFileSync, createReadStream, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import type { Browser, Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { invokeIn, launchBrowser, newSessionContext, startApp, watchConsoleErrors, watchPolicyViolations, type RunningApp } from "./support";
import { pictureOnFailure } from "./pictures";
import { tempDir } from "./tempDirs";

const LARGE = { width: 1440, height: 900 };
const RUN_TIMEOUT_MS = 240_000;
// A file name that looks like markup: it must show as these very characters.
const MARKUP_TITLE = "<img src=x onerror=alert(1)> talk.wav";

const SPEECH =
  "Welcome back to the show. Today we talk about the one habit that changed how our team works. " +
  "It started as a small experiment on a Monday morning. Nobody expected much from it. " +
  "Three weeks later every meeting was shorter and every decision was clearer. ";

function ffmpeg(args: string[]): void {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args], { stdio: "inherit" });
}

/** Speech in a WAV file, and the same speech as an MP3 for the link. */
function makeSpeech(dir: string): { wav: string; mp3: string } {
  const wav = join(dir, "speech.wav");
  execFileSync("espeak-ng", ["-s", "150", "-w", wav, SPEECH.repeat(2)]);
  const mp3 = join(dir, "interview.mp3");
  ffmpeg(["-i", wav, "-c:a", "libmp3lame", "-b:a", "64k", mp3]);
  const named = join(dir, MARKUP_TITLE);
  copyFileSync(wav, named);
  return { wav: named, mp3 };
}

/** Serves one file at /interview.mp3 with its length and byte ranges, as a web host does. */
function serveFile(path: string): Promise<Server> {
  const size = statSync(path).size;
  const server = createServer((request, response) => {
    if (!request.url?.startsWith("/interview.mp3")) {
      response.writeHead(404).end();
      return;
    }
    const range = /bytes=(\d+)-(\d*)/.exec(request.headers.range ?? "");
    const start = range ? Number(range[1]) : 0;
    const end = range && range[2] ? Number(range[2]) : size - 1;
    response.writeHead(range ? 206 : 200, {
      "Content-Type": "audio/mpeg",
      "Content-Length": String(end - start + 1),
      "Accept-Ranges": "bytes",
      ...(range ? { "Content-Range": `bytes ${start}-${end}/${size}` } : {}),
    });
    if (request.method === "HEAD") response.end();
    else createReadStream(path, { start, end }).pipe(response);
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

/** Cues of a subtitle file as ffmpeg reads it: each cue's text, in order. */
function readSubtitles(path: string): string[] {
  const out = execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", path, "-f", "srt", "-"]).toString();
  return out
    .split(/\r?\n\r?\n/)
    .map((cue) => cue.split(/\r?\n/).slice(2).join(" ").trim())
    .filter(Boolean);
}

interface ShownWord {
  gi: number;
  text: string;
  x: number;
  y: number;
}

/**
 * The reader's words in the page as its user sees them: each word's index,
 * its text and the middle of its letters. A line draws its plain words as
 * one text, one blank between words, and a word of its own (corrected,
 * playing, holding the keyboard's place) as an element.
 */
function shownWords(page: Page): Promise<ShownWord[]> {
  return page.evaluate(() => {
    const out: ShownWord[] = [];
    const middle = (box: DOMRect) => ({ x: box.left + box.width / 2, y: box.top + box.height / 2 });
    for (const line of document.querySelectorAll<HTMLElement>("[data-testid=transcript-document] [data-words]")) {
      let gi = Number(line.dataset.words);
      for (const node of line.childNodes) {
        if (node instanceof HTMLElement) {
          out.push({ gi: Number(node.dataset.gi), text: node.textContent ?? "", ...middle(node.getBoundingClientRect()) });
          gi = Number(node.dataset.gi) + 1;
          continue;
        }
        for (const m of (node.textContent ?? "").matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          out.push({ gi: gi++, text: m[0], ...middle(range.getBoundingClientRect()) });
        }
      }
    }
    return out;
  });
}

async function shownWord(page: Page, gi: number): Promise<ShownWord> {
  const word = (await shownWords(page)).find((w) => w.gi === gi);
  if (!word) throw new Error(`word ${gi} is not in the page`);
  return word;
}

const wordText = async (page: Page, gi: number) => (await shownWord(page, gi)).text;

/** A click (or a double click) on the letters of word `gi`. */
async function clickWord(page: Page, gi: number, clickCount = 1): Promise<void> {
  const { x, y } = await shownWord(page, gi);
  await page.mouse.click(x, y, { clickCount });
}

describe("transcripts from the page to an exported file", () => {
  let app: RunningApp;
  let browser: Browser;
  let link: Server;
  let work: string;
  let speech: { wav: string; mp3: string };
  const consoleErrors: string[] = [];

  beforeAll(async () => {
    work = tempDir("brolvek-transcripts-");
    speech = makeSpeech(work);
    link = await serveFile(speech.mp3);
    app = await startApp();
    browser = await launchBrowser();
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
    link?.close();
  });

  async function open(path: string, viewport = LARGE): Promise<Page> {
    const context = await newSessionContext(browser, app, { viewport, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ transcripts: true, "transcript-reader": true })));
    const page = await context.newPage();
    watchConsoleErrors(page, path, consoleErrors);
    await page.goto(new URL(path, app.url).toString());
    return page;
  }

  /** Picks a source through the link field (a typed path or a link) and starts it; waits for its row to hold a transcript. */
  async function transcribe(page: Page, typed: string, expectedName: string): Promise<string> {
    await page.getByTestId("link-field").fill(typed);
    await page.getByTestId("link-field").press("Enter");
    await expect.poll(() => page.getByTestId("picked-name").textContent(), { timeout: 60_000 }).toBe(expectedName);
    await page.getByTestId("transcribe").click();
    await page.getByTestId("job-progress").waitFor();
    const job = (await invokeIn<{ video_id: string }>(page, "get_active_job", { scope: "transcribe" })).value;
    // Followed to its end: the panel goes and the row opens the reader.
    await page.getByTestId("job-progress").waitFor({ state: "detached", timeout: RUN_TIMEOUT_MS });
    const row = page.locator(`[data-testid="transcript-row"][data-video-id="${job.video_id}"]`);
    await expect.poll(() => row.locator("a").first().textContent(), { timeout: 20_000 }).toBe(expectedName);
    return job.video_id;
  }

  let fileVideo = "";
  let linkVideo = "";

  it("transcribes a speech file from the page, following the run to a row whose title is text", async () => {
    const page = await open("/transcripts");
    const violations = watchPolicyViolations(page);
    await page.getByTestId("dropzone").waitFor();
    expect(await page.getByTestId("transcripts-empty").count()).toBe(1);
    pictureOnFailure(page, "empty");

    await page.getByTestId("link-field").fill(speech.wav);
    await page.getByTestId("link-field").press("Enter");
    await expect.poll(() => page.getByTestId("picked-name").textContent()).toBe(MARKUP_TITLE);
    expect(await page.getByTestId("picked-detail").textContent()).toMatch(/^Audio file · 0:\d\d · [\d.,]+ [KM]B$/);
    pictureOnFailure(page, "picked");
    await page.getByTestId("link-field").count(); // the picked card replaced the drop zone
    await page.getByTestId("picked-card").getByRole("button", { name: "Choose another" }).click();
    await page.getByTestId("dropzone").waitFor();

    fileVideo = await transcribe(page, speech.wav, MARKUP_TITLE);
    const row = page.locator(`[data-testid="transcript-row"][data-video-id="${fileVideo}"]`);
    // The markup of the title is shown as its characters, never as an element.
    expect(await row.locator("img").count()).toBe(0);
    expect(await row.textContent()).toContain("Audio file");
    expect(await row.getByTestId("row-preview").textContent()).not.toBe("");
    expect(await row.textContent()).toMatch(/\d+ words/);
    expect(await page.getByTestId("transcript-count").textContent()).toBe("1");
    pictureOnFailure(page, "list");
    expect(violations).toEqual([]);
  }, RUN_TIMEOUT_MS + 60_000);

  it("transcribes a link served by a loopback web server", async () => {
    const page = await open("/transcripts");
    const url = `http://127.0.0.1:${(link.address() as AddressInfo).port}/interview.mp3`;
    linkVideo = await transcribe(page, url, "interview");
    const row = page.locator(`[data-testid="transcript-row"][data-video-id="${linkVideo}"]`);
    expect(await row.textContent()).toContain("Link");
    expect(await page.getByTestId("transcript-count").textContent()).toBe("2");

    // The search keeps what matches, says so when nothing does, and clears.
    await page.getByTestId("transcript-search").fill("interv");
    await expect.poll(() => page.getByTestId("transcript-row").count()).toBe(1);
    await page.getByTestId("transcript-search").fill("nothing like it");
    await page.getByTestId("transcripts-no-match").waitFor();
    await page.getByRole("button", { name: "Clear search" }).click();
    await expect.poll(() => page.getByTestId("transcript-row").count()).toBe(2);
  }, RUN_TIMEOUT_MS + 60_000);

  it("reads along from a word, renames a speaker and corrects a word, undoes and redoes, and keeps both across a reload", async () => {
    expect(fileVideo).not.toBe("");
    const page = await open("/transcripts");
    await page.locator(`[data-testid="transcript-row"][data-video-id="${fileVideo}"] a`).first().click();
    await page.getByTestId("reader").waitFor();
    expect(await page.getByTestId("reader-title").textContent()).toBe(MARKUP_TITLE);
    expect((await shownWords(page)).length).toBeGreaterThan(20);

    // A click on a word plays from its start.
    const start = await invokeIn<{ transcript: { segments: Array<{ words: Array<{ start_ms: number }> }> } }>(page, "get_transcript_details", { videoId: fileVideo });
    const fifth = start.value.transcript.segments.flatMap((s) => s.words)[5]!.start_ms;
    await clickWord(page, 5);
    await expect.poll(() => page.getByTestId("reader-media").evaluate((el: HTMLMediaElement) => !el.paused)).toBe(true);
    const playedFrom = await page.getByTestId("reader-media").evaluate((el: HTMLMediaElement) => el.currentTime * 1000);
    expect(playedFrom).toBeGreaterThanOrEqual(fifth - 50);
    expect(playedFrom).toBeLessThan(fifth + 2000);
    await expect.poll(() => page.locator("[data-gi].bg-primary").count()).toBe(1);
    await page.getByTestId("play-toggle").click();

    // A line without a speaker gets a new one, whose name is given in the panel.
    const chip = page.getByTestId("speaker-chip").first();
    if ((await page.getByTestId("speaker-entry").count()) === 0) {
      await chip.click();
      await page.getByTestId("speaker-menu").getByRole("menuitem", { name: "New speaker" }).click();
    }
    const name = page.getByTestId("speaker-name").first();
    await name.fill("Ana");
    await name.press("Enter");
    await expect.poll(() => chip.textContent()).toBe("Ana");

    // A double click opens a word; the correction shows underlined with the original in its tooltip.
    const original = await wordText(page, 2);
    await clickWord(page, 2, 2);
    await page.getByTestId("word-field").fill("<i>habits</i>");
    await page.getByTestId("word-field").press("Enter");
    await expect.poll(() => wordText(page, 2)).toBe("<i>habits</i>");
    expect(await page.locator("[data-testid=transcript-document] [data-gi='2']").getAttribute("title")).toBe(`Originally “${original}”`);
    expect(await page.locator("[data-testid=reader] i, [data-testid=reader] img").count()).toBe(0);

    // Undo takes the correction back, redo puts it again.
    await page.getByTestId("undo").click();
    await expect.poll(() => wordText(page, 2)).toBe(original);
    await page.keyboard.press("Control+Shift+Z");
    await expect.poll(() => wordText(page, 2)).toBe("<i>habits</i>");
    await expect.poll(() => page.getByTestId("save-state").getAttribute("data-state")).toBe("saved");
    pictureOnFailure(page, "reader");

    await page.reload();
    await page.getByTestId("reader").waitFor();
    await expect.poll(() => wordText(page, 2)).toBe("<i>habits</i>");
    expect(await page.getByTestId("speaker-chip").first().textContent()).toBe("Ana");
    expect(await page.getByTestId("save-state").textContent()).toContain("Saved");
    expect(await page.getByTestId("undo").isDisabled()).toBe(true);
  }, 120_000);

  it("saves a correction typed just before leaving the reader", async () => {
    const page = await open(`/transcripts/${fileVideo}`);
    await page.getByTestId("reader").waitFor();
    await expect.poll(async () => (await shownWords(page)).length).toBeGreaterThan(4);
    await clickWord(page, 4, 2);
    await page.getByTestId("word-field").fill("quickly");
    await page.getByTestId("word-field").press("Enter");
    // Straight back to the list, inside the pause before an autosave.
    await page.getByRole("link", { name: "All transcripts" }).click();
    await page.getByTestId("dropzone").waitFor();
    await expect
      .poll(async () => (await invokeIn<{ edits: { word_edits: Record<string, string> } }>(page, "get_transcript_details", { videoId: fileVideo })).value.edits.word_edits["4"])
      .toBe("quickly");
  });

  it("exports SubRip and WebVTT with the corrections, read back by ffmpeg", async () => {
    const page = await open(`/transcripts/${fileVideo}`);
    await page.getByTestId("reader").waitFor();
    // A correction made just before exporting is in the export.
    await expect.poll(async () => (await shownWords(page)).length).toBeGreaterThan(0);
    await clickWord(page, 0, 2);
    await page.getByTestId("word-field").fill("Hello");
    await page.getByTestId("word-field").press("Enter");
    await page.getByTestId("export-open").click();
    await page.getByTestId("export-dialog").waitFor();
    await expect.poll(() => page.getByTestId("export-preview").textContent()).toContain("Hello");
    pictureOnFailure(page, "export");

    for (const format of ["srt", "vtt"] as const) {
      await page.getByTestId(`format-${format}`).click();
      await expect.poll(() => page.getByTestId("export-preview").textContent()).toContain("-->");
      // The save dialog answers a name without the extension, which the page adds.
      const chosen = join(work, `export-${format}`);
      await page.route(
        (url) => decodeURIComponent(url.pathname) === "/ipc/plugin:dialog|save",
        (route: Route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(chosen) }),
      );
      await page.getByTestId("export-save").click();
      await expect.poll(() => page.getByTestId("export-done").textContent()).toBe(`Saved to ${chosen}.${format}`);
      await page.unroute((url) => decodeURIComponent(url.pathname) === "/ipc/plugin:dialog|save");
      const cues = readSubtitles(`${chosen}.${format}`);
      expect(cues.length).toBeGreaterThan(1);
      const text = cues.join(" ");
      expect(text).toContain("Hello");
      expect(text).toContain("quickly");
      expect(text).toContain("habits");
      // SubRip heads a speaker's lines with the name; WebVTT names the voice, which ffmpeg reads past.
      if (format === "srt") expect(text).toContain("Ana: ");
      else expect(readFileSync(`${chosen}.vtt`, "utf8")).toMatch(/^WEBVTT\n[\s\S]*<v Ana>Hello/);
    }
  }, 120_000);

  it("downloads the export in a web browser, where no save dialog can be shown", async () => {
    const page = await open(`/transcripts/${fileVideo}`);
    await page.getByTestId("reader").waitFor();
    await page.getByTestId("export-open").click();
    await page.getByTestId("export-dialog").waitFor();
    await page.getByTestId("format-srt").click();
    await expect.poll(() => page.getByTestId("export-preview").textContent()).toContain("-->");
    const download = page.waitForEvent("download");
    await page.getByTestId("export-save").click();
    const file = await download;
    const name = file.suggestedFilename();
    expect(name).toMatch(/\.srt$/);
    const saved = join(work, "downloaded.srt");
    await file.saveAs(saved);
    expect(readSubtitles(saved).join(" ")).toContain("Hello");
    await expect.poll(() => page.getByTestId("export-done").textContent()).toBe(`Downloaded as ${name}: your browser keeps it in its downloads folder.`);
    // That no dialog can be shown here is a state of this start, not an error: nothing is logged.
    expect(consoleErrors.filter((line) => line.includes("plugin%3Adialog"))).toEqual([]);
    pictureOnFailure(page, "export-downloaded");
  }, 120_000);

  it("reaches words and the speaker menu by keyboard", async () => {
    const page = await open(`/transcripts/${fileVideo}`);
    await page.getByTestId("reader").waitFor();
    await expect.poll(async () => (await shownWords(page)).length).toBeGreaterThan(20);
    const focusedWord = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.gi ?? null);
    // One word holds the Tab stop: Tab from the first line's chip lands on it.
    expect(await page.locator("[data-gi][tabindex='0']").count()).toBe(1);
    const chip = page.getByTestId("speaker-chip").first();
    await chip.focus();
    await page.keyboard.press("Tab");
    expect(await focusedWord()).toBe("0");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    expect(await focusedWord()).toBe("2");
    await page.keyboard.press("ArrowLeft");
    expect(await focusedWord()).toBe("1");
    await page.keyboard.press("ArrowDown");
    const secondLine = await page.getByTestId("transcript-line").nth(1).locator("[data-words]").getAttribute("data-words");
    expect(await focusedWord()).toBe(secondLine);
    // F2 opens the word; Enter keeps the correction and the keyboard's place.
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("F2");
    await page.getByTestId("word-field").waitFor();
    await page.keyboard.type("keyboard");
    await page.keyboard.press("Enter");
    await expect.poll(() => wordText(page, 1)).toBe("keyboard");
    expect(await focusedWord()).toBe("1");
    await page.keyboard.press("F2");
    await page.keyboard.press("Escape");
    await page.getByTestId("word-field").waitFor({ state: "detached" });
    expect(await focusedWord()).toBe("1");

    // The speaker menu takes focus, moves by arrows, and closes on Tab and on Escape.
    const menu = page.getByTestId("speaker-menu");
    const inMenu = () => page.evaluate(() => Boolean(document.activeElement?.closest("[data-speaker-menu]")));
    await chip.focus();
    await page.keyboard.press("Enter");
    await menu.waitFor();
    expect(await inMenu()).toBe(true);
    const before = await page.evaluate(() => document.activeElement?.textContent);
    await page.keyboard.press("ArrowDown");
    expect(await page.evaluate(() => document.activeElement?.textContent)).not.toBe(before);
    pictureOnFailure(page, "speaker-menu-keyboard");
    await page.keyboard.press("Tab");
    await menu.waitFor({ state: "detached" });
    expect(await chip.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Enter");
    await menu.waitFor();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect(await chip.evaluate((el) => el === document.activeElement)).toBe(true);
    // The correction is saved before the next test opens the same transcript in a page of its own.
    await expect.poll(() => page.getByTestId("save-state").getAttribute("data-state")).toBe("saved");
  }, 120_000);

  it("undoes speaker changes only, keeping word corrections", async () => {
    const page = await open(`/transcripts/${fileVideo}`);
    await page.getByTestId("reader").waitFor();
    await expect.poll(() => page.getByTestId("speaker-chip").first().textContent()).toBe("Ana");
    const corrected = (await invokeIn<{ edits: { word_edits: Record<string, string> } }>(page, "get_transcript_details", { videoId: fileVideo })).value.edits.word_edits;
    expect(Object.keys(corrected).length).toBeGreaterThan(0);
    await page.getByRole("button", { name: "Undo all speaker changes" }).click();
    await expect.poll(() => page.getByTestId("speaker-chip").first().textContent()).not.toBe("Ana");
    expect(await page.getByRole("button", { name: "Undo all speaker changes" }).count()).toBe(0);
    await expect.poll(() => page.getByTestId("save-state").getAttribute("data-state")).toBe("saved");
    const edits = (await invokeIn<{ edits: { speaker_names: object; segment_speakers: object; word_edits: Record<string, string> } }>(page, "get_transcript_details", { videoId: fileVideo })).value.edits;
    expect(edits.speaker_names).toEqual({});
    expect(edits.segment_speakers).toEqual({});
    expect(edits.word_edits).toEqual(corrected);
  }, 120_000);

  it("deletes a transcript after a confirmation", async () => {
    const page = await open("/transcripts");
    const row = page.locator(`[data-testid="transcript-row"][data-video-id="${linkVideo}"]`);
    await row.waitFor();
    await row.getByTestId("actions-menu").locator("summary").click();
    await row.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => page.getByRole("dialog").textContent()).toContain("“interview” will be deleted.");
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await row.waitFor({ state: "detached" });
    await expect.poll(() => page.getByTestId("transcript-count").textContent()).toBe("1");
    expect(consoleErrors).toEqual([]);
    expect((await invokeIn(page, "get_transcript_details", { videoId: linkVideo })).status).not.toBe(200);
  });
});
