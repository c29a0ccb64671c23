// Pictures of the pages under test. A test that compares pictures takes its
// own; every other page is pictured only if its test fails, as it stands at
// the failure, into test-results/<test file>/ for whoever reads the failure.
import { mkdirSync } from "node:fs";
import { basename, join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { expect, onTestFailed } from "vitest";

const RESULTS = resolve(__dirname, "../test-results");

/** Pictures `page` as "<name>-failed.png" when the running test fails. Call it inside the test. */
export function pictureOnFailure(page: Page, name: string): void {
  const file = basename(expect.getState().testPath ?? "e2e").replace(/\.e2e\.ts$/, "");
  onTestFailed(async () => {
    if (page.isClosed()) return;
    const dir = join(RESULTS, file);
    mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: join(dir, `${name}-failed.png`) }).catch(() => undefined);
  });
}
