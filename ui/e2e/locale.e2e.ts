// The interface language on the backend: failures answer in it, and a chosen
// language is the one the next start begins in.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { invokeIn, launchBrowser, openPage, startApp, type RunningApp } from "./support";

const catalogue = (code: string): Record<string, string> =>
  JSON.parse(readFileSync(resolve(__dirname, `../../src/i18n/locales/${code}.json`), "utf8"));

describe("interface language", () => {
  let browser: Browser;
  let app: RunningApp | undefined;

  beforeAll(async () => {
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  const invoke = (page: Page, name: string, args: unknown = {}) => invokeIn(page, name, args);
  const missingVideo = (page: Page) => invoke(page, "get_video", { videoId: "no-such-video" });
  const notFound = (code: string) => ({
    status: 400,
    value: { message: catalogue(code)["error.notFound.item"], support: false },
  });

  it("translates a failure after set_ui_locale and starts in that language next time", async () => {
    app = await startApp({ LANGUAGE: "", LC_ALL: "", LC_MESSAGES: "", LANG: "C" });
    let page = await openPage(browser, app);
    expect(await invoke(page, "get_ui_locale")).toEqual({ status: 200, value: "en" });
    expect(await missingVideo(page)).toEqual(notFound("en"));

    expect(await invoke(page, "set_ui_locale", { locale: "de" })).toEqual({ status: 200, value: null });
    expect(await missingVideo(page)).toEqual(notFound("de"));
    expect(notFound("de")).not.toEqual(notFound("en"));

    // The stored choice outlives the process, even where the system prefers French.
    const { dataHome } = app;
    await page.context().close();
    await app.stop();
    app = await startApp({ LANGUAGE: "fr_FR" }, dataHome);
    page = await openPage(browser, app);
    expect(await invoke(page, "get_ui_locale")).toEqual({ status: 200, value: "de" });
    expect(await missingVideo(page)).toEqual(notFound("de"));
    await page.context().close();
  });

  it("starts in the system's language when none was chosen", async () => {
    const fresh = await startApp({ LANGUAGE: "pl_PL.UTF-8" });
    try {
      const page = await openPage(browser, fresh);
      expect(await invoke(page, "get_ui_locale")).toEqual({ status: 200, value: "pl" });
      await page.context().close();
    } finally {
      await fresh.stop();
    }
  });
});
