// Bundles harness-page.tsx into one classic script and injects it into a page.
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { build, type Rollup } from "vite";
import solid from "vite-plugin-solid";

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

/** Adds the harness to a page whose context was made with `bypassCSP`. */
export async function injectHarness(page: Page): Promise<void> {
  await page.addScriptTag({ content: await bundleHarness() });
  await page.waitForFunction(() => typeof window.harness === "object");
}
