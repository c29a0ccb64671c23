// How soon Get Clips answers after navigation with 500 videos in the library:
// from the click on its link (from the Videos list and from the settings) to
// the first frame drawn with the drop zone ready for input. Run through
// bench/getclips_navigation.sh; prints the figures with the load average.
import { loadavg } from "node:os";
import { it } from "vitest";
import { launchBrowser, newSessionContext, startApp } from "../e2e/support";
import { fillLibrary, makeTalkSource } from "../e2e/talkRun";
import { tempDir } from "../e2e/tempDirs";

const SOURCE_SECS = 130;
const VIDEOS = 500;
const RUNS = 5;

it("Get Clips interactive after navigation with a full library", async () => {
  const source = makeTalkSource(tempDir("brolvek-navigation-bench-"), SOURCE_SECS);
  const app = await startApp({ BROLVEK_JOBS: "2" });
  const browser = await launchBrowser();
  try {
    const context = await newSessionContext(browser, app, { viewport: { width: 1440, height: 900 } });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ "get-clips": true })));
    const page = await context.newPage();
    await page.goto(app.url);
    const queued = await fillLibrary(page, source, SOURCE_SECS, VIDEOS);
    if (queued !== VIDEOS) throw new Error(`only ${queued} of ${VIDEOS} runs were queued`);
    await page.goto(new URL("/videos", app.url).toString());
    await page.getByTestId("video-card").first().waitFor();
    for (const from of ["/videos", "/settings"]) {
      const times: number[] = [];
      for (let i = 0; i < RUNS; i++) {
        await page.locator(`nav a[href="${from}"]`).click();
        await page.waitForURL((url) => url.pathname === from);
        if (from === "/videos") await page.getByTestId("video-card").first().waitFor();
        const ms = await page.evaluate(
          () =>
            new Promise<number>((done) => {
              const link = document.querySelector<HTMLAnchorElement>('nav a[href="/get-clips"]')!;
              const start = performance.now();
              const check = () => {
                if (document.querySelector('[data-testid="dropzone"]')) requestAnimationFrame(() => done(performance.now() - start));
                else requestAnimationFrame(check);
              };
              link.click();
              requestAnimationFrame(check);
            }),
        );
        times.push(ms);
      }
      const sorted = [...times].sort((a, b) => a - b);
      console.log(
        `Get Clips interactive after navigation from ${from} with ${VIDEOS} videos: median ${sorted[RUNS >> 1]!.toFixed(0)} ms ` +
          `(runs ${times.map((t) => t.toFixed(0)).join(", ")}; load average ${loadavg().map((l) => l.toFixed(1)).join(" ")})`,
      );
    }
  } finally {
    await browser.close();
    await app.stop();
  }
});
