// Scrolling a long transcript in the reader, in Chromium against the real
// executable: the text moves by exactly what the wheel scrolled all the way
// down and back up again, while the page takes lines ahead and gives up
// lines behind; the page holds a bounded number of lines; a jump of the
// scroll bar into the space left by lines given up shows lines again.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, ElementHandle, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { drawn, launchBrowser, newSessionContext, startApp, watchConsoleErrors, type RunningApp } from "./support";
import { pictureOnFailure } from "./pictures";
import { tempDir } from "./tempDirs";

const APP_ID = "com.dasko.brolvek";
const VIDEO_ID = "long-talk";
const LINES = 800;
const WORDS_PER_LINE = 10;
const LINE_MS = 3600;
const WHEEL_PX = 400;
// The window's cap (2,800 words) in lines, and up to two blocks of sixteen on their way.
const MOST_LINES = 2800 / WORDS_PER_LINE + 2 * 16;

/** A transcript of LINES lines of ten words and its rows, with a second of silence as its recording. */
function seed(app: RunningApp): void {
  const words = "we kept the notes short and the meetings shorter still".split(" ");
  const segments = Array.from({ length: LINES }, (_, s) => {
    const start = s * LINE_MS;
    const lineWords = Array.from({ length: WORDS_PER_LINE }, (_, w) => ({ word: `${words[(s + w) % words.length]}${s}`, start_ms: start + w * 330, end_ms: start + w * 330 + 300, probability: 0.9 }));
    return { text: lineWords.map((w) => w.word).join(" "), start_ms: start, end_ms: start + WORDS_PER_LINE * 330, words: lineWords };
  });
  const dir = join(app.dataHome, APP_ID, "artifacts", VIDEO_ID);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "transcript.json"), JSON.stringify({ version: 1, language: "english", segments }));
  const audio = join(tempDir("brolvek-scrolling-"), "silence.ogg");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "1", "-c:a", "libopus", audio]);
  const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;
  execFileSync("sqlite3", [
    "-cmd",
    ".timeout 10000",
    join(app.dataHome, APP_ID, "brolvek.db"),
    [
      `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, media_kind) VALUES (${sql(VIDEO_ID)}, 'A long talk', 'file', ${sql(audio)}, ${sql(audio)}, ${(LINES * LINE_MS) / 1000}, 'audio')`,
      `INSERT INTO transcript (video_id, language, duration_ms, segment_count, word_count, speaker_count, preview) VALUES (${sql(VIDEO_ID)}, 'english', ${LINES * LINE_MS}, ${LINES}, ${LINES * WORDS_PER_LINE}, 0, 'we kept')`,
    ].join(";\n"),
  ]);
}

interface Look {
  /** The first line at least partly in view, and its top on screen. */
  seg: number;
  top: number;
  lines: number;
  atEnd: boolean;
  lastIn: boolean;
}

const look = (area: ElementHandle<Element>) =>
  area.evaluate((el, last): Look => {
    const view = el.getBoundingClientRect();
    const lines = [...el.querySelectorAll<HTMLElement>("[data-testid=transcript-line]")];
    const first = lines.find((line) => line.getBoundingClientRect().bottom > view.top + 1);
    return {
      seg: Number(first?.dataset.seg ?? -1),
      top: first ? first.getBoundingClientRect().top : NaN,
      lines: lines.length,
      atEnd: el.scrollTop <= 0 || el.scrollTop + el.clientHeight >= el.scrollHeight - 1,
      lastIn: lines.at(-1)?.dataset.seg === String(last),
    };
  }, LINES - 1);

/** Turns the wheel and waits for the page's answer; what the view looked like before and after. */
async function wheel(page: Page, area: ElementHandle<Element>, dy: number): Promise<[Look, Look]> {
  const before = await look(area);
  await page.mouse.wheel(0, dy);
  await page.waitForTimeout(40);
  await drawn(page);
  await drawn(page);
  return [before, await look(area)];
}

describe("scrolling a long transcript", () => {
  let app: RunningApp;
  let browser: Browser;
  let page: Page;
  let area: ElementHandle<Element>;
  const errors: string[] = [];

  beforeAll(async () => {
    app = await startApp();
    browser = await launchBrowser();
    seed(app);
    const context = await newSessionContext(browser, app, { viewport: { width: 1440, height: 900 }, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ transcripts: true, "transcript-reader": true })));
    page = await context.newPage();
    watchConsoleErrors(page, "reader", errors);
    await page.goto(new URL(`/transcripts/${VIDEO_ID}`, app.url).toString());
    area = (await page.getByTestId("transcript-document").elementHandle())!;
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=transcript-line]").length > 50);
    const box = (await area.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  it("moves the text by what the wheel scrolled, down to the last line and back up to the first", async () => {
    pictureOnFailure(page, "scrolling");
    let steps = 0;
    /** Turns the wheel by `dy`: the line first in view before stands where the wheel put it, unless the view met an end. */
    const step = async (dy: number) => {
      const [before, after] = await wheel(page, area, dy);
      expect(after.lines).toBeLessThanOrEqual(MOST_LINES);
      steps++;
      if (!after.atEnd && before.seg >= 0) {
        const off = await area.evaluate(
          (el, [seg, top]) => {
            const line = el.querySelector<HTMLElement>(`[data-seg="${seg}"]`);
            return line ? Math.abs(line.getBoundingClientRect().top - top!) : null;
          },
          [before.seg, before.top - dy],
        );
        expect(off, `step ${steps} by ${dy}, line ${before.seg}`).not.toBeNull();
        expect(off!, `step ${steps} by ${dy}, line ${before.seg}`).toBeLessThan(1.5);
      }
      return after;
    };
    while (!((await step(WHEEL_PX)).lastIn && (await look(area)).atEnd)) expect(steps).toBeLessThan(LINES);
    expect(steps).toBeGreaterThan(LINES / 20);
    for (;;) {
      const after = await step(-WHEEL_PX);
      if (after.seg === 0 && after.atEnd) break;
      expect(steps).toBeLessThan(3 * LINES);
    }
    // No blank space is left above the first line.
    const first = await area.evaluate((el) => el.querySelector("[data-seg='0']")!.getBoundingClientRect().top - el.getBoundingClientRect().top);
    expect(first).toBeGreaterThanOrEqual(0);
    expect(first).toBeLessThan(40);
    expect(errors).toEqual([]);
  }, 240_000);

  it("shows lines again when the scroll bar jumps into the space lines given up left above", async () => {
    pictureOnFailure(page, "scroll-bar-jump");
    // Down to the far end, where the lines above are given up.
    await expect
      .poll(
        async () => {
          await area.evaluate((el) => el.scrollBy(0, 1e9));
          return (await look(area)).lastIn;
        },
        { timeout: 60_000, interval: 50 },
      )
      .toBe(true);
    await area.evaluate((el) => el.scrollBy(0, 1e9));
    await drawn(page);
    const before = await look(area);
    expect(before.seg).toBeGreaterThan(LINES / 2);
    // As a drag of the scroll bar's thumb to near the top would.
    await area.evaluate((el) => el.scrollTo(0, 200));
    await expect
      .poll(
        () =>
          area.evaluate((el) => {
            const view = el.getBoundingClientRect();
            return [...el.querySelectorAll("[data-testid=transcript-line]")].some((line) => {
              const box = line.getBoundingClientRect();
              return box.bottom > view.top && box.top < view.bottom;
            });
          }),
        { timeout: 5_000, interval: 50 },
      )
      .toBe(true);
    expect(errors).toEqual([]);
  }, 120_000);
});
