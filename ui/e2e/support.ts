// Shared pieces of the end-to-end tests: the real executable and Debian's Chromium.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface RunningApp {
  url: string;
  process: ChildProcess;
  dataHome: string;
  stop(): Promise<void>;
}

export function appBinary(): string {
  return process.env.BROLVEK_BIN ?? resolve(__dirname, "../../build/brolvek");
}

// Starts the executable with a private data directory (a new one unless
// `dataHome` names one from an earlier start) and waits for the URL it prints.
export async function startApp(env: Record<string, string> = {}, dataHome?: string): Promise<RunningApp> {
  dataHome ??= mkdtempSync(join(tmpdir(), "brolvek-e2e-"));
  const child = spawn(appBinary(), [], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, DISPLAY: "", WAYLAND_DISPLAY: "", ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr!.on("data", (d) => (stderr += d.toString()));
  const url = await new Promise<string>((resolveUrl, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no URL printed; stderr: ${stderr}`)), 20_000);
    child.stdout!.on("data", (d) => {
      out += d.toString();
      const match = out.match(/https?:\/\/127\.0\.0\.1:\d+\/\S*/);
      if (match) {
        clearTimeout(timer);
        resolveUrl(match[0]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`exited with ${code}; stderr: ${stderr}`));
    });
  });
  return {
    url,
    process: child,
    dataHome,
    stop: () =>
      new Promise<void>((done) => {
        if (child.exitCode !== null) return done();
        child.once("exit", () => done());
        child.kill("SIGTERM");
      }),
  };
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.BROLVEK_CHROMIUM ?? "/usr/bin/chromium",
    args: CHROMIUM_FLAGS,
  });
}

/** One running executable and one browser for the calling test file. */
export function useServedApp(): { app: RunningApp; browser: Browser } {
  const served = {} as { app: RunningApp; browser: Browser };
  beforeAll(async () => {
    served.app = await startApp();
    served.browser = await launchBrowser();
  });
  afterAll(async () => {
    await served.browser?.close();
    await served.app?.stop();
  });
  return served;
}

// A page in a fresh browser context that has opened the one-time launch URL
// (which sets the session cookie), then navigated to `path` when given.
export async function openPage(browser: Browser, app: RunningApp, path?: string): Promise<Page> {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(app.url);
  if (path) await page.goto(new URL(path, app.url).toString());
  return page;
}

// Calls a backend command from inside the page, as its bridge does.
export function invokeIn<T = unknown>(page: Page, name: string, args: unknown = {}): Promise<{ status: number; value: T }> {
  return page.evaluate(
    async ([n, a]) => {
      const res = await fetch(`/ipc/${encodeURIComponent(n as string)}`, { method: "POST", body: JSON.stringify(a) });
      return { status: res.status, value: await res.json() };
    },
    [name, args] as const,
  ) as Promise<{ status: number; value: T }>;
}

// The session cookie header of a running app, for requests made outside a browser.
export async function sessionCookie(app: RunningApp): Promise<string> {
  const response = await fetch(app.url, { redirect: "manual" });
  const cookie = response.headers.get("set-cookie") ?? "";
  return cookie.split(";")[0] ?? "";
}

// Calls a command from the page as the interface does; the status and the parsed reply.
export function invokeFrom(page: Page, name: string, args: unknown = {}): Promise<{ status: number; value: any }> {
  return page.evaluate(
    async ([n, a]) => {
      const res = await fetch(`/ipc/${encodeURIComponent(n as string)}`, { method: "POST", body: JSON.stringify(a) });
      return { status: res.status, value: await res.json() };
    },
    [name, args] as const,
  );
}
