// The first-run tuning step against the real backend: the performance test
// runs (only the encoder can be measured in a bare data directory), its
// progress and results show, and the setup goes on to the model step.
import { describe, expect, it } from "vitest";
import { launchBrowser, newSessionContext, startApp } from "./support";
import { pictureOnFailure } from "./pictures";

describe("first-run tuning", () => {
  it("runs the performance test, shows what each stage got and moves on to the model step", async () => {
    // The smallest CPU budget keeps the encoder test short: 10% of the cores, to the nearest
    // thread (one export at a time below 15 cores, two on 15 to 24), so the count shown is the machine's.
    const app = await startApp({ BROLVEK_CPU_MAX_PERCENT: "10" }, undefined, { firstRun: true, untuned: true });
    const browser = await launchBrowser();
    try {
      const page = await (await newSessionContext(browser, app, { viewport: { width: 1280, height: 860 }, locale: "en-US" })).newPage();
      await page.goto(app.url);
      const title = page.getByTestId("page-title");
      await expect.poll(() => title.textContent()).toBe("Tune Brolvek for this computer");
      pictureOnFailure(page, "tuning-idle");
      await page.getByRole("button", { name: "Start the test" }).click();
      await expect.poll(() => title.textContent()).toBe("Testing performance…");
      const phase = page.getByTestId("calibration-phase");
      await expect.poll(() => phase.textContent(), { timeout: 60_000 }).toMatch(/Testing video export…\d+%/);
      pictureOnFailure(page, "tuning-running");
      const result = page.getByTestId("calibration-result");
      await result.waitFor({ timeout: 180_000 });
      expect(await result.textContent()).toContain("Done! Brolvek now uses the fastest settings for this computer.");
      const rows = page.getByTestId("calibration-results").locator("li");
      // The render and, without the face model file, the built-in detector the faces stage runs.
      await expect.poll(() => rows.count()).toBe(2);
      expect(await rows.allTextContents()).toEqual(
        expect.arrayContaining([expect.stringMatching(/^Rendering.+ · [1-9]\d*x$/), expect.stringMatching(/^Face detection(CPU|GPU)/)]),
      );
      pictureOnFailure(page, "tuning-done");
      await page.getByRole("button", { name: "Continue" }).click();
      await expect.poll(() => title.textContent()).toBe("Choose your AI model");
    } finally {
      await browser.close();
      await app.stop();
    }
  }, 240_000);
});
