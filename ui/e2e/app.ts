// The real executable and Debian's Chromium, for the end-to-end tests and the
// interface benchmarks (nothing here needs the test runner).
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { createWriteStream } from "node:fs";
import { join, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions, type Page } from "playwright-core";
import { SECRET_HEADER, SECRET_STORAGE_KEY } from "../src/bridge/http";
import { tempDir } from "./tempDirs";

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

// The page secret's header and where the page keeps it, as the bridge has them.
export { SECRET_HEADER, SECRET_STORAGE_KEY };

export interface RunningApp {
  /** The page's address; a browser needs the session cookie to open it. */
  url: string;
  /** The launch address the executable printed, already used once by startApp. */
  launchUrl: string;
  /** The session cookie that the launch address set. */
  cookie: { name: string; value: string };
  /** The page secret that the launch address gave in its redirect's fragment. */
  secret: string;
  process: ChildProcess;
  dataHome: string;
  stop(): Promise<void>;
}

// The executables started and not yet ended, stopped before their data is
// removed (see cleanup.ts).
const started = new Set<ChildProcess>();

function stopChild(child: ChildProcess): Promise<void> {
  return new Promise<void>((done) => {
    if (child.exitCode !== null || child.signalCode !== null) return done();
    child.once("exit", () => done());
    child.kill("SIGTERM");
  });
}

/** Stops every executable started here that is still running. */
export async function stopStartedApps(): Promise<void> {
  await Promise.all([...started].map(stopChild));
}

export function appBinary(): string {
  return process.env.BROLVEK_BIN ?? resolve(__dirname, "../../build/brolvek");
}

// Starts the executable with a private data directory (a new one unless
// `dataHome` names one from an earlier start) and waits for the URL it prints.
export async function startApp(
  env: Record<string, string> = {},
  dataHome?: string,
  options: { firstRun?: boolean; untuned?: boolean; launchUnused?: boolean; binary?: string } = {},
): Promise<RunningApp> {
  dataHome ??= tempDir("data-");
  const child = spawn(options.binary ?? appBinary(), [], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, DISPLAY: "", WAYLAND_DISPLAY: "", ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  started.add(child);
  child.once("exit", () => started.delete(child));
  let stderr = "";
  // Kept beside the data too, to read after a failed test (BROLVEK_E2E_KEEP=1).
  const stderrLog = createWriteStream(join(dataHome, "stderr.log"), { flags: "a" });
  child.stderr!.on("data", (d) => {
    stderr += d.toString();
    stderrLog.write(d);
  });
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
  const stop = () => stopChild(child);
  if (options.launchUnused) {
    // For a test that opens the launch address in a browser itself.
    return { url: new URL("/", url).toString(), launchUrl: url, cookie: { name: "", value: "" }, secret: "", process: child, dataHome, stop };
  }
  // The launch address admits one visit: take the session cookie and the page
  // secret from it once, and give them to every browser context and request
  // of the tests.
  const launch = await fetch(url, { redirect: "manual" });
  const [name = "", value = ""] = (launch.headers.get("set-cookie") ?? "").split(";")[0]!.split("=");
  const secret = /#session=([0-9a-f]+)$/.exec(launch.headers.get("location") ?? "")?.[1] ?? "";
  if (launch.status !== 303 || !value || !secret) throw new Error(`launch URL answered ${launch.status} without a session`);
  const headers = { cookie: `${name}=${value}`, [SECRET_HEADER]: secret, origin: new URL(url).origin };
  // Past the first-run setup: a default model is chosen, as on a machine set up before.
  if (!options.firstRun) {
    const chosen = await fetch(new URL("/ipc/set_default_llm_model", url), {
      method: "POST",
      headers,
      body: JSON.stringify({ model: { provider: "local", model: "qwen3.5-9b" } }),
    });
    if (!chosen.ok) throw new Error(`choosing the default model answered ${chosen.status}`);
  }
  // Past the tuning step too, unless the test is about it.
  if (!options.untuned) await markTuned(url, headers, dataHome);
  return {
    url: new URL("/", url).toString(),
    launchUrl: url,
    cookie: { name, value },
    secret,
    process: child,
    dataHome,
    stop,
  };
}

// As on a machine tuned before: a calibration record of this machine and build
// (its fingerprint from the diagnostics) that measured nothing, written to the
// database beside the running app.
async function markTuned(launchUrl: string, headers: Record<string, string>, dataHome: string): Promise<void> {
  const answer = await fetch(new URL("/ipc/support_diagnostics", launchUrl), {
    method: "POST",
    headers,
    body: "{}",
  });
  if (!answer.ok) throw new Error(`the diagnostics answered ${answer.status}`);
  const { calibration } = (await answer.json()) as { calibration: { fingerprint: string } };
  const record = JSON.stringify({ schema_version: 3, fingerprint: calibration.fingerprint, measured_at: "1700000000", attempts: 1 });
  execFileSync("sqlite3", [
    "-cmd",
    ".timeout 10000",
    join(dataHome, "com.dasko.brolvek", "brolvek.db"),
    `INSERT OR REPLACE INTO app_setting (key, value) VALUES ('device_calibration', '${record.replaceAll("'", "''")}')`,
  ]);
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.BROLVEK_CHROMIUM ?? "/usr/bin/chromium",
    args: CHROMIUM_FLAGS,
  });
}

// A fresh browser context that holds the app's session cookie, whose pages
// hold the page secret as the launch address leaves it to the page.
export async function newSessionContext(
  browser: Browser,
  app: RunningApp,
  options: BrowserContextOptions = {},
): Promise<BrowserContext> {
  const context = await browser.newContext(options);
  await joinSession(context, app);
  return context;
}

/** Gives `context` the session of `app`: its cookie, and its page secret on its origin. */
export async function joinSession(context: BrowserContext, app: RunningApp): Promise<void> {
  await context.addCookies([
    { ...app.cookie, domain: "127.0.0.1", path: "/", httpOnly: true, sameSite: "Strict" },
  ]);
  await context.addInitScript(
    ([key, secret, origin]) => {
      if (location.origin === origin) sessionStorage.setItem(key, secret);
    },
    [SECRET_STORAGE_KEY, app.secret, new URL(app.url).origin] as const,
  );
}


// A page in a fresh session context, opened at the app (or at `path`).
export async function openPage(browser: Browser, app: RunningApp, path?: string): Promise<Page> {
  const page = await (await newSessionContext(browser, app)).newPage();
  await page.goto(new URL(path ?? "/", app.url).toString());
  return page;
}

// Calls a backend command from inside the page, as its bridge does.
export function invokeIn<T = unknown>(page: Page, name: string, args: unknown = {}): Promise<{ status: number; value: T }> {
  return page.evaluate(
    async ([n, a, header, key]) => {
      const res = await fetch(`/ipc/${encodeURIComponent(n as string)}`, {
        method: "POST",
        headers: { [header as string]: sessionStorage.getItem(key as string) ?? "" },
        body: JSON.stringify(a),
      });
      return { status: res.status, value: await res.json() };
    },
    [name, args, SECRET_HEADER, SECRET_STORAGE_KEY] as const,
  ) as Promise<{ status: number; value: T }>;
}

// The session cookie header of a running app, for requests made outside a browser.
export function sessionCookie(app: RunningApp): string {
  return `${app.cookie.name}=${app.cookie.value}`;
}

// Headers that carry a running app's whole session (cookie and page secret), for requests made outside a browser.
export function sessionHeaders(app: RunningApp): Record<string, string> {
  return { Cookie: sessionCookie(app), [SECRET_HEADER]: app.secret };
}

// The page's console errors, each under `label`, into `errors`.
export function watchConsoleErrors(page: Page, label: string, errors: string[]): void {
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    errors.push(`${label}: ${message.text()} (${message.location().url})`);
  });
}

// Every refusal of the page's content security policy, as the browser reports it.
export function watchPolicyViolations(page: Page): string[] {
  const violations: string[] = [];
  page.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
  });
  return violations;
}
