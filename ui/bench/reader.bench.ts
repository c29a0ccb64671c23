// How the transcript reader holds up on a two-hour transcript (about 20,000
// words), in Debian's Chromium against the real executable: the time from a
// click on the list until the words show and the last long task of the
// opening ends, the same for a cold load of the reader's address, the page's
// element count while scrolling from the first line to the last, the main
// thread's tasks over 50 ms (wall and CPU time, from a trace) and its CPU
// time per wheel step (median, 95th percentile) while scrolling, with the
// steps that did not move because the view stood at the end of the lines in
// the page, and a jump to the far end through the speaker ribbon. The bench's
// own look at the page once a step is a task of its own, left out of the
// figures and given apart (`bench_look_cpu_ms_per_step`).
// Run by bench/transcript_reader.sh (Vitest's bench mode, one iteration);
// prints one JSON record.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { cpus, loadavg } from "node:os";
import type { Browser, Page } from "playwright-core";
import { bench } from "vitest";
import { launchBrowser, newSessionContext, startApp } from "../e2e/support";

const APP_ID = "com.dasko.brolvek";
const VIDEO_ID = "bench-two-hours";
const HOURS = Number(process.env.HOURS ?? 2);
const WORDS_PER_LINE = 10;
const LINE_MS = 3600; // ten words in 3.6 s: about 167 words a minute

const VOCABULARY = "the team started a small experiment on monday and nobody expected much from it until every meeting got shorter and clearer".split(" ");

function transcript(lines: number) {
  const segments = Array.from({ length: lines }, (_, s) => {
    const start = s * LINE_MS;
    const words = Array.from({ length: WORDS_PER_LINE }, (_, w) => ({
      word: VOCABULARY[(s * 7 + w) % VOCABULARY.length]!,
      start_ms: start + w * 330,
      end_ms: start + w * 330 + 300,
      probability: 0.9,
    }));
    return { text: words.map((w) => w.word).join(" "), start_ms: start, end_ms: start + WORDS_PER_LINE * 330, words };
  });
  return { version: 1, language: "english", segments };
}

/** Three speakers in turns of a few lines. */
function diarisation(segments: Array<{ start_ms: number; end_ms: number }>) {
  return {
    video_id: VIDEO_ID,
    model: "bench",
    speaker_count: 3,
    segments: segments.map((s, i) => ({ start_ms: s.start_ms, end_ms: s.end_ms, speaker: (Math.floor(i / 4) % 3) + 1 })),
    speakers: [1, 2, 3].map((speaker) => ({ speaker, gender: "unknown" })),
  };
}

function seed(dataHome: string, work: string): number {
  const lines = Math.round((HOURS * 3_600_000) / LINE_MS);
  const body = transcript(lines);
  const dir = join(dataHome, APP_ID, "artifacts", VIDEO_ID);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "transcript.json"), JSON.stringify(body));
  writeFileSync(join(dir, "diarize.json"), JSON.stringify(diarisation(body.segments)));
  const audio = join(work, "two-hours.ogg");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", String(HOURS * 3600), "-c:a", "libopus", "-b:a", "6k", audio]);
  const words = lines * WORDS_PER_LINE;
  const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;
  execFileSync("sqlite3", [
    "-cmd",
    ".timeout 10000",
    join(dataHome, APP_ID, "brolvek.db"),
    [
      `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, media_kind) VALUES (${sql(VIDEO_ID)}, 'Two hours of talk', 'file', ${sql(audio)}, ${sql(audio)}, ${HOURS * 3600}, 'audio')`,
      `INSERT INTO transcript (video_id, language, duration_ms, segment_count, word_count, speaker_count, preview) VALUES (${sql(VIDEO_ID)}, 'english', ${lines * LINE_MS}, ${lines}, ${words}, 3, 'the team started')`,
    ].join(";\n"),
  ]);
  return words;
}

const elementCount = (page: Page) => page.evaluate(() => document.getElementsByTagName("*").length);

interface Task {
  start: number; // ms, trace clock
  wall: number; // ms
  cpu: number; // ms of the main thread's own time
  /** Holds one of the page's console.timeStamp marks: the bench's own look at the page. */
  marked?: boolean;
}

/**
 * Runs `work` while Chromium traces, and answers the tasks of the renderer's
 * main thread: their wall time and the thread's CPU time in each. On a busy
 * machine the wall time of a task grows with the wait for a core; its CPU
 * time does not.
 */
async function traced<T>(
  browser: Browser,
  page: Page,
  work: () => Promise<T>,
): Promise<{ result: T; tasks: Task[]; marks: number[] }> {
  await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "toplevel"] });
  const cdp = process.env.PROFILE ? await page.context().newCDPSession(page) : null;
  await cdp?.send("Profiler.enable");
  await cdp?.send("Profiler.start");
  const result = await work();
  if (cdp) {
    // The page's own functions by the time spent in them.
    const { profile } = await cdp.send("Profiler.stop");
    const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
    const self = new Map<string, number>();
    profile.samples!.forEach((id, i) => {
      const frame = nodes.get(id)!.callFrame;
      const key = `${frame.functionName || "(anonymous)"} ${frame.url.split("/").pop()}:${frame.lineNumber}:${frame.columnNumber}`;
      self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas![i] ?? 0) / 1000);
    });
    console.error([...self].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([k, ms]) => `  ${Math.round(ms)} ms ${k}`).join("\n"));
  }
  const raw = await browser.stopTracing();
  if (process.env.TRACE_DIR) writeFileSync(join(process.env.TRACE_DIR, `reader-${++traceCount}.json`), raw);
  const trace = JSON.parse(raw.toString()) as { traceEvents: Array<Record<string, any>> };
  const mains = new Set(
    trace.traceEvents.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  if (process.env.PROFILE) {
    // What the main threads spent their time on, by kind of work.
    const kinds = new Map<string, number>();
    for (const e of trace.traceEvents) {
      if (e.ph === "X" && mains.has(`${e.pid}:${e.tid}`) && e.name !== "RunTask") kinds.set(e.name, (kinds.get(e.name) ?? 0) + (e.tdur ?? e.dur ?? 0) / 1000);
    }
    console.error([...kinds].sort((a, b) => b[1] - a[1]).slice(0, 12).map(([k, ms]) => `${Math.round(ms)} ms ${k}`).join(", "));
  }
  const byThread = new Map<string, Task[]>();
  for (const e of trace.traceEvents) {
    if (e.ph !== "X" || e.name !== "RunTask" || !mains.has(`${e.pid}:${e.tid}`)) continue;
    const key = `${e.pid}:${e.tid}`;
    byThread.set(key, [...(byThread.get(key) ?? []), { start: e.ts / 1000, wall: (e.dur ?? 0) / 1000, cpu: (e.tdur ?? e.dur ?? 0) / 1000 }]);
  }
  // The page's thread is the one that worked the most.
  const busiest = [...byThread.values()].sort((a, b) => sum(b) - sum(a))[0] ?? [];
  // The page's console.timeStamp marks, in order.
  const marks = trace.traceEvents
    .filter((e) => e.name === "TimeStamp" && mains.has(`${e.pid}:${e.tid}`))
    .map((e) => e.ts / 1000)
    .sort((a, b) => a - b);
  for (const task of busiest) task.marked = marks.some((m) => m >= task.start && m <= task.start + task.wall);
  return { result, tasks: busiest, marks };
}

let traceCount = 0;

const sum = (tasks: Task[]) => tasks.reduce((total, t) => total + t.cpu, 0);

function taskFigures(tasks: Task[]) {
  return {
    tasks_over_50ms_wall: tasks.filter((t) => t.wall > 50).length,
    tasks_over_50ms_cpu: tasks.filter((t) => t.cpu > 50).length,
    longest_task_wall_ms: Math.round(Math.max(0, ...tasks.map((t) => t.wall))),
    longest_task_cpu_ms: Math.round(Math.max(0, ...tasks.map((t) => t.cpu))),
    main_thread_cpu_ms: Math.round(sum(tasks)),
  };
}

const waitForWords = (page: Page) =>
  page.waitForFunction(() => document.querySelector("[data-testid=transcript-document] [data-gi]") !== null, undefined, { polling: "raf" });

/** From a click on the list to the words, and to the end of the last task of the opening. */
async function openFromList(browser: Browser, page: Page) {
  const link = page.locator(`a[href="/transcripts/${VIDEO_ID}"]`);
  await link.waitFor();
  const { result: shownAfter, tasks } = await traced(browser, page, async () => {
    const started = Date.now();
    await link.click();
    await waitForWords(page);
    const shown = Date.now() - started;
    await page.waitForTimeout(1000);
    return shown;
  });
  const first = tasks[0]?.start ?? 0;
  const busy = tasks.filter((t) => t.wall > 50);
  const request = await page.evaluate(
    () =>
      performance
        .getEntriesByType("resource")
        .filter((e) => e.name.includes("get_transcript_details"))
        .map((e) => ({ took_ms: Math.round(e.duration) }))
        .pop() ?? null,
  );
  return {
    words_shown_ms: shownAfter,
    last_long_task_ends_ms: Math.round(Math.max(0, ...busy.map((t) => t.start + t.wall - first))),
    details_request: request,
    ...taskFigures(tasks),
  };
}

async function coldOpen(browser: Browser, page: Page, url: string) {
  const { result: shown, tasks } = await traced(browser, page, async () => {
    const started = Date.now();
    await page.goto(url);
    await waitForWords(page);
    const at = Date.now() - started;
    await page.waitForTimeout(1000);
    return at;
  });
  return { words_shown_ms: shown, ...taskFigures(tasks) };
}

async function scrollThrough(browser: Browser, page: Page, totalLines: number) {
  // A handle, not a locator: a locator looks the element up again on each use.
  const area = (await page.getByTestId("transcript-document").elementHandle())!;
  const box = (await area.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  // Whether a step moved the view is told by the page's own scroll events, so
  // that no look of the bench's needs the page's layout.
  await area.evaluate((el) => {
    const bench = window as unknown as { benchScrolls: number };
    bench.benchScrolls = 0;
    el.addEventListener("scroll", () => bench.benchScrolls++, { passive: true });
  });
  const counts: number[] = [await elementCount(page)];
  const wordCounts: number[] = [];
  let stalled = 0;
  const { result: steps, tasks, marks } = await traced(browser, page, async () => {
    let scrolls = 0;
    for (let step = 0; ; step++) {
      // One look a step, in a task of its own that marks where the step
      // begins on the trace's clock; the figures leave that task out.
      const look = await area.evaluate(
        (el, { last, count }) => {
          console.timeStamp("wheel-step");
          return {
            scrolls: (window as unknown as { benchScrolls: number }).benchScrolls,
            // The last line of the last block, before the marker below the lines.
            lastLineIn: el.lastElementChild?.previousElementSibling?.lastElementChild?.getAttribute("data-seg") === String(last),
            elements: count ? document.getElementsByTagName("*").length : -1,
            words: count ? el.querySelectorAll("[data-gi]").length : -1,
          };
        },
        { last: totalLines - 1, count: step % 20 === 0 },
      );
      if (look.elements >= 0) {
        counts.push(look.elements);
        wordCounts.push(look.words);
      }
      if (step > 0) {
        const moved = look.scrolls > scrolls;
        // The last line is in the page and the view no longer moves: it stands at the end.
        if (!moved && look.lastLineIn) return step - 1;
        // A step that did not move: the view stood at the end of the lines in the page, waiting for more.
        if (!moved) stalled++;
      }
      scrolls = look.scrolls;
      if (step >= 5000) return -1;
      await page.mouse.wheel(0, 400);
      await page.waitForTimeout(16);
    }
  });
  counts.push(await elementCount(page));
  const looks = tasks.filter((t) => t.marked);
  return {
    wheel_steps: steps,
    steps_that_did_not_move: stalled,
    reached_last_word: steps > 0,
    elements_min: Math.min(...counts),
    elements_max: Math.max(...counts),
    word_elements_max: Math.max(...wordCounts),
    ...taskFigures(tasks.filter((t) => !t.marked)),
    ...stepFigures(tasks, marks.slice(0, Math.max(0, steps) + 1)),
    bench_look_cpu_ms_per_step: Math.round((sum(looks) / Math.max(1, looks.length)) * 100) / 100,
  };
}

/**
 * The main thread's CPU time from one wheel step to the next (the step's
 * scroll and the page's answer to it, without the bench's look at the page,
 * which is a task of its own), at the median and the 95th percentile: a step
 * fits a frame when it takes under 16 ms. The last step is the one that
 * reached the end.
 */
function stepFigures(tasks: Task[], marks: number[]) {
  const perStep = marks.slice(0, -1).map((from, i) => sum(tasks.filter((t) => !t.marked && t.start >= from && t.start < marks[i + 1]!)));
  const sorted = [...perStep].sort((a, b) => a - b);
  const at = (q: number) => Math.round((sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0) * 10) / 10;
  return { step_cpu_ms_median: at(0.5), step_cpu_ms_p95: at(0.95), step_cpu_ms_max: at(1) };
}

/** A click near the end of the speaker ribbon: the playing word far away is brought in and shown. */
async function jumpToEnd(browser: Browser, page: Page) {
  await page.getByTestId("transcript-document").evaluate((el) => (el.scrollTop = 0));
  await page.waitForTimeout(500);
  const ribbon = (await page.getByTestId("speaker-ribbon").boundingBox())!;
  const { result: shown, tasks } = await traced(browser, page, async () => {
    const started = Date.now();
    await page.mouse.click(ribbon.x + ribbon.width * 0.95, ribbon.y + ribbon.height / 2);
    await page.waitForFunction(
      () => Number(document.querySelector<HTMLElement>("[data-gi].bg-primary")?.dataset.gi ?? 0) > 10_000,
      undefined,
      { polling: "raf" },
    );
    const at = Date.now() - started;
    await page.waitForTimeout(1000);
    return at;
  });
  return { playing_word_shown_ms: shown, elements_after: await elementCount(page), ...taskFigures(tasks) };
}

async function main(): Promise<void> {
  const work = process.env.BROLVEK_BENCH_DIR ?? "/tmp/brolvek-bench-reader";
  mkdirSync(work, { recursive: true });
  const app = await startApp();
  const browser = await launchBrowser();
  try {
    const words = seed(app.dataHome, work);
    const context = await newSessionContext(browser, app, { viewport: { width: 1440, height: 900 }, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ transcripts: true, "transcript-reader": true })));
    const page = await context.newPage();
    await page.goto(new URL("/transcripts", app.url).toString());
    const fromList = await openFromList(browser, page);
    const scrolling = await scrollThrough(browser, page, words / WORDS_PER_LINE);
    const jump = await jumpToEnd(browser, page);
    const cold = await coldOpen(browser, await context.newPage(), new URL(`/transcripts/${VIDEO_ID}`, app.url).toString());
    const load = loadavg().map((n) => Math.round(n * 10) / 10);
    console.log(JSON.stringify({ words, lines: words / WORDS_PER_LINE, cores: cpus().length, load_average: load, open_from_list: fromList, open_cold: cold, scrolling, jump_to_end: jump }, null, 2));
  } finally {
    await browser.close();
    await app.stop();
  }
}

bench("the reader on a two-hour transcript", main, { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 });
