import { describe, expect, it } from "vitest";
import { newSessionContext, startApp, useServedApp, watchPolicyViolations } from "./support";

describe("served interface", () => {
  const served = useServedApp();

  it("serves the shell on a client-side route", async () => {
    const { app, browser } = served;
    const page = await (await newSessionContext(browser, app)).newPage();
    const violations = watchPolicyViolations(page);
    const response = await page.goto(app.url);
    expect(response?.status()).toBe(200);
    const videoPage = new URL("/videos/some-id", app.url).toString();
    expect((await page.goto(videoPage))?.status()).toBe(200);
    await expect.poll(() => page.getByTestId("page-title").textContent()).toBe("Videos");
    expect(await page.title()).toBe("Brolvek");
    // The boot script ran before the app: a theme is always set.
    const theme = await page.evaluate(() => document.documentElement.dataset.theme);
    expect(["brolvek-light", "brolvek-dark"]).toContain(theme);
    // The page renders under the content security policy without a refusal.
    expect(violations).toEqual([]);
    await page.close();
  });

  it("stops cleanly on SIGTERM", async () => {
    const other = await startApp();
    await other.stop();
    expect(other.process.exitCode).toBe(0);
  });
});
