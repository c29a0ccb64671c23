// Shared interface pieces in the served page under its real security policy:
// the paged list in the shell's scrolling area, the modal dialog's Escape,
// where a tour card first shows, and the direction captions and texts read in.
import { beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { bundleHarness, openWithHarness } from "./harness";
import { drawn, useServedApp } from "./support";

const LARGE = { width: 1440, height: 900 };

describe("shared pieces in the served page", () => {
  const served = useServedApp();
  beforeAll(() => bundleHarness());

  const open = (viewport = LARGE) => openWithHarness(served.browser, served.app, { viewport });
  const log = (page: Page) => page.evaluate(() => window.harnessLog);
  const rows = (page: Page) => page.locator("[data-row]").count();
  /** How far the sentinel's top is below the bottom of the scrolling area (negative: inside it). */
  const sentinelBelowView = (page: Page) =>
    page.evaluate(() => {
      const main = document.querySelector("main")!.getBoundingClientRect();
      const sentinel = document.querySelector('[data-testid="harness-list"] [aria-hidden="true"]')!;
      return sentinel.getBoundingClientRect().top - main.bottom;
    });

  describe("paged list", () => {
    it("keeps loading while the first pages leave its end in view, then loads the rest on scrolling", async () => {
      const { page, violations } = await open();
      await page.evaluate(() => window.harness.mountPagedList({ total: 100, pageSize: 24, rowHeight: 20, delayMs: 50 }));
      // 24 rows of 20 px do not fill 900 px: pages follow until the end is 600 px past the view.
      await expect.poll(() => rows(page)).toBeGreaterThan(24);
      await expect.poll(() => sentinelBelowView(page)).toBeGreaterThan(0);
      for (let i = 0; i < 10 && (await rows(page)) < 100; i++) {
        await page.locator("main").evaluate((main) => main.scrollTo(0, main.scrollHeight));
        await page.waitForTimeout(100);
      }
      await expect.poll(() => rows(page)).toBe(100);
      expect((await log(page)).pageOffsets).toEqual([0, 24, 48, 72, 96]);
      expect(violations).toEqual([]);
      await page.context().close();
    });

    it("loads the next page when the end comes within 600 px of the scrolling area, before it shows", async () => {
      const { page } = await open();
      await page.evaluate(() => window.harness.mountPagedList({ total: 100, pageSize: 24, rowHeight: 100, delayMs: 50 }));
      await expect.poll(() => rows(page)).toBe(24);
      // The end lies further than 600 px below the view, and the frames in
      // which the list would see it nearer have passed: no second page.
      expect(await sentinelBelowView(page)).toBeGreaterThan(600);
      await drawn(page);
      expect((await log(page)).pageOffsets).toEqual([0]);
      // Bring the end to 300 px below the visible part of the scrolling area.
      const below = await sentinelBelowView(page);
      await page.locator("main").evaluate((main, by) => main.scrollBy(0, by), below - 300);
      await expect.poll(async () => (await log(page)).pageOffsets).toEqual([0, 24]);
      expect(await sentinelBelowView(page)).toBeGreaterThan(0);
      await page.context().close();
    });
  });

  describe("caption and text samples", () => {
    // Left edges of the caption's words (in spoken order), and where the text's
    // full stop stands against its first letter, as the page draws them.
    const layout = (page: Page) =>
      page.evaluate(() => {
        const caption = document.querySelector('[data-testid="harness-caption"] > span')!;
        const words = [...caption.children].map((word) => word.getBoundingClientRect().left);
        const fill = [...document.querySelectorAll<HTMLElement>('[data-testid="harness-text"] span.relative')].at(-1)!;
        const node = fill.firstChild!;
        const at = (i: number) => {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          return range.getBoundingClientRect().left;
        };
        const length = node.textContent!.length;
        return { words, stopLeftOfFirstLetter: at(length - 1) < at(0) };
      });

    it.each([
      ["Arabic", ["مرحبا", "بكم", "في"], "مرحبا بكم.", true],
      ["Hebrew", ["שלום", "לכולם", "כאן"], "שלום לכולם.", true],
      ["English", ["welcome", "to", "the"], "Welcome here.", false],
    ])("lay %s out in the direction of its first letter, as the export does", async (_, words, text, rightToLeft) => {
      const { page } = await open();
      await page.evaluate(([w, t]) => window.harness.mountSamples(w as string[], t as string), [words, text] as const);
      const drawn = await layout(page);
      const sorted = [...drawn.words].sort((a, b) => (rightToLeft ? b - a : a - b));
      expect(drawn.words).toEqual(sorted);
      expect(drawn.stopLeftOfFirstLetter).toBe(rightToLeft);
      await page.context().close();
    });
  });

  describe("modal dialog", () => {
    // The harness's own dialog: the page behind it may hold closed dialogs of its own.
    const dialogOpen = (page: Page) => page.evaluate(() => document.querySelector<HTMLDialogElement>('[data-testid="harness-modal"] dialog')!.open);

    it("stays open through repeated Escapes when it cannot be dismissed", async () => {
      const { page, violations } = await open();
      await page.evaluate(() => window.harness.mountModal(false));
      expect(await dialogOpen(page)).toBe(true);
      for (let i = 0; i < 5; i++) {
        await page.keyboard.press("Escape");
        await drawn(page);
      }
      expect(await dialogOpen(page)).toBe(true);
      expect((await log(page)).modalCloses).toBe(0);
      expect(violations).toEqual([]);
      await page.context().close();
    });

    it("closes on Escape and tells its owner when it can be dismissed", async () => {
      const { page } = await open();
      await page.evaluate(() => window.harness.mountModal(true));
      await page.keyboard.press("Escape");
      await expect.poll(() => dialogOpen(page)).toBe(false);
      await expect.poll(async () => (await log(page)).modalCloses).toBe(1);
      await page.context().close();
    });
  });

  it("keeps a tour card hidden until it is placed beside its late target", async () => {
    const { page, violations } = await open();
    // Every frame until the target shows and for a while after: is the card visible, and where.
    const frames = page.evaluate(
      () =>
        new Promise<Array<{ target: boolean; visible: boolean; top: number; left: number }>>((done) => {
          const seen: Array<{ target: boolean; visible: boolean; top: number; left: number }> = [];
          const started = performance.now();
          const sample = () => {
            const card = document.querySelector('[data-testid="tour"] [role="dialog"]');
            const target = document.querySelector('[data-tour="harness-target"]') !== null;
            if (card) {
              const box = card.getBoundingClientRect();
              seen.push({ target, visible: getComputedStyle(card).visibility === "visible", top: box.top, left: box.left });
            }
            if (performance.now() - started < 1500) requestAnimationFrame(sample);
            else done(seen);
          };
          requestAnimationFrame(sample);
        }),
    );
    await page.evaluate(() => window.harness.mountTour("late-target", 500));
    const seen = await frames;
    expect(seen.filter((f) => !f.target).length).toBeGreaterThan(5);
    expect(seen.filter((f) => !f.target && f.visible)).toEqual([]);
    const shown = seen.filter((f) => f.visible);
    expect(shown.length).toBeGreaterThan(0);
    const final = shown.at(-1)!;
    // Placed below the target (top 300 px, 40 px tall) at 12 + 8 px, and never anywhere else.
    expect(final.top).toBe(360);
    expect(shown.every((f) => f.top === final.top && f.left === final.left)).toBe(true);
    expect(violations).toEqual([]);
    await page.context().close();
  });
});
