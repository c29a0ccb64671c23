import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { createMemoryHistory, MemoryRouter, Route } from "@solidjs/router";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { checkOnline, resetOnline } from "../shared/online";
import { refreshUnread, unreadCount } from "../shell/unread";
import HelpPage from "./HelpPage";
import { addScreenshots, canSend, counterShown, fileName, parseDetails, preFill, remoteImageUrl, tabOf } from "./records";
import { detailGroups } from "./ComputerDetails";

const ORIGIN = "http://127.0.0.1:1420";

describe("help records", () => {
  it.each([
    ["bug", "bug"],
    ["feature", "feature"],
    ["threads", "threads"],
    ["", "bug"],
    ["Bug", "bug"],
    [undefined, "bug"],
  ])("tab %j means %s", (value, tab) => expect(tabOf(value)).toBe(tab));

  it("shows the counter past 80% and refuses to send past the limit, blank text, while sending or offline", () => {
    const body = "Steps to reproduce";
    expect([95, 96, 97].map((n) => counterShown(n, 120))).toEqual([false, false, true]);
    expect(counterShown(4001, 5000)).toBe(true);
    expect(canSend("x".repeat(120), body, false, true)).toBe(true);
    expect(canSend("x".repeat(121), body, false, true)).toBe(false);
    expect(canSend("Title", "y".repeat(5001), false, true)).toBe(false);
    expect(canSend("   ", body, false, true)).toBe(false);
    expect(canSend("Title", body, true, true)).toBe(false);
    expect(canSend("Title", body, false, false)).toBe(false);
  });

  it("adds picked screenshots in order without repeats, up to three", () => {
    expect(addScreenshots([], ["/a.png", "/b.png", "/c.png", "/d.png", "/e.png"])).toEqual(["/a.png", "/b.png", "/c.png"]);
    expect(addScreenshots(["/a.png"], ["/a.png", "/b.png"])).toEqual(["/a.png", "/b.png"]);
    expect(fileName("C:\\Users\\me\\shot.png")).toBe("shot.png");
    expect(fileName("/home/me/shot 1.png")).toBe("shot 1.png");
  });

  it.each([
    ["http://127.0.0.1:8123/files/a.png", "http://127.0.0.1:8123/files/a.png"],
    ["https://support.brolvek.app/a.png", "https://support.brolvek.app/a.png"],
    [`${ORIGIN}/file?path=/home/me/.ssh/id_rsa`, null],
    ["/file?path=/etc/passwd", null],
    ["javascript:alert(1)", null],
    ["data:image/png;base64,AAAA", null],
    ["file:///etc/passwd", null],
    [42, null],
  ])("attachment %j loads as %j", (url, expected) => expect(remoteImageUrl(url, ORIGIN)).toBe(expected));

  it("reads sent details as a record, as raw text, or not at all", () => {
    expect(parseDetails('{"app_version":"1.0.0"}')).toEqual({ app_version: "1.0.0" });
    expect(parseDetails("not json {")).toBe("not json {");
    expect(parseDetails("[1,2]")).toBe("[1,2]");
    expect(parseDetails("")).toBeNull();
    expect(parseDetails(null)).toBeNull();
  });

  it("pre-fills only a problem report that carries details", () => {
    expect(preFill("bug", "Problem: Exporting", "Disk full")).toEqual({
      subject: "Problem: Exporting",
      body: "Brolvek showed this message:\n\n“Disk full”\n\nWhat I was doing when it happened:\n",
    });
    expect(preFill("bug", undefined, "Disk full")?.subject).toBe("Something went wrong");
    expect(preFill("feature", "S", "Disk full")).toBeNull();
    expect(preFill("bug", "S", undefined)).toBeNull();
  });

  it("groups the details, with the optional groups only when they have rows", () => {
    const details = {
      app_version: "1.2.3",
      debug_build: true,
      openai_key_set: false,
      platform: "linux-x86_64",
      os: "linux",
      arch: "x86_64",
      logical_cores: 8,
      cpu_budget: 6,
      encoder: "libx264",
      hardware_encoder: false,
      gpu_scale: false,
      tonemap: true,
      inference_device: "cpu",
      calibration: {
        measured_at: "1700000000",
        error: null,
        fingerprint: "abc",
        stages: [{ stage: "render", backend: "cpu", workers: 2, limit: { kind: "encoder", max: 3 } }, { stage: "mystery", backend: "npu", workers: null, limit: null }],
      },
      recent_errors: [
        { at: "1700000000", shown: "Brolvek couldn't read the file.", detail: "open <path>: denied", message: "Brolvek konnte die Datei nicht lesen." },
        { at: "1700000000", shown: "Old report.", detail: "ffmpeg failed" },
      ],
      env_overrides: [{ name: "BROLVEK_JOBS", value: "2" }, { name: "BROLVEK_ASSET_BASE_URL", value: null }],
      built_in_models: [{ name: "Whisper tiny.en", maker: "OpenAI", licence: "MIT", task: "speech" }, { name: "BlazeFace", maker: "MediaPipe", licence: "Apache-2.0", task: "faces" }],
    };
    const groups = detailGroups(details);
    expect(groups.map((g) => g.title)).toEqual(["Brolvek", "Computer", "Video", "Performance", "Recent errors", "Overrides"]);
    expect(groups[0]!.rows[0]!.value).toBe("1.2.3 (development build)");
    expect(groups[0]!.rows[2]).toEqual({ label: "Built-in models", value: "Whisper tiny.en (MIT), BlazeFace (Apache-2.0)" });
    // The message the user read, in their language, not the technical English detail.
    expect(groups[4]!.rows.map((r) => r.value)).toEqual(["Brolvek konnte die Datei nicht lesen.", "ffmpeg failed"]);
    const performance = groups[3]!.rows.map((r) => [r.label, r.value]);
    expect(performance[1]).toEqual(["Rendering", "CPU · 2 workers · Your encoder can handle at most 3 exports at once."]);
    expect(performance[2]).toEqual(["mystery", "npu · Automatic"]);
    expect(groups[5]!.rows.map((r) => r.value)).toEqual(["2", "set"]);

    const empty = detailGroups({ calibration: { measured_at: null, error: "interrupted", stages: [], fingerprint: "f" } });
    expect(empty[3]!.rows.map((r) => r.value)).toEqual(["Never", "interrupted", "f"]);
    expect(empty[2]!.rows[3]!.value).toBe("Not decided yet");
  });
});

describe("help page", () => {
  let bridge: MockBridge;
  let dispose: (() => void) | null = null;
  const TICKET = { id: "t1", kind: "bug", subject: "Export stops", status: "open", created_at: "2026-12-01T10:00:00Z", last_message_at: "2026-12-02T10:00:00Z", unread: true };
  const THREAD = {
    ticket: TICKET,
    messages: [
      { author_kind: "customer", author_label: "", body: "It stops at 50%", created_at: "2026-12-01T10:00:00Z", attachments: [], diagnostics: "{broken json" },
      {
        author_kind: "agent",
        author_label: '<img src=x onerror="alert(1)">',
        body: "<b>Try</b> again\nwith less",
        created_at: "2026-12-02T10:00:00Z",
        attachments: [{ url: "http://127.0.0.1:9/shot.png" }, { url: "javascript:alert(1)" }, { url: `${location.origin}/file?path=/etc/passwd` }],
        diagnostics: null,
      },
    ],
  };

  const settle = async () => {
    for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
  };
  const mount = (path: string) => {
    const history = createMemoryHistory();
    history.set({ value: path });
    dispose = render(
      () => (
        <MemoryRouter history={history}>
          <Route path="/help" component={HelpPage} />
        </MemoryRouter>
      ),
      document.body,
    );
    return history;
  };
  const button = (name: string) =>
    [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === name) as HTMLButtonElement | undefined;

  beforeEach(() => {
    localStorage.setItem("brolvek-tutorials", JSON.stringify({ help: true }));
    resetOnline();
    bridge = createMockBridge();
    bridge.handle("check_online", () => true);
    bridge.handle("list_support_tickets", () => [TICKET]);
    bridge.handle("support_diagnostics", () => ({ app_version: "1.0.0", calibration: { stages: [] } }));
    bridge.handle("support_unread_count", () => 0);
    setBridge(bridge);
  });
  afterEach(() => {
    dispose?.();
    dispose = null;
    document.body.innerHTML = "";
    localStorage.clear();
  });

  it.each([
    ["/help?tab=bug&subject=Problem%3A%20Export&details=Disk%20full", "Problem: Export", "“Disk full”", true],
    ["/help?tab=feature&subject=S&details=Disk%20full", "", "", false],
  ])("%s opens its form with the right pre-fill", async (path, subject, body, detailsBox) => {
    mount(path);
    await settle();
    const form = document.querySelector('[data-testid="help-form"]')!;
    expect((form.querySelector('input[name="subject"]') as HTMLInputElement).value).toBe(subject);
    expect((form.querySelector('textarea[name="body"]') as HTMLTextAreaElement).value).toContain(body);
    expect(form.querySelector('[data-tour="help-diagnostics"]') !== null).toBe(detailsBox);
  });

  it("sends a report with its screenshots and opens the new conversation", async () => {
    bridge.handle("plugin:dialog|open", () => ["/tmp/a.png", "/tmp/b.png", "/tmp/c.png", "/tmp/d.png", "/tmp/e.png"]);
    bridge.handle("create_support_ticket", () => ({ ...THREAD, ticket: { ...TICKET, unread: false } }));
    const history = mount("/help?tab=bug");
    await settle();
    const form = document.querySelector('[data-testid="help-form"]')!;
    const subject = form.querySelector('input[name="subject"]') as HTMLInputElement;
    subject.value = "x".repeat(121);
    subject.dispatchEvent(new InputEvent("input", { bubbles: true }));
    const body = form.querySelector('textarea[name="body"]') as HTMLTextAreaElement;
    body.value = "  It stops  ";
    body.dispatchEvent(new InputEvent("input", { bubbles: true }));
    const send = button("Send report")!;
    expect(form.querySelector('[data-testid="counter"]')!.className).toContain("text-error");
    expect(send.disabled).toBe(true);
    subject.value = " Export stops ";
    subject.dispatchEvent(new InputEvent("input", { bubbles: true }));
    button("Add screenshots")!.click();
    await settle();
    expect([...form.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["a.png", "b.png", "c.png"]);
    expect(button("Add another screenshot")!.disabled).toBe(true);
    send.click();
    await settle();
    expect(bridge.calls.find((c) => c.name === "create_support_ticket")!.args).toEqual({
      kind: "bug",
      subject: "Export stops",
      body: "It stops",
      includeDiagnostics: true,
      images: ["/tmp/a.png", "/tmp/b.png", "/tmp/c.png"],
    });
    expect(history.get()).toBe("/help?tab=threads&ticket=t1");
    expect(document.querySelector('[data-testid="conversation-subject"]')!.textContent).toBe("Export stops");
  });

  it("shows a conversation as text, marks it read, and keeps it through a failed quiet refresh", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      let reads = 0;
      bridge.handle("support_thread", () => {
        reads++;
        if (reads > 1) throw { message: "offline", support: false };
        return THREAD;
      });
      let marked = false;
      bridge.handle("mark_support_read", () => {
        marked = true;
        return null;
      });
      bridge.handle("support_unread_count", () => (marked ? 0 : 1));
      await refreshUnread();
      expect(unreadCount()).toBe(1);
      mount("/help?tab=threads&ticket=t1");
      await settle();
      expect(bridge.calls.filter((c) => c.name === "mark_support_read")).toEqual([{ name: "mark_support_read", args: { ticketId: "t1" } }]);
      expect(unreadCount()).toBe(0);
      const messages = [...document.querySelectorAll('[data-testid="message"]')];
      expect(messages).toHaveLength(2);
      expect(messages[0]!.textContent).toContain("You");
      expect(messages[0]!.textContent).toContain("Computer details");
      expect(messages[0]!.querySelector("pre")!.textContent).toBe("{broken json");
      const reply = messages[1]!;
      expect(reply.querySelector('[data-testid="message-body"]')!.textContent).toBe("<b>Try</b> again\nwith less");
      expect(reply.querySelector("b")).toBeNull();
      expect(reply.textContent).toContain('<img src=x onerror="alert(1)">');
      expect([...reply.querySelectorAll("img")].map((img) => img.getAttribute("src"))).toEqual(["http://127.0.0.1:9/shot.png"]);
      // The thumbnail opens through the system's opener only, even when that fails.
      const windowOpen = vi.spyOn(window, "open").mockImplementation(() => null);
      (reply.querySelector("img")!.closest("button") as HTMLButtonElement).click();
      await settle();
      expect(bridge.calls.filter((c) => c.name === "plugin:opener|open_url").map((c) => c.args)).toEqual([{ url: "http://127.0.0.1:9/shot.png" }]);
      expect(windowOpen).not.toHaveBeenCalled();
      windowOpen.mockRestore();

      vi.advanceTimersByTime(20_000);
      await settle();
      expect(reads).toBe(2);
      expect(document.querySelectorAll('[data-testid="message"]')).toHaveLength(2);
      expect(document.querySelector('[role="alert"]')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("offers no composer on a closed conversation and starts a new report instead", async () => {
    bridge.handle("support_thread", () => ({ ...THREAD, ticket: { ...TICKET, status: "closed", unread: false } }));
    const history = mount("/help?tab=threads&ticket=t1");
    await settle();
    expect(document.querySelector('[data-testid="composer"]')).toBeNull();
    button("Start a new conversation")!.click();
    await settle();
    expect(history.get()).toBe("/help?tab=bug");
    expect(document.querySelector('[data-testid="help-form"]')).not.toBeNull();
  });

  it("disables sending while offline and shows the notice, while conversations still load", async () => {
    bridge.handle("check_online", () => false);
    bridge.handle("support_thread", () => ({ ...THREAD, ticket: { ...TICKET, unread: false } }));
    mount("/help?tab=threads&ticket=t1");
    await checkOnline();
    await settle();
    expect(document.body.textContent).toContain("Support conversations need an internet connection.");
    const composer = document.querySelector('[data-testid="composer"]')!;
    expect((composer.querySelector("textarea") as HTMLTextAreaElement).disabled).toBe(true);
    expect((composer.querySelector("textarea") as HTMLTextAreaElement).placeholder).toBe("You're offline. Connect to the internet to reply.");
    expect(document.querySelectorAll('[data-testid="message"]')).toHaveLength(2);
  });

  it("shows a failed list without a support link and retries it", async () => {
    let fail = true;
    bridge.handle("list_support_tickets", () => {
      if (fail) throw { message: "The support service is not set up.", support: true };
      return [];
    });
    mount("/help");
    await settle();
    const list = document.querySelector('[data-testid="conversation-list"]')!;
    expect(list.textContent).toContain("The support service is not set up.");
    expect(list.querySelector("a")).toBeNull();
    fail = false;
    (list.querySelector("button") as HTMLButtonElement).click();
    await settle();
    expect(list.textContent).toContain("No conversations yet");
  });
});
