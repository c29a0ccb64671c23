import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import {
  invokeIn,
  joinSession,
  launchBrowser,
  openPage,
  SECRET_HEADER,
  SECRET_STORAGE_KEY,
  sessionCookie,
  sessionHeaders,
  startApp,
  type RunningApp,
} from "./support";
import { pictureOnFailure } from "./pictures";
import { tempDir } from "./tempDirs";

// A raw request, so that Host and Origin can be set freely.
function raw(
  url: string,
  options: { method?: string; headers?: Record<string, string>; body?: string },
): Promise<{ status: number; body: string }> {
  return new Promise((resolve, reject) => {
    // A body goes with its length, as a browser sends it: the bridge refuses a chunked one.
    const headers = options.body ? { ...options.headers, "Content-Length": String(Buffer.byteLength(options.body)) } : options.headers;
    const req = request(url, { method: options.method ?? "GET", headers }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode ?? 0, body }));
    });
    req.on("error", reject);
    if (options.body) req.write(options.body);
    req.end();
  });
}

describe("command bridge", () => {
  let app: RunningApp;
  let browser: Browser;
  let page: Page;
  let video: string;
  let outside: string;

  beforeAll(async () => {
    app = await startApp();
    browser = await launchBrowser();
    page = await openPage(browser, app);
    // A short video in the data directory and a file outside every allowed place.
    const dataDir = join(app.dataHome, "com.dasko.brolvek", "clips");
    mkdirSync(dataDir, { recursive: true });
    video = join(dataDir, "seek test.mp4");
    execFileSync("ffmpeg", [
      "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=4",
      "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-y", video,
    ]);
    outside = join(tempDir("brolvek-outside-"), "secret.txt");
    writeFileSync(outside, "not for the page");
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  const invoke = (name: string, args: unknown = {}) => invokeIn(page, name, args);

  it("answers a command and refuses unknown names and bad arguments", async () => {
    expect(await invoke("about_info")).toEqual({
      status: 200,
      value: { version: "0.2.6", platform: "linux-x86_64", debug_build: false },
    });
    expect(await invoke("list_video")).toEqual({ status: 400, value: "command list_video not found" });
    expect(await invoke("plugin:updater|check")).toEqual({
      status: 400,
      value: "Command plugin:updater|check not allowed by ACL",
    });
  });

  it("delivers an emitted event to the page's event stream", async () => {
    const payload = await page.evaluate(async ([header, key]) => {
      const secret = sessionStorage.getItem(key) ?? "";
      const source = new EventSource(`/events?secret=${secret}`);
      await new Promise((ready) => source.addEventListener("open", ready, { once: true }));
      const received = new Promise((resolve) => {
        source.onmessage = (message) => {
          const data = JSON.parse(message.data);
          if (data.event === "e2e://ping") resolve(data.payload);
        };
      });
      await fetch(`/ipc/${encodeURIComponent("plugin:event|emit")}`, {
        method: "POST",
        headers: { [header]: secret },
        body: JSON.stringify({ event: "e2e://ping", payload: { n: 1 } }),
      });
      const value = await received;
      source.close();
      return value;
    }, [SECRET_HEADER, SECRET_STORAGE_KEY] as const);
    expect(payload).toEqual({ n: 1 });
  });

  it("serves a video that seeks with ranges, and nothing outside the allowed places", async () => {
    const played = await page.evaluate(async ([path, key]) => {
      const el = document.createElement("video");
      el.muted = true;
      el.src = `/file?path=${encodeURIComponent(path)}&secret=${sessionStorage.getItem(key)}`;
      document.body.append(el);
      await new Promise((ok, fail) => {
        el.onloadedmetadata = ok;
        el.onerror = () => fail(new Error("video failed to load"));
      });
      el.currentTime = 3;
      await new Promise((ok) => (el.onseeked = ok));
      const result = { duration: el.duration, time: el.currentTime };
      el.remove();
      return result;
    }, [video, SECRET_STORAGE_KEY] as const);
    expect(played.duration).toBeGreaterThan(3.5);
    expect(played.time).toBeCloseTo(3, 0);

    const statuses = await page.evaluate(
      async ([inside, other, header, key]) => {
        const secret = sessionStorage.getItem(key) ?? "";
        const ranged = await fetch(`/file?path=${encodeURIComponent(inside)}`, { headers: { Range: "bytes=100-199", [header]: secret } });
        const denied = await fetch(`/file?path=${encodeURIComponent(other)}`, { headers: { [header]: secret } });
        return {
          ranged: ranged.status,
          length: (await ranged.arrayBuffer()).byteLength,
          type: ranged.headers.get("content-type"),
          denied: denied.status,
        };
      },
      [video, outside, SECRET_HEADER, SECRET_STORAGE_KEY] as const,
    );
    expect(statuses).toEqual({ ranged: 206, length: 100, type: "video/mp4", denied: 404 });
  });

  it("refuses requests without the session, from a foreign host or origin", async () => {
    const base = new URL(app.url);
    const origin = base.origin;
    const cookie = sessionCookie(app);
    const file = `${origin}/file?path=${encodeURIComponent(video)}`;
    const post = (headers: Record<string, string>) =>
      raw(`${origin}/ipc/about_info`, { method: "POST", headers, body: "{}" });

    expect((await raw(`${origin}/`, {})).status).toBe(403);
    expect((await raw(file, {})).status).toBe(403);
    expect((await raw(`${origin}/events`, {})).status).toBe(403);
    expect((await raw(`${origin}/?token=wrong`, {})).status).toBe(403);
    // The launch address was used once when the app started; it admits no second visit.
    expect((await raw(app.launchUrl, {})).status).toBe(403);
    expect((await post({ Origin: origin })).status).toBe(403);
    // The cookie reaches every server on this computer: alone it opens the
    // interface's files, never a command, the event stream or a local file.
    expect((await raw(`${origin}/`, { headers: { Cookie: cookie } })).status).toBe(200);
    expect((await post({ Cookie: cookie, Origin: origin })).status).toBe(403);
    expect((await raw(`${origin}/events`, { headers: { Cookie: cookie } })).status).toBe(403);
    expect((await raw(file, { headers: { Cookie: cookie } })).status).toBe(403);
    const session = sessionHeaders(app);
    expect((await raw(file, { headers: session })).status).toBe(200);
    expect((await raw(`${file}&secret=${app.secret}`, { headers: { Cookie: cookie } })).status).toBe(200);
    expect((await raw(file, { headers: { ...session, Host: `evil.example:${base.port}` } })).status).toBe(403);
    expect((await post({ ...session, Origin: "http://evil.example" })).status).toBe(403);
    expect((await post(session)).status).toBe(403);
    expect(await post({ ...session, Origin: origin })).toMatchObject({ status: 200 });
  });

  it("gives the page its secret through the launch address, and the page's own bridge uses it", async () => {
    const fresh = await startApp({}, undefined, { launchUnused: true });
    try {
      const context = await browser.newContext();
      const launched = await context.newPage();
      // Every answer of the backend to the page's own bridge.
      const answers: Array<{ path: string; status: number }> = [];
      launched.on("response", (response) => {
        const path = new URL(response.url()).pathname;
        if (path.startsWith("/ipc/") || path === "/events" || path === "/file") answers.push({ path, status: response.status() });
      });
      await launched.goto(fresh.launchUrl);
      const rendered = () => launched.evaluate(() => document.getElementById("root")?.childElementCount ?? 0);
      await expect.poll(rendered, { timeout: 15_000 }).toBeGreaterThan(0);
      const state = await launched.evaluate((key) => ({ hash: location.hash, secret: sessionStorage.getItem(key) }), SECRET_STORAGE_KEY);
      // The fragment left the address once the page took the secret.
      expect(state.hash).toBe("");
      expect(state.secret).toMatch(/^[0-9a-f]{64}$/);
      // The secret outlives a reload of the tab.
      await launched.reload();
      await expect.poll(rendered, { timeout: 15_000 }).toBeGreaterThan(0);
      await expect.poll(() => answers.filter((a) => a.path.startsWith("/ipc/")).length).toBeGreaterThan(1);
      expect(answers.filter((a) => a.status === 403)).toEqual([]);
      expect((await invokeIn(launched, "about_info")).status).toBe(200);
      await context.close();
    } finally {
      await fresh.stop();
    }
  });
});

describe("a page whose application stops and starts again", () => {
  let browser: Browser;
  const apps: RunningApp[] = [];

  beforeAll(async () => {
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
    await Promise.all(apps.map((a) => a.stop()));
  });

  it("says the connection is lost while nothing answers, asks again, and names the way back once the session has ended", async () => {
    const first = await startApp();
    apps.push(first);
    const context = await browser.newContext({ viewport: { width: 800, height: 600 }, locale: "en-US" });
    await joinSession(context, first);
    const page = await context.newPage();
    await page.goto(new URL("/videos", first.url).toString());
    await page.getByTestId("page-title").waitFor();
    await page.goto(new URL("/settings", first.url).toString());
    await page.getByTestId("page-title").waitFor();
    expect(await page.getByTestId("connection-lost").count()).toBe(0);

    let asked = 0;
    page.on("request", (r) => {
      if (r.url().endsWith("/ipc/get_ui_locale")) asked++;
    });
    await first.stop();
    const lost = page.getByTestId("connection-lost");
    await expect.poll(() => lost.isVisible()).toBe(true);
    expect(await lost.getByRole("status").textContent()).toBe("Brolvek isn't answering. Trying again…");
    // It keeps asking while nothing answers.
    await expect.poll(() => asked, { timeout: 15_000 }).toBeGreaterThanOrEqual(2);
    pictureOnFailure(page, "connection-lost");

    // A new start on the same data answers every request of the old page's session with a refusal.
    const second = await startApp({}, first.dataHome);
    apps.push(second);
    const origin = new URL(first.url).origin;
    const refusing = new URL(second.url).origin === origin;
    if (!refusing) {
      // Another port: stand in for the new start at the old address, refusing as it would.
      await context.route(`${origin}/**`, (route) => route.fulfill({ status: 403, contentType: "text/plain", body: "forbidden" }));
    }
    const ended = page.getByTestId("connection-ended");
    await expect.poll(() => ended.isVisible(), { timeout: 15_000 }).toBe(true);
    expect(await ended.getByRole("alert").textContent()).toContain("Open Brolvek again from the address it showed when it started.");
    expect(await lost.count()).toBe(0);
    // Nothing behind it takes the keyboard, and Back leaves it in place rather than an empty page.
    expect(await page.locator("#root").evaluate((el) => (el as HTMLElement).inert)).toBe(true);
    await page.goBack();
    await expect.poll(() => page.evaluate(() => location.pathname)).toBe("/videos");
    expect(await ended.isVisible()).toBe(true);
    pictureOnFailure(page, "connection-ended");
    await context.close();
  }, 90_000);
});
