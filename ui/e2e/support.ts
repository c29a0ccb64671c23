// Shared pieces of the end-to-end tests: the real executable and Debian's
// Chromium (./app), and one of each for a whole test file.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { invokeIn, launchBrowser, startApp, type RunningApp } from "./app";

export * from "./app";

/**
 * Resolves once the page has drawn two more frames: what a change of state
 * renders has been rendered by then, so an absence seen afterwards is real.
 */
export function drawn(page: Page): Promise<void> {
  return page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
}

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


export interface StoredSegment {
  start_ms: number;
  end_ms: number;
}

/**
 * The clip's stored draft once it holds two segments with a cut of more than
 * a second between them, else null. Counting segments alone is not enough:
 * the first of two splits also leaves two segments, and under load its
 * autosave can land before the later edits.
 */
export async function storedCut(page: Page, clipId: string): Promise<StoredSegment[] | null> {
  const reply = await invokeIn<{ draft: { segments: StoredSegment[] } } | null>(page, "get_clip_draft", { clipId });
  const segments = reply.value?.draft.segments;
  if (!segments || segments.length !== 2) return null;
  return segments[1]!.start_ms - segments[0]!.end_ms > 1000 ? segments : null;
}

/**
 * Exports from the editor's header and waits for this export's end; gives the
 * toast's text. A toast left by an earlier export is dismissed first: it stays
 * until dismissed, and while the save dialog answers it would pass for the end
 * of this one.
 */
export async function exportFromEditor(page: Page, timeout = 180_000): Promise<string> {
  const done = page.getByTestId("export-done");
  if (await done.isVisible()) {
    await done.getByRole("button").click();
    await done.waitFor({ state: "detached" });
  }
  await page.getByTestId("editor-export").click();
  await done.waitFor({ timeout });
  return (await done.textContent()) ?? "";
}
