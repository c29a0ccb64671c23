import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRoot } from "solid-js";
import { render } from "solid-js/web";
import { MemoryRouter, Route } from "@solidjs/router";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { RESYNC_EVENT, setBridge } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { OutsideRouter } from "../components/support";
import { normaliseError, genericError } from "../lib/errors";
import { useRunningJob } from "./runningJob";
import { isCurrentItem, NAV_ITEMS, pageTitleKey, TUNE_PERFORMANCE } from "./navigation";
import { setThemePreference, startTheme, themeFor } from "./theme";

let bridge: MockBridge;
beforeEach(() => {
  bridge = createMockBridge();
  setBridge(bridge);
  localStorage.clear();
});
afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("error payloads", () => {
  it.each<[string, unknown, { message: string; support: boolean }]>([
    ["a backend payload", { message: "Disk full", support: true }, { message: "Disk full", support: true }],
    ["support only when exactly true", { message: "Nope", support: "yes" }, { message: "Nope", support: false }],
    ["a blank message", { message: "  ", support: true }, { message: "Fallback", support: false }],
    ["a plain exception", new Error("TypeError: x is undefined"), { message: "Fallback", support: false }],
    ["a framework string", "command foo not found", { message: "Fallback", support: false }],
  ])("%s", (_label, caught, expected) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(normaliseError(caught, { message: "Fallback", support: false })).toEqual(expected);
  });

  it("defaults to the generic supportable error", () => {
    expect(normaliseError(null)).toEqual({ message: "Something went wrong. Try again.", support: true });
  });
});

describe("error panel", () => {
  it("adds the support hint and a pre-filled help link inside the router", async () => {
    const retry = vi.fn();
    render(
      () => (
        <MemoryRouter>
          <Route
            path="*"
            component={() => (
              <ErrorPanel error={{ message: "Render <b>failed</b>", support: true }} context="Exporting a clip" onRetry={retry} />
            )}
          />
        </MemoryRouter>
      ),
      document.body,
    );
    await flush();
    const panel = document.querySelector('[role="alert"]')!;
    expect(panel.textContent).toContain("Render <b>failed</b> If this keeps happening, contact support.");
    expect(panel.querySelector("b")).toBeNull();
    const link = [...panel.querySelectorAll("a")].find((a) => a.textContent === "Contact support")!;
    const url = new URL(link.getAttribute("href")!, "http://x");
    expect(url.pathname).toBe("/help");
    expect(url.searchParams.get("tab")).toBe("bug");
    expect(url.searchParams.get("subject")).toBe("Problem: Exporting a clip");
    expect(url.searchParams.get("details")).toBe("Render <b>failed</b>");
    (panel.querySelector("button") as HTMLButtonElement).click();
    expect(retry).toHaveBeenCalledOnce();
  });

  it("offers an e-mail link outside the router and hides support for plain errors", () => {
    render(
      () => (
        <OutsideRouter.Provider value={true}>
          <ErrorPanel error={genericError()} />
          <ErrorPanel error={{ message: "Plain", support: false }} />
        </OutsideRouter.Provider>
      ),
      document.body,
    );
    const [first, second] = document.querySelectorAll('[role="alert"]');
    expect(first!.textContent).toContain("contact support (support@brolvek.app)");
    const mail = first!.querySelector("a")!.getAttribute("href")!;
    expect(mail.startsWith("mailto:support@brolvek.app?subject=Something%20went%20wrong&body=")).toBe(true);
    expect(decodeURIComponent(mail.split("body=")[1]!)).toContain("Something went wrong. Try again.");
    expect(second!.textContent).toBe("Plain");
    expect(second!.querySelector("a")).toBeNull();
  });
});

describe("navigation", () => {
  it.each([
    ["/videos/abc", "shell.nav.videos"],
    ["/transcripts/7", "shell.nav.transcripts"],
    ["/get-clips", "shell.nav.getClips"],
    ["/settings", "shell.nav.settings"],
    ["/library/x", "shell.nav.videos"],
    ["/editor", "shell.nav.videos"],
  ])("%s is titled %s", (path, key) => {
    expect(pageTitleKey(path)).toBe(key);
  });

  it("highlights settings or tune performance by the tab", () => {
    const settings = NAV_ITEMS.find((i) => i.href === "/settings")!;
    expect(isCurrentItem(settings, "/settings", "?tab=general")).toBe(true);
    expect(isCurrentItem(settings, "/settings", "?tab=performance")).toBe(false);
    expect(isCurrentItem(TUNE_PERFORMANCE, "/settings", "?tab=performance")).toBe(true);
    expect(isCurrentItem(NAV_ITEMS[0]!, "/videos/12", "")).toBe(true);
    expect(isCurrentItem(NAV_ITEMS[0]!, "/videos-old", "")).toBe(false);
  });
});

describe("theme", () => {
  it("stores light and dark, and system stores nothing and follows the system", () => {
    let dark = false;
    const listeners: Array<() => void> = [];
    vi.stubGlobal("matchMedia", () => ({
      get matches() {
        return dark;
      },
      addEventListener: (_: string, l: () => void) => listeners.push(l),
    }));
    startTheme();
    setThemePreference("dark");
    expect(localStorage.getItem("brolvek-theme")).toBe("brolvek-dark");
    expect(document.documentElement.dataset.theme).toBe("brolvek-dark");
    setThemePreference("system");
    expect(localStorage.getItem("brolvek-theme")).toBeNull();
    expect(document.documentElement.dataset.theme).toBe("brolvek-light");
    dark = true;
    listeners.forEach((l) => l());
    expect(document.documentElement.dataset.theme).toBe("brolvek-dark");
    setThemePreference("light");
    listeners.forEach((l) => l());
    expect(document.documentElement.dataset.theme).toBe("brolvek-light");
    expect(themeFor("system", true)).toBe("brolvek-dark");
    vi.unstubAllGlobals();
  });
});

describe("running-job watcher", () => {
  it("follows progress events and polls only while a job is held", async () => {
    vi.useFakeTimers();
    let running: { id: string; status: string } | null = null;
    let asks = 0;
    bridge.handle("get_running_job", () => {
      asks++;
      return running;
    });
    const watcher = createRoot((dispose) => ({ ...useRunningJob(), dispose }));
    await vi.advanceTimersByTimeAsync(0);
    expect(watcher.job()).toBeNull();
    expect(asks).toBe(1);
    await vi.advanceTimersByTimeAsync(8000);
    expect(asks).toBe(1);

    running = { id: "j1", status: "running" };
    bridge.emit("pipeline://progress", { job_id: "j1", status: "running", stage: "peaks" });
    await vi.advanceTimersByTimeAsync(0);
    expect(watcher.job()?.id).toBe("j1");
    bridge.emit("pipeline://progress", { job_id: "j1", status: "running", stage: "transcribe" });
    await vi.advanceTimersByTimeAsync(0);
    expect(asks).toBe(2);
    await vi.advanceTimersByTimeAsync(4000);
    expect(asks).toBe(3);

    bridge.emit("pipeline://progress", { job_id: "other", status: "completed" });
    expect(watcher.job()?.id).toBe("j1");
    bridge.emit("pipeline://progress", { job_id: "j1", status: "completed" });
    expect(watcher.job()).toBeNull();

    watcher.dispose();
    expect(bridge.listenerCount("pipeline://progress")).toBe(0);
  });

  it("does not take back a job whose final event came before the refresh's answer", async () => {
    const answers: Array<(job: unknown) => void> = [];
    bridge.handle("get_running_job", () => new Promise((answer) => answers.push(answer)));
    const watcher = createRoot((dispose) => ({ ...useRunningJob(), dispose }));
    await flush();
    answers.shift()!(null);
    await flush();

    bridge.emit("pipeline://progress", { job_id: "j1", status: "running", stage: "source_prep" });
    bridge.emit("pipeline://progress", { job_id: "j1", status: "failed", stage: "source_prep" });
    answers.shift()!({ id: "j1", status: "running" });
    await flush();
    expect(watcher.job()).toBeNull();

    // The same job running again (a resumed run) is followed once more.
    bridge.emit("pipeline://progress", { job_id: "j1", status: "running", stage: "peaks" });
    answers.shift()!({ id: "j1", status: "running" });
    await flush();
    expect(watcher.job()?.id).toBe("j1");
    watcher.dispose();
  });

  it("asks again when the event stream says it missed events", async () => {
    let running: unknown = { id: "j1", status: "running" };
    bridge.handle("get_running_job", () => running);
    const watcher = createRoot((dispose) => ({ ...useRunningJob(), dispose }));
    await flush();
    expect(watcher.job()?.id).toBe("j1");
    // The job's final event was among the missed ones.
    running = null;
    bridge.emit(RESYNC_EVENT, null);
    await flush();
    expect(watcher.job()).toBeNull();
    // A job that ended earlier is taken up again when the backend says it runs.
    bridge.emit("pipeline://progress", { job_id: "j2", status: "failed", stage: "peaks" });
    running = { id: "j2", status: "running" };
    bridge.emit(RESYNC_EVENT, null);
    await flush();
    expect(watcher.job()?.id).toBe("j2");
    watcher.dispose();
    expect(bridge.listenerCount(RESYNC_EVENT)).toBe(0);
  });

  it("treats a failing refresh as no running job", async () => {
    bridge.handle("get_running_job", () => {
      throw { message: "db locked", support: true };
    });
    const watcher = createRoot((dispose) => ({ ...useRunningJob(), dispose }));
    await flush();
    expect(watcher.job()).toBeNull();
    watcher.dispose();
  });
});

describe("external links", () => {
  it.each([
    ["https://brolvek.app/download/", true],
    ["HTTP://example.com", true],
    ["mailto:support@brolvek.app?subject=x", true],
    ["tel:+4912345", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["//evil.example", false],
    ["/help", false],
  ])("%s openable: %s", async (href, expected) => {
    const { isOpenableLink, openExternal } = await import("../components/ExternalLink");
    expect(isOpenableLink(href)).toBe(expected);
    const opened: unknown[] = [];
    bridge.handle("plugin:opener|open_url", (args) => opened.push(args));
    const windowOpen = vi.spyOn(window, "open").mockImplementation(() => null);
    openExternal(href);
    await flush();
    expect(opened).toEqual(expected ? [{ url: href }] : []);
    expect(windowOpen).not.toHaveBeenCalled();
  });

  it("opens a new window without a referrer when the opener fails", async () => {
    const { openExternal } = await import("../components/ExternalLink");
    bridge.handle("plugin:opener|open_url", () => {
      throw "Command plugin:opener|open_url not allowed by ACL";
    });
    const windowOpen = vi.spyOn(window, "open").mockImplementation(() => null);
    openExternal("https://brolvek.app/");
    await flush();
    expect(bridge.calls).toEqual([{ name: "plugin:opener|open_url", args: { url: "https://brolvek.app/" } }]);
    expect(windowOpen).toHaveBeenCalledWith("https://brolvek.app/", "_blank", "noopener,noreferrer");
  });
});
