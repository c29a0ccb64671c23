// The shell's sidebar and navigation bar as a user sees and reaches them:
// one current item, readable badges and focus, the keyboard order on a small
// window, and the language select.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { invokeIn, newSessionContext, useServedApp, watchPolicyViolations } from "./support";

const LARGE = { width: 1440, height: 900 };
const SMALL = { width: 800, height: 600 };

type Rgb = [number, number, number];

// The colour a stack of computed colours shows, bottom first: the browser
// paints them onto one canvas pixel, so any colour syntax and alpha work.
function painted(page: Page, layers: string[]): Promise<Rgb> {
  return page.evaluate((colours) => {
    const ctx = document.createElement("canvas").getContext("2d")!;
    for (const colour of ["#fff", ...colours]) {
      ctx.fillStyle = colour;
      ctx.fillRect(0, 0, 1, 1);
    }
    const [r, g, b] = ctx.getImageData(0, 0, 1, 1).data;
    return [r!, g!, b!] as Rgb;
  }, layers);
}

// WCAG contrast ratio of two opaque colours.
function contrast(a: Rgb, b: Rgb): number {
  const luminance = (rgb: Rgb) => {
    const [r, g, bl] = rgb.map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    }) as Rgb;
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

describe("shell sidebar and navigation bar", () => {
  const served = useServedApp();

  async function open(path: string, viewport = LARGE, unread?: number): Promise<Page> {
    const context = await newSessionContext(served.browser, served.app, { viewport, locale: "en-US" });
    // The help page's guided tour would cover the page.
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ help: true })));
    if (unread !== undefined) {
      await context.route("**/ipc/support_unread_count", (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: String(unread) }),
      );
    }
    const page = await context.newPage();
    await page.goto(new URL(path, served.app.url).toString());
    await expect.poll(() => page.getByTestId("page-title").count()).toBe(1);
    return page;
  }

  /** The sidebar links that are marked current, and those drawn highlighted. */
  const currentItems = (page: Page) =>
    page.locator("nav a").evaluateAll((links) => ({
      current: links.filter((a) => a.getAttribute("aria-current") === "page").map((a) => a.getAttribute("href")),
      highlighted: links
        .filter((a) => getComputedStyle(a).backgroundColor !== "rgba(0, 0, 0, 0)")
        .map((a) => a.getAttribute("href")),
    }));

  it.each([
    ["/settings", "/settings"],
    ["/settings?tab=performance", "/settings?tab=performance"],
    ["/videos/some-id", "/videos"],
  ])("on %s only %s is current and highlighted", async (path, item) => {
    const page = await open(path);
    expect(await currentItems(page)).toEqual({ current: [item], highlighted: [item] });
    await page.context().close();
  });

  it("shows the unread replies on the current Help item, collapsed and expanded", async () => {
    const page = await open("/help", LARGE, 3);
    const help = page.locator('nav a[href="/help"]');
    const colours = (part: string) =>
      help.evaluate((a, selector) => {
        const style = (el: Element) => getComputedStyle(el);
        return {
          sidebar: style(a.closest("nav")!).backgroundColor,
          item: style(a).backgroundColor,
          part: style(a.querySelector(selector)!).backgroundColor,
          text: style(a.querySelector(selector)!).color,
        };
      }, part);
    /** The part's fill and text, and the item's fill, as they show on the sidebar. */
    const shown = async (part: string) => {
      const c = await colours(part);
      return {
        item: await painted(page, [c.sidebar, c.item]),
        part: await painted(page, [c.sidebar, c.item, c.part]),
        text: await painted(page, [c.sidebar, c.item, c.part, c.text]),
      };
    };
    // Collapsed: a dot on the icon.
    await expect.poll(() => help.locator(".indicator-item").count()).toBe(1);
    const dot = await shown(".indicator-item");
    expect(contrast(dot.part, dot.item)).toBeGreaterThanOrEqual(3);
    // Expanded: the number in a badge.
    await page.getByRole("button", { name: "Toggle sidebar" }).click();
    const badge = help.locator(".badge");
    await expect.poll(() => badge.isVisible()).toBe(true);
    expect(await badge.textContent()).toBe("3");
    const number = await shown(".badge");
    expect(contrast(number.part, number.item)).toBeGreaterThanOrEqual(3);
    expect(contrast(number.text, number.part)).toBeGreaterThanOrEqual(4.5);
    await page.context().close();
  });

  it("marks the focused sidebar item at 3:1 against the sidebar", async () => {
    const page = await open("/videos");
    // The page's own content comes first in the keyboard order and may link to
    // the same place (the Videos page has "Get clips" buttons): stop at the sidebar's item.
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      const onItem = await page.evaluate(
        () => document.activeElement?.closest("nav") !== null && document.activeElement?.getAttribute("href") === "/get-clips",
      );
      if (onItem) break;
    }
    const focus = await page.evaluate(() => {
      const link = document.activeElement as HTMLElement;
      const style = getComputedStyle(link);
      return {
        href: link.getAttribute("href"),
        outline: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2 ? style.outlineColor : null,
        background: style.backgroundColor,
        sidebar: getComputedStyle(link.closest("nav")!).backgroundColor,
      };
    });
    expect(focus.href).toBe("/get-clips");
    const sidebar = await painted(page, [focus.sidebar]);
    const indicator = await painted(page, [focus.sidebar, focus.outline ?? focus.background]);
    expect(contrast(indicator, sidebar)).toBeGreaterThanOrEqual(3);
    await page.context().close();
  });

  it("names every collapsed sidebar link and reaches them first from the keyboard", async () => {
    const page = await open("/videos");
    expect(await page.locator("#app-drawer").isChecked()).toBe(false);
    const names = ["Videos", "Get Clips", "Transcripts", "Library", "Help", "Settings", "Tune performance"];
    const links = page.getByRole("navigation").getByRole("link");
    expect(await links.evaluateAll((all) => all.map((a) => a.getAttribute("href")))).toEqual([
      "/videos", "/get-clips", "/transcripts", "/library", "/help", "/settings", "/settings?tab=performance",
    ]);
    for (const name of names) expect(await page.getByRole("navigation").getByRole("link", { name, exact: true }).count(), name).toBe(1);
    // Collapsed: icons only, the names stay off the screen.
    expect((await page.locator("nav").boundingBox())!.width).toBeLessThan(64);
    const focused = () => page.evaluate(() => (document.activeElement?.closest("nav") ? document.activeElement.getAttribute("href") : null));
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("/videos");
    for (let i = 0; i < 6; i++) await page.keyboard.press("Tab");
    expect(await focused()).toBe("/settings?tab=performance");
    await page.context().close();
  });

  it("starts the keyboard at the menu button on a small window, and the button opens the drawer", async () => {
    const page = await open("/videos", SMALL);
    const menu = page.getByRole("button", { name: "Toggle sidebar" });
    // On a loaded machine the bar can still be drawing when the title shows: Tab only once it is there.
    await menu.waitFor({ state: "visible" });
    await page.keyboard.press("Tab");
    await expect.poll(() => menu.evaluate((el) => el === document.activeElement)).toBe(true);
    const drawerOpen = () => page.locator("#app-drawer").isChecked();
    expect(await drawerOpen()).toBe(false);
    await page.keyboard.press("Enter");
    await expect.poll(drawerOpen).toBe(true);
    // The drawer slides in and takes the keyboard.
    await expect.poll(() => page.locator('nav a[href="/library"]').isVisible()).toBe(true);
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("href"))).toBe("/videos");
    await page.context().close();
  });

  it("switches the interface language from the navigation bar, and the next start keeps it", async () => {
    const page = await open("/settings", SMALL);
    const violations = watchPolicyViolations(page);
    // The navigation bar's select; the settings page holds one too.
    const select = page.getByRole("banner").getByRole("combobox", { name: "Language" });
    expect(await select.inputValue()).toBe("en");
    await select.selectOption("de");
    await expect.poll(() => page.getByTestId("page-title").textContent()).toBe("Einstellungen");
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("de");
    await expect.poll(async () => (await invokeIn(page, "get_ui_locale")).value).toBe("de");
    await page.reload();
    await expect.poll(() => page.getByTestId("page-title").textContent()).toBe("Einstellungen");
    expect(await page.getByRole("banner").getByRole("combobox", { name: "Sprache" }).inputValue()).toBe("de");
    expect(violations).toEqual([]);
    // Back to English for the other tests of this file.
    expect((await invokeIn(page, "set_ui_locale", { locale: "en" })).status).toBe(200);
    await page.context().close();
  });
});
