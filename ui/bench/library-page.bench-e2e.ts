// The library page with 5,000 items of a kind: how long the first page takes
// to be drawn and ready after the tab is chosen (and after a cold load of the
// page), and the long tasks (over 50 ms) while the user scrolls through the
// list. Run through bench/library_page.sh; prints the figures.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { it } from "vitest";
import { launchBrowser, newSessionContext, startApp } from "../e2e/support";
import { tempDir } from "../e2e/tempDirs";

const APP_ID = "com.dasko.brolvek";
const ITEMS = 5000;
const RUNS = 5;

const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;

function seed(dataHome: string, dir: string): void {
  mkdirSync(dir, { recursive: true });
  const songs = Array.from({ length: 20 }, (_, i) => {
    const path = join(dir, `song-${i}.mp3`);
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `sine=frequency=${300 + 20 * i}:duration=3`, "-c:a", "libmp3lame", path]);
    return path;
  });
  const images = Array.from({ length: 20 }, (_, i) => {
    const path = join(dir, `image-${i}.png`);
    const size = `${320 + 16 * (i % 5)}x${200 + 40 * (i % 4)}`;
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `testsrc2=size=${size}:duration=1`, "-frames:v", "1", path]);
    return path;
  });
  const rows: string[] = ["BEGIN"];
  for (const [kind, files] of [["song", songs], ["image", images]] as const) {
    for (let i = 0; i < ITEMS; i++) {
      const tags = JSON.stringify([`mood-${i % 40}`, `place-${i % 25}`]);
      rows.push(
        `INSERT INTO asset (id, kind, name, description, tags, path, duration_ms, muted) VALUES (${sql(`${kind}-${i}`)}, '${kind}', ${sql(`${kind} number ${i}`)}, ${sql(`A ${kind} for moment ${i}, bright and calm`)}, ${sql(tags)}, ${sql(files[i % files.length]!)}, 3000, 1)`,
      );
    }
  }
  rows.push("COMMIT");
  execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(dataHome, APP_ID, "brolvek.db")], { input: rows.join(";\n") });
}

/** Watches long tasks from now on, in the page. */
function watchLongTasks(page: Page): Promise<void> {
  return page.evaluate(() => {
    const w = window as unknown as { longTasks: number[] };
    w.longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) w.longTasks.push(entry.duration);
    }).observe({ type: "longtask" });
  });
}

const takeLongTasks = (page: Page) =>
  page.evaluate(() => {
    const w = window as unknown as { longTasks: number[] };
    const taken = w.longTasks;
    w.longTasks = [];
    return taken;
  });

/** From a click on the tab to the first frame drawn with the first page's cards and search field. */
function tabToFirstPage(page: Page, tab: string, kind: string): Promise<number> {
  return page.evaluate(
    ([tabId, kindId]) =>
      new Promise<number>((done) => {
        const start = performance.now();
        const ready = () => {
          const panel = document.querySelector(`[data-testid="media-tab-${kindId}"]`);
          return panel && panel.querySelectorAll('[data-testid="asset-card"]').length >= 24 && panel.querySelector('input[type="search"]');
        };
        const check = () => (ready() ? requestAnimationFrame(() => done(performance.now() - start)) : requestAnimationFrame(check));
        document.querySelector<HTMLElement>(`[data-testid="library-tab-${tabId}"]`)!.click();
        requestAnimationFrame(check);
      }),
    [tab, kind] as const,
  );
}

/** Scrolls down until every item has been shown (only the cards near the view are in the page at a time). */
async function scrollThrough(page: Page, kind: string, seconds: number): Promise<{ loaded: number; steps: number; cardsMax: number }> {
  const deadline = Date.now() + seconds * 1000;
  let steps = 0;
  let cardsMax = 0;
  const seen = new Set<string>();
  const panel = page.getByTestId(`media-tab-${kind}`);
  while (Date.now() < deadline) {
    await page.mouse.wheel(0, 900);
    steps++;
    await page.waitForTimeout(60);
    const names = await panel.evaluate((el) => [...el.querySelectorAll('[data-testid="asset-name"]')].map((n) => n.textContent ?? ""));
    names.forEach((name) => seen.add(name));
    cardsMax = Math.max(cardsMax, names.length);
    if (seen.size >= ITEMS) break;
  }
  return { loaded: seen.size, steps, cardsMax };
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;
const fmt = (values: number[]) => values.map((v) => v.toFixed(0)).join(", ");

async function main(): Promise<void> {
  const app = await startApp();
  const browser = await launchBrowser();
  try {
    seed(app.dataHome, tempDir("brolvek-library-bench-"));
    const page = await (await newSessionContext(browser, app, { viewport: { width: 1440, height: 900 }, locale: "en-US" })).newPage();
    for (const [tab, kind] of [["songs", "song"], ["images", "image"]] as const) {
      const cold: number[] = [];
      for (let i = 0; i < RUNS; i++) {
        await page.goto(new URL(`/library?tab=${tab}`, app.url).toString());
        await page.getByTestId(`media-tab-${kind}`).getByTestId("asset-card").nth(23).waitFor();
        cold.push(await page.evaluate(() => performance.now()));
      }
      const warm: number[] = [];
      await watchLongTasks(page);
      for (let i = 0; i < RUNS; i++) {
        await page.getByTestId("library-tab-fonts").click();
        await page.getByTestId("fonts-tab").waitFor();
        warm.push(await tabToFirstPage(page, tab, kind));
      }
      const firstPageTasks = await takeLongTasks(page);
      // TRACE_DIR=dir keeps a Chromium trace of the scrolling there, to see where the main thread's time goes.
      if (process.env.TRACE_DIR) await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "toplevel"] });
      const { loaded, steps, cardsMax } = await scrollThrough(page, kind, 90);
      if (process.env.TRACE_DIR) writeFileSync(join(process.env.TRACE_DIR, `library-${kind}.json`), await browser.stopTracing());
      const scrollTasks = await takeLongTasks(page);
      console.log(`${tab}: ${ITEMS} items, load average ${loadavg().map((n) => n.toFixed(1)).join(" ")}`);
      console.log(`  first page after choosing the tab: median ${median(warm).toFixed(0)} ms (runs ${fmt(warm)}); target under 300 ms: ${median(warm) < 300 ? "yes" : "no"}`);
      console.log(`  first page on a cold load of the page (from navigation start): median ${median(cold).toFixed(0)} ms (runs ${fmt(cold)})`);
      console.log(`  long tasks while the first pages were drawn: ${firstPageTasks.length} (${fmt(firstPageTasks) || "none"} ms)`);
      console.log(
        `  scrolling: ${steps} wheel steps, ${loaded} items shown (at most ${cardsMax} cards in the page), long tasks over 50 ms: ${scrollTasks.length}` +
          (scrollTasks.length ? ` (longest ${Math.max(...scrollTasks).toFixed(0)} ms)` : ""),
      );
    }
  } finally {
    await browser.close();
    await app.stop();
  }
}

it("measures the library page with 5,000 items", main);
