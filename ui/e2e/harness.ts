// Bundles harness-page.tsx into one classic script and injects it into a page.
import { resolve } from "node:path";
import type { Browser, BrowserContextOptions, Page } from "playwright-core";
import { expect } from "vitest";
import { build, type Rollup } from "vite";
import solid from "vite-plugin-solid";
import { newSessionContext, watchPolicyViolations, type RunningApp } from "./support";

let bundled: Promise<string> | null = null;

/** Builds the harness once per test file (a few seconds). */
export function bundleHarness(): Promise<string> {
  bundled ??= build({
    configFile: false,
    root: resolve(__dirname, ".."),
    logLevel: "silent",
    plugins: [solid()],
    define: { __APP_VERSION__: JSON.stringify("e2e") },
    build: {
      write: false,
      minify: false,
      lib: { entry: resolve(__dirname, "harness-page.tsx"), formats: ["iife"], name: "brolvekHarness" },
    },
  }).then((result) => {
    const outputs = (Array.isArray(result) ? result : [result]) as Rollup.RollupOutput[];
    const chunk = outputs.flatMap((o) => o.output).find((o): o is Rollup.OutputChunk => o.type === "chunk");
    if (!chunk) throw new Error("the harness bundle has no script");
    return chunk.code;
  });
  return bundled;
}

const HARNESS_PATH = "/e2e-harness.js";
const routed = new WeakSet<Page>();

/**
 * Adds the harness to a page as a same-origin script file, which the page's
 * own content security policy admits: the tests run under the real policy.
 */
export async function injectHarness(page: Page): Promise<void> {
  const code = await bundleHarness();
  if (!routed.has(page)) {
    routed.add(page);
    await page.route(`**${HARNESS_PATH}`, (route) =>
      route.fulfill({ status: 200, contentType: "text/javascript", body: code }),
    );
  }
  await page.addScriptTag({ url: HARNESS_PATH });
  await page.waitForFunction(() => typeof window.harness === "object");
}

/**
 * The served page in a fresh session, with the harness added once the shell
 * shows. `violations` collects every refusal of the page's security policy.
 */
export async function openWithHarness(
  browser: Browser,
  app: RunningApp,
  options: BrowserContextOptions = {},
): Promise<{ page: Page; violations: string[] }> {
  const page = await (await newSessionContext(browser, app, options)).newPage();
  const violations = watchPolicyViolations(page);
  await page.goto(app.url);
  await expect.poll(() => page.getByTestId("page-title").count()).toBe(1);
  await injectHarness(page);
  return { page, violations };
}
