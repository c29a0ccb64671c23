import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { launchBrowser, startApp, type RunningApp } from "./support";

describe("served interface", () => {
  let app: RunningApp;
  let browser: Browser;

  beforeAll(async () => {
    app = await startApp();
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  it("serves the shell on a client-side route", async () => {
    const page = await browser.newPage();
    const response = await page.goto(app.url);
    expect(response?.status()).toBe(200);
    const videoPage = new URL("/videos/some-id", app.url).toString();
    expect((await page.goto(videoPage))?.status()).toBe(200);
    await expect.poll(() => page.getByTestId("page-title").textContent()).toBe("Videos");
    expect(await page.title()).toBe("Brolvek");
    // The boot script ran before the app: a theme is always set.
    const theme = await page.evaluate(() => document.documentElement.dataset.theme);
    expect(["brolvek-light", "brolvek-dark"]).toContain(theme);
    await page.close();
  });

  it("stops cleanly on SIGTERM", async () => {
    const other = await startApp();
    await other.stop();
    expect(other.process.exitCode).toBe(0);
  });
});
