// The shell on the served application: routes, theme and the language boot,
// and the user's choices across a change of the server's port.
import { rmSync } from "node:fs";
import { createServer, type Server } from "node:net";
import { describe, expect, it } from "vitest";
import type { BrowserContext, Page, Request } from "playwright-core";
import { drawn, invokeIn, joinSession, launchBrowser, newSessionContext, SECRET_HEADER, SECRET_STORAGE_KEY, startApp, useServedApp, type RunningApp } from "./support";

describe("interface shell", () => {
  const served = useServedApp();
  const at = (path: string) => new URL(path, served.app.url).toString();

  /** A fresh context that has passed the one-time URL, so its cookie is set. */
  async function open(
    options: { locale?: string; localeAnswer?: { body: string; delayMs?: number; answered?: () => void } } = {},
  ) {
    const context: BrowserContext = await newSessionContext(served.browser, served.app, { locale: options.locale });
    const answer = options.localeAnswer;
    if (answer) {
      await context.route("**/ipc/get_ui_locale", async (route) => {
        await new Promise((r) => setTimeout(r, answer.delayMs ?? 0));
        await route.fulfill({ status: 200, contentType: "application/json", body: answer.body }).catch(() => {});
        answer.answered?.();
      });
    }
    const page: Page = await context.newPage();
    await page.goto(served.app.url);
    return { context, page };
  }

  const path = (page: Page) => page.evaluate(() => location.pathname);
  const lang = (page: Page) => page.evaluate(() => document.documentElement.lang);

  it("redirects / and unknown routes to /videos without leaving them in history", async () => {
    const { context, page } = await open();
    await expect.poll(() => path(page)).toBe("/videos");
    await page.goto(at("/no/such/page"));
    await expect.poll(() => path(page)).toBe("/videos");
    await page.goBack();
    await expect.poll(() => path(page)).toBe("/videos");
    await expect.poll(() => page.getByTestId("videos-empty").count()).toBe(1);
    await context.close();
  });

  it("shows the editor alone, without the sidebar, with its way back", async () => {
    const { context, page } = await open();
    await page.goto(at("/editor"));
    await expect.poll(() => page.getByTestId("editor-page").count()).toBe(1);
    expect(await page.locator("#app-drawer").count()).toBe(0);
    await page.getByTestId("editor-back").click();
    await expect.poll(() => path(page)).toBe("/videos");
    await page.goto(at("/library"));
    await expect.poll(() => page.locator("#app-drawer").count()).toBe(1);
    await context.close();
  });

  it("keeps the chosen theme across a reload", async () => {
    const { context, page } = await open();
    await page.goto(at("/videos"));
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    const before = await theme();
    await page.locator("label.swap").click();
    const after = before === "brolvek-dark" ? "brolvek-light" : "brolvek-dark";
    await expect.poll(theme).toBe(after);
    expect(await page.evaluate(() => localStorage.getItem("brolvek-theme"))).toBe(after);
    await page.reload();
    await expect.poll(() => page.getByTestId("page-title").count()).toBe(1);
    expect(await theme()).toBe(after);
    await context.close();
  });

  it("starts in Austrian German's language when the backend's language is unsupported", async () => {
    const { context, page } = await open({ locale: "de-AT", localeAnswer: { body: '"pt-BR"' } });
    await expect.poll(() => lang(page), { timeout: 10_000 }).toBe("de");
    expect(await page.evaluate(() => localStorage.getItem("brolvek-locale"))).toBe("de");
    await page.goto(at("/settings"));
    await expect.poll(() => page.getByTestId("page-title").textContent()).toBe("Einstellungen");
    await context.close();
  });

  it("ignores a backend answer that comes after 3 s", async () => {
    let answered = false;
    const localeAnswer = { body: '"pl"', delayMs: 6000, answered: () => (answered = true) };
    const { context, page } = await open({ locale: "fr-FR", localeAnswer });
    // The late answer's arrival (or the page having given up on it) is what would change the language.
    const reached = new Promise<void>((done) => {
      const settle = (request: Request) => {
        if (request.url().endsWith("/ipc/get_ui_locale")) done();
      };
      page.on("requestfinished", settle);
      page.on("requestfailed", settle);
    });
    await expect.poll(() => page.getByTestId("page-title").count(), { timeout: 5500 }).toBe(1);
    expect(answered).toBe(false);
    expect(await lang(page)).toBe("fr");
    await expect.poll(() => answered, { timeout: 8000 }).toBe(true);
    await reached;
    await drawn(page);
    expect(await lang(page)).toBe("fr");
    await context.close();
  });

  it("starts even when no backend command answers", async () => {
    const { context, page } = await open({ locale: "en-US" });
    await page.route("**/ipc/**", (route) => route.fulfill({ status: 500, body: '"command not found"' }));
    await page.goto(at("/help"));
    await expect.poll(() => page.getByTestId("page-title").textContent()).toBe("Help");
    await context.close();
  });

  it("starts in German with all its texts in one request", async () => {
    /** A start in the backend's language: the scripts it fetched and when it first painted. */
    async function start(code: string) {
      const context = await newSessionContext(served.browser, served.app);
      const page = await context.newPage();
      const scripts: string[] = [];
      page.on("request", (request) => {
        if (request.resourceType() === "script") scripts.push(new URL(request.url()).pathname);
      });
      await page.goto(served.app.url);
      await expect.poll(() => page.getByTestId("page-title").count()).toBe(1);
      expect(await lang(page)).toBe(code);
      // The paint entry is recorded a little after the paint itself.
      const paint = await page.evaluate(
        () =>
          new Promise<number>((painted) => {
            new PerformanceObserver((list) => {
              const entry = list.getEntriesByName("first-contentful-paint")[0];
              if (entry) painted(entry.startTime);
            }).observe({ type: "paint", buffered: true });
          }),
      );
      await context.close();
      // The language chunks among the scripts; pages come in chunks of their own.
      return { catalogues: scripts.filter((s) => /^\/assets\/locale-/.test(s)), paint };
    }
    const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

    const { page } = await open();
    const paints: Record<string, number[]> = { en: [], de: [] };
    const catalogues: Record<string, string[]> = {};
    try {
      for (const code of ["en", "de"]) {
        expect((await invokeIn(page, "set_ui_locale", { locale: code })).status).toBe(200);
        for (let run = 0; run < 5; run++) {
          const started = await start(code);
          paints[code]!.push(started.paint);
          catalogues[code] = started.catalogues;
        }
      }
    } finally {
      await invokeIn(page, "set_ui_locale", { locale: "en" });
      await page.context().close();
    }
    // A figure to report, not a pass mark: the machine is shared.
    console.log(`first contentful paint, median of 5: en ${median(paints.en!)} ms, de ${median(paints.de!)} ms`);
    expect(catalogues.en).toEqual([]);
    expect(catalogues.de).toHaveLength(1);
    // Ten page starts: a loaded machine needs more than the default minute.
  }, 180_000);
});

describe("the user's choices when the port changes", () => {
  const portOf = (app: RunningApp) => Number(new URL(app.url).port);

  /** Takes the free ones of `ports`, as another program on this computer would. */
  async function hold(ports: number[]): Promise<Server[]> {
    const held = await Promise.all(
      ports.map(
        (port) =>
          new Promise<Server | null>((done) => {
            // Anything that calls is hung up on, as by a program that is not ours.
            const server = createServer((socket) => socket.destroy());
            server.once("error", () => done(null));
            server.listen(port, "127.0.0.1", () => done(server));
          }),
      ),
    );
    return held.filter((server): server is Server => server !== null);
  }
  const release = (servers: Server[]) => Promise.all(servers.map((s) => new Promise((done) => s.close(done))));

  /** The app's page in the one browser profile, as the window's web view keeps it between starts. */
  async function openIn(context: BrowserContext, app: RunningApp, path: string): Promise<Page> {
    await joinSession(context, app);
    const page = await context.newPage();
    await page.goto(new URL(path, app.url).toString());
    await expect.poll(() => page.getByTestId("page-title").count()).toBe(1);
    return page;
  }
  const theme = (page: Page) => page.evaluate(() => document.documentElement.dataset.theme);
  const tourCard = (page: Page) => page.locator('[data-testid="tour"] [role="dialog"]');
  /** What the backend keeps of `key`, asked as the page's bridge asks. */
  const kept = (page: Page, key: string) =>
    page.evaluate(
      async ([k, header, secretKey]) => {
        const answer = await fetch("/storage", { headers: { [header]: sessionStorage.getItem(secretKey) ?? "" } });
        return ((await answer.json()) as { values: Record<string, string | null> }).values[k] ?? null;
      },
      [key, SECRET_HEADER, SECRET_STORAGE_KEY] as const,
    );

  it("keeps the theme and the tours seen on the next port, and the latest theme back on the first", async () => {
    const browser = await launchBrowser();
    const context = await browser.newContext({ colorScheme: "light" });
    const apps: RunningApp[] = [];
    const held: Server[] = [];
    try {
      const first = await startApp();
      apps.push(first);
      let page = await openIn(context, first, "/get-clips");
      await expect.poll(() => tourCard(page).isVisible()).toBe(true);
      await page.keyboard.press("Escape");
      await expect.poll(() => tourCard(page).count()).toBe(0);
      await page.locator("label.swap").click();
      await expect.poll(() => theme(page)).toBe("brolvek-dark");
      await expect.poll(() => kept(page, "brolvek-theme")).toBe("brolvek-dark");
      // The window goes with the app.
      await page.close();
      await first.stop();

      // The first port is taken meanwhile: the app comes up on another one, a new origin.
      held.push(...(await hold([portOf(first)])));
      const second = await startApp({}, first.dataHome);
      apps.push(second);
      expect(portOf(second)).not.toBe(portOf(first));
      page = await openIn(context, second, "/get-clips");
      expect(await theme(page)).toBe("brolvek-dark");
      // The tour would open with the source step, drawn with its drop zone.
      await page.getByTestId("dropzone").waitFor();
      await drawn(page);
      expect(await tourCard(page).count()).toBe(0);
      await page.locator("label.swap").click();
      await expect.poll(() => theme(page)).toBe("brolvek-light");
      await expect.poll(() => kept(page, "brolvek-theme")).toBe("brolvek-light");
      await page.close();
      await second.stop();

      // Back on the first port when it is free again, whose storage still says dark.
      await release(held.splice(0));
      const below = Array.from({ length: portOf(first) - 1420 }, (_, i) => 1420 + i);
      held.push(...(await hold([...below, portOf(second)])));
      const third = await startApp({}, first.dataHome);
      apps.push(third);
      page = await openIn(context, third, "/videos");
      expect(await theme(page)).toBe("brolvek-light");
    } finally {
      await release(held);
      for (const app of apps) await app.stop();
      await browser.close();
      if (apps[0]) rmSync(apps[0].dataHome, { recursive: true, force: true });
    }
  }, 120_000);
});
