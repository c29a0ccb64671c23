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

  it("shows the application name and version on a client-side route", async () => {
    const page = await browser.newPage();
    const response = await page.goto(new URL("/videos/some-id", app.url).toString());
    expect(response?.status()).toBe(200);
    await expect.poll(() => page.locator("h1").textContent()).toBe("Brolvek");
    const version = await page.getByTestId("app-version").textContent();
    expect(version).toMatch(/^\d+\.\d+\.\d+$/);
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
