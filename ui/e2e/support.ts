// Shared pieces of the end-to-end tests: the real executable and Debian's
// Chromium (./app), and one of each for a whole test file.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { launchBrowser, startApp, type RunningApp } from "./app";

export * from "./app";

/** One running executable and one browser for the calling test file. */
export function useServedApp(env: () => Record<string, string> = () => ({})): { app: RunningApp; browser: Browser } {
  const served = {} as { app: RunningApp; browser: Browser };
  beforeAll(async () => {
    served.app = await startApp(env());
    served.browser = await launchBrowser();
  });
  afterAll(async () => {
    await served.browser?.close();
    await served.app?.stop();
  });
  return served;
}

