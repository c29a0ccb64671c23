// The update notice and the help page against the real executable: an update
// check against a loopback update service (https, with an authority made
// here), and support conversations against a loopback support service.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer as createHttpServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import type { AddressInfo } from "node:net";
import { dirname, join } from "node:path";
import type { Browser, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  appBinary,
  invokeIn,
  launchBrowser,
  newSessionContext,
  sessionHeaders,
  startApp,
  watchConsoleErrors,
  watchPolicyViolations,
  type RunningApp,
} from "./support";
import { pictureOnFailure } from "./pictures";
import { tempDir } from "./tempDirs";

const LARGE = { width: 1440, height: 900 };
const SMALL = { width: 800, height: 600 };

function listenOn(server: Server): Promise<string> {
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(String((server.address() as AddressInfo).port))));
}

function readBody(request: IncomingMessage): Promise<Buffer> {
  return new Promise((done) => {
    const parts: Buffer[] = [];
    request.on("data", (part: Buffer) => parts.push(part));
    request.on("end", () => done(Buffer.concat(parts)));
  });
}

function sendJson(response: ServerResponse, status: number, value: unknown): void {
  response.writeHead(status, { "content-type": "application/json" });
  response.end(JSON.stringify(value));
}

/** A picture ffmpeg draws, as PNG bytes. */
function picture(dir: string, name: string, colour: string): string {
  const path = join(dir, name);
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `color=c=${colour}:s=320x200`, "-frames:v", "1", path]);
  return path;
}

describe("update notice", () => {
  const NOTES = "<b>Faster</b> renders.\n<img src=x onerror=alert(1)>\nFixed captions.";
  let app: RunningApp;
  let browser: Browser;
  let service: Server;
  const checks: string[] = [];

  beforeAll(async () => {
    const dir = tempDir("brolvek-update-e2e-");
    const key = join(dir, "key.pem");
    const cert = join(dir, "cert.pem");
    execFileSync("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE",
      "-keyout", key, "-out", cert,
    ], { stdio: "ignore" });
    service = createHttpsServer({ key: readFileSync(key), cert: readFileSync(cert) }, (request, response) => {
      const url = request.url ?? "";
      if (url.startsWith("/updates/")) {
        checks.push(url);
        return sendJson(response, 200, {
          version: "9.9.9",
          notes: NOTES,
          pub_date: "2026-12-01T10:00:00Z",
          url: `https://127.0.0.1:${(service.address() as AddressInfo).port}/packages/brolvek.zip`,
          // Not a signature of this package: the backend must refuse to install it.
          signature: Buffer.from("untrusted comment: nothing\nRWQ=\n").toString("base64"),
        });
      }
      if (url === "/packages/brolvek.zip") {
        response.writeHead(200, { "content-type": "application/zip", "content-length": "4096" });
        return response.end(Buffer.alloc(4096, 7));
      }
      response.writeHead(404).end();
    });
    const port = await listenOn(service);
    // The application as the update tests run it: it trusts the authority made here.
    const binary = join(dirname(appBinary()), "tests", "servers", "brolvek_update_test_app");
    app = await startApp({ BROLVEK_TEST_UPDATE_CA: cert, BROLVEK_SUPPORT_BASE_URL: `https://127.0.0.1:${port}` }, undefined, { binary });
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
    service?.close();
  });

  it("announces the offered version with its release notes as text, and an unverified package is not installed", async () => {
    const context = await newSessionContext(browser, app, { viewport: LARGE, locale: "en-US" });
    const page = await context.newPage();
    const violations = watchPolicyViolations(page);
    await page.goto(app.url);
    const notice = page.getByTestId("update-notice");
    await expect.poll(() => notice.textContent(), { timeout: 20_000 }).toContain("Brolvek 9.9.9 is available.");
    expect(checks[0]).toMatch(/^\/updates\/[\w-]+\/[\w-]+\/[0-9.]+\?lang=en$/);
    pictureOnFailure(page, "update-notice");

    await notice.getByRole("button", { name: "What's new" }).click();
    const notes = page.getByTestId("release-notes-text");
    expect(await notes.textContent()).toBe(NOTES);
    expect(await page.getByTestId("release-notes").locator("b, img").count()).toBe(0);
    pictureOnFailure(page, "release-notes");
    await page.getByTestId("release-notes").getByRole("button", { name: "Close" }).click();

    await notice.getByRole("button", { name: "Install and restart" }).click();
    const failure = notice.getByTestId("update-install-error");
    await expect.poll(() => failure.count(), { timeout: 30_000 }).toBe(1);
    expect(await notice.getByRole("button", { name: "Install and restart" }).isEnabled()).toBe(true);
    expect(app.process.exitCode).toBeNull();
    const log = readFileSync(join(app.dataHome, "com.dasko.brolvek", "update.log"), "utf8");
    expect(log).toContain("ui: install clicked for 9.9.9");
    expect(log).toMatch(/install failed: /);
    pictureOnFailure(page, "update-failed");
    expect(violations).toEqual([]);
    await context.close();
  });
});

describe("help page", () => {
  let app: RunningApp;
  let browser: Browser;
  let support: Server;
  let elsewhere: Server;
  let base = "";
  let screenshot = "";
  const tickets: Array<Record<string, unknown>> = [];
  const threads = new Map<string, Array<Record<string, unknown>>>();
  const created: Array<Record<string, unknown>> = [];
  let otherOrigin = "";
  const pictures = new Map<string, Buffer>();

  function agentReply(ticketId: string, body: string): void {
    const messages = threads.get(ticketId)!;
    messages.push({
      id: `m${messages.length + 1}`,
      author_kind: "agent",
      author_label: "Mira <i>from support</i>",
      body,
      created_at: "2026-12-02T09:30:00Z",
      attachments: [
        { id: "own", content_type: "image/png", byte_size: 1, state: "ready", url: `${base}/files/answer.png` },
        { id: "foreign", content_type: "image/png", byte_size: 1, state: "ready", url: `${otherOrigin}/tracker.png` },
      ],
      diagnostics: null,
    });
    const ticket = tickets.find((t) => t.id === ticketId)!;
    ticket.unread = true;
    ticket.last_message_at = "2026-12-02T09:30:00Z";
  }

  beforeAll(async () => {
    const dir = tempDir("brolvek-help-e2e-");
    screenshot = picture(dir, "screen shot.png", "orange");
    pictures.set("/files/answer.png", readFileSync(picture(dir, "answer.png", "teal")));
    support = createHttpServer(async (request, response) => {
      const url = new URL(request.url ?? "/", base);
      const parts = url.pathname.split("/").filter(Boolean);
      const body = await readBody(request);
      if (request.method === "GET" && pictures.has(url.pathname)) {
        response.writeHead(200, { "content-type": "image/png" });
        return response.end(pictures.get(url.pathname));
      }
      if (parts[0] !== "support" || parts[1] !== "tickets") return sendJson(response, 404, { error: { message: "no such path", reason: "not_found" } });
      if (parts.length === 2 && request.method === "GET") return sendJson(response, 200, { data: tickets });
      if (parts.length === 2 && request.method === "POST") {
        const fields = JSON.parse(body.toString()) as Record<string, string>;
        created.push(fields);
        const id = `t${tickets.length + 1}`;
        tickets.unshift({ id, kind: fields.kind, subject: fields.subject, status: "open", created_at: "2026-12-02T09:00:00Z", last_message_at: "2026-12-02T09:00:00Z", unread: false });
        threads.set(id, [{ id: "m1", author_kind: "customer", author_label: "", body: fields.body, created_at: "2026-12-02T09:00:00Z", attachments: [], diagnostics: fields.diagnostics ?? "" }]);
        return sendJson(response, 200, { data: { ticket: tickets[0], messages: threads.get(id) } });
      }
      const id = parts[2]!;
      const ticket = tickets.find((t) => t.id === id);
      if (!ticket) return sendJson(response, 404, { error: { message: "no such ticket", reason: "not_found" } });
      if (parts.length === 3) return sendJson(response, 200, { data: { ticket, messages: threads.get(id) } });
      if (parts[3] === "read") {
        ticket.unread = false;
        return sendJson(response, 200, { data: null });
      }
      if (parts[3] === "messages" && parts.length === 4) {
        const fields = JSON.parse(body.toString()) as Record<string, string>;
        const message = { id: `m${threads.get(id)!.length + 1}`, author_kind: "customer", author_label: "", body: fields.body, created_at: "2026-12-02T10:00:00Z", attachments: [], diagnostics: "" };
        threads.get(id)!.push(message);
        return sendJson(response, 200, { data: message });
      }
      sendJson(response, 404, { error: { message: "not here", reason: "not_found" } });
    });
    base = `http://127.0.0.1:${await listenOn(support)}`;
    elsewhere = createHttpServer((_request, response) => {
      response.writeHead(200, { "content-type": "image/png" });
      response.end(pictures.get("/files/answer.png"));
    });
    otherOrigin = `http://127.0.0.1:${await listenOn(elsewhere)}`;
    // Online as far as the app can tell: the cloud address it probes answers here.
    app = await startApp({ BROLVEK_SUPPORT_BASE_URL: base, BROLVEK_OPENAI_BASE_URL: base });
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
    support?.close();
    elsewhere?.close();
  });

  it("sends a problem report with a screenshot and the computer details, then reads the reply", async () => {
    const context = await newSessionContext(browser, app, { viewport: LARGE, locale: "en-US" });
    const page = await context.newPage();
    const violations = watchPolicyViolations(page);
    // No file dialog can be shown without a window: answer it as the user would.
    await page.route(
      (url) => decodeURIComponent(url.pathname) === "/ipc/plugin:dialog|open",
      (route: Route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify([screenshot]) }),
    );
    const sent: string[] = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/ipc/create_support_ticket")) sent.push(request.postData() ?? "");
    });
    await page.goto(new URL("/help", app.url).toString());
    await expect.poll(() => page.getByTestId("help-form").count()).toBe(1);
    // The first visit shows the page's tour; step through it to the end.
    const tourNext = page.getByRole("button", { name: /^(Continue|Finish)$/ });
    await expect.poll(() => tourNext.count()).toBeGreaterThan(0);
    for (let i = 0; i < 8 && (await tourNext.count()) > 0; i++) await tourNext.first().click();
    await expect.poll(() => page.getByText("No conversations yet").count()).toBe(1);

    await page.getByPlaceholder("In a few words, what went wrong?").fill("Export stops half-way");
    await page.getByPlaceholder("What were you doing, what did you expect, and what happened instead?").fill("I exported a clip and it stopped at 50%.");
    await page.getByRole("button", { name: "Add screenshots" }).click();
    await expect.poll(() => page.getByText("screen shot.png").count()).toBe(1);
    await expect.poll(() => page.getByTestId("specs-view").count()).toBe(1);
    pictureOnFailure(page, "help-form");

    await page.getByRole("button", { name: "Send report" }).click();
    await expect.poll(() => page.getByTestId("conversation-subject").textContent()).toBe("Export stops half-way");
    expect(JSON.parse(sent[0]!)).toMatchObject({ kind: "bug", subject: "Export stops half-way", includeDiagnostics: true, images: [screenshot] });
    expect(created).toHaveLength(1);
    expect(JSON.parse(created[0]!.diagnostics as string)).toHaveProperty("app_version");
    expect(new URL(page.url()).searchParams.get("ticket")).toBe("t1");
    // The dialog's answer came from the page, not from a dialog the app showed,
    // so the app will not read that file: the conversation says the
    // screenshot was left out and why, instead of dropping it without a word.
    await expect
      .poll(() => page.getByTestId("unattached").textContent())
      .toBe("Your message was sent, but this screenshot wasn't attached:screen shot.png: That image could not be opened.");
    pictureOnFailure(page, "help-unattached");

    agentReply("t1", "Thanks! <b>Try</b> this:\nturn off hardware encoding.");
    await page.reload();
    await expect.poll(() => page.getByTestId("message").count()).toBe(2);
    const reply = page.getByTestId("message").nth(1);
    expect(await reply.getByTestId("message-body").textContent()).toBe("Thanks! <b>Try</b> this:\nturn off hardware encoding.");
    expect(await reply.textContent()).toContain("Mira <i>from support</i>");
    expect(await reply.locator("b, i").count()).toBe(0);
    // The service's own image shows; one from anywhere else is refused by the page's policy.
    const own = reply.locator(`img[src="${base}/files/answer.png"]`);
    await expect.poll(() => own.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(320);
    await expect.poll(() => reply.locator(`img[src^="${otherOrigin}"]`).count()).toBe(0);
    // Read: the service learnt it, and the sidebar's badge went.
    await expect.poll(() => tickets[0]!.unread).toBe(false);
    await expect.poll(() => invokeIn<number>(page, "support_unread_count").then((r) => r.value)).toBe(0);

    await page.getByPlaceholder("Write a reply…").fill("That worked, thank you.");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => page.getByTestId("message").count()).toBe(3);
    pictureOnFailure(page, "help-conversation");
    expect(violations.filter((v) => !v.includes(otherOrigin))).toEqual([]);
    await context.close();
  });

  it("says why screenshots cannot be added in a web browser", async () => {
    const context = await newSessionContext(browser, app, { viewport: LARGE, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ help: true })));
    const page = await context.newPage();
    await page.goto(new URL("/help?tab=feature", app.url).toString());
    const picker = page.getByTestId("screenshot-picker");
    expect(await picker.textContent()).toContain("PNG, JPEG, WebP or GIF, up to 5 MB each");
    await picker.getByRole("button", { name: "Add screenshots" }).click();
    await expect
      .poll(() => picker.getByTestId("screenshots-no-dialog").textContent())
      .toContain("Screenshots can't be added here: Brolvek is running in a web browser");
    pictureOnFailure(page, "help-no-dialog");
    await context.close();
  });

  it("opens a pre-filled report from a contact-support link", async () => {
    const context = await newSessionContext(browser, app, { viewport: SMALL, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ help: true })));
    const page = await context.newPage();
    const query = new URLSearchParams({ tab: "bug", subject: "Problem: Exporting a clip", details: "The disk is full." });
    await page.goto(new URL(`/help?${query}`, app.url).toString());
    await expect.poll(() => page.locator('input[name="subject"]').inputValue()).toBe("Problem: Exporting a clip");
    expect(await page.locator('textarea[name="body"]').inputValue()).toContain("“The disk is full.”");
    await context.close();
  });
});

describe("the help page of a build without a support service", () => {
  let app: RunningApp;
  let browser: Browser;

  beforeAll(async () => {
    app = await startApp({ BROLVEK_SUPPORT_BASE_URL: "" });
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  it("says that support isn't available without logging an error, and lists recent errors as the user read them", async () => {
    // An error the user was shown in German: a clip that is not there.
    const call = (name: string, args: unknown) =>
      fetch(new URL(`/ipc/${name}`, app.url), { method: "POST", headers: { ...sessionHeaders(app), origin: new URL(app.url).origin }, body: JSON.stringify(args) });
    expect((await call("set_ui_locale", { locale: "de" })).status).toBe(200);
    const failed = await call("get_clip", { clipId: "no-such-clip" });
    expect(failed.status).toBe(400);
    const shown = ((await failed.json()) as { message: string }).message;

    const context = await newSessionContext(browser, app, { viewport: LARGE, locale: "de-DE" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ help: true })));
    const page = await context.newPage();
    const consoleErrors: string[] = [];
    watchConsoleErrors(page, "help", consoleErrors);
    await page.goto(new URL("/help?tab=bug", app.url).toString());
    await expect
      .poll(() => page.getByTestId("support-unavailable").textContent())
      .toBe("Support ist in dieser Version von Brolvek nicht verfügbar: Es ist kein Support-Dienst eingerichtet.");
    // Nothing can be sent, and the form says why.
    await page.locator('input[name="subject"]').fill("Export");
    await page.locator('textarea[name="body"]').fill("It stops.");
    expect(await page.getByRole("button", { name: "Bericht senden" }).isDisabled()).toBe(true);
    expect(await page.getByTestId("form-unavailable").isVisible()).toBe(true);
    const specs = page.getByTestId("specs-view");
    await specs.getByText("Letzte Fehler").waitFor();
    const errors = specs.locator("section").filter({ hasText: "Letzte Fehler" }).locator("dd");
    expect(await errors.allTextContents()).toEqual([shown]);
    // The models Brolvek brings are named in the details too.
    expect(await specs.textContent()).toContain("Whisper tiny.en (MIT)");
    // No dialog in a web browser is a state too.
    const picker = page.getByTestId("screenshot-picker");
    await picker.getByRole("button").first().click();
    await picker.getByTestId("screenshots-no-dialog").waitFor();
    pictureOnFailure(page, "help-no-service");
    await page.waitForLoadState("networkidle");
    expect(consoleErrors).toEqual([]);
    await context.close();
  });
});
