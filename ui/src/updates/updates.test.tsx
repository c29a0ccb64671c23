import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { OutsideRouter } from "../components/support";
import {
  checkError,
  checkForUpdate,
  checkState,
  CHECK_INTERVAL_MS,
  downloadPageUrl,
  installError,
  installing,
  installUpdate,
  offer,
  progress,
  progressFraction,
  progressText,
  resetUpdatesForTests,
  startUpdates,
} from "./store";
import { UpdateNotice, UpdateRow } from "./UpdateNotice";

const OFFER = { version: "2.1.0", current_version: "2.0.0", notes: "Faster renders.\n<b>bold</b>", pub_date: "2026-12-01T10:00:00Z", critical: false };

let bridge: MockBridge;
let dispose: (() => void) | null = null;
const calls = (name: string) => bridge.calls.filter((c) => c.name === name);
const notes = () => calls("note_update").map((c) => c.args.note);

beforeEach(() => {
  // The test document has no modal dialogs of its own.
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.open = true;
  };
  HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
    this.open = false;
  };
  resetUpdatesForTests();
  bridge = createMockBridge();
  bridge.handle("note_update", () => null);
  bridge.handle("get_running_job", () => null);
  setBridge(bridge);
});
afterEach(() => {
  dispose?.();
  dispose = null;
  resetUpdatesForTests();
  document.body.innerHTML = "";
  vi.useRealTimers();
});

describe("update checks", () => {
  it("checks at start and every six hours, once however often it is started, and never twice at a time", async () => {
    vi.useFakeTimers();
    let release: (value: unknown) => void = () => {};
    bridge.handle("check_for_update", () => new Promise((resolve) => (release = resolve)));
    startUpdates();
    startUpdates();
    expect(checkState()).toBe("checking");
    const again = checkForUpdate();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls("check_for_update")).toHaveLength(1);
    release(null);
    await again;
    expect(checkState()).toBe("current");

    bridge.handle("check_for_update", () => OFFER);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS - 1);
    expect(calls("check_for_update")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls("check_for_update")).toHaveLength(2);
    expect(checkState()).toBe("available");
    expect(offer()).toEqual({ version: "2.1.0", notes: OFFER.notes, pub_date: OFFER.pub_date });
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(calls("check_for_update")).toHaveLength(3);
  });

  it.each([
    ["a backend failure keeps its own text", { message: "The update service answered 500.", support: true }, "The update service answered 500."],
    ["an unknown failure", new Error("boom"), "Brolvek couldn't check for updates. Try again."],
  ])("keeps an earlier offer when a check fails: %s", async (_name, failure, message) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.handle("check_for_update", () => OFFER);
    await checkForUpdate();
    bridge.handle("check_for_update", () => {
      throw failure;
    });
    await checkForUpdate();
    expect(checkState()).toBe("failed");
    expect(checkError()?.message).toBe(message);
    expect(offer()?.version).toBe("2.1.0");
  });

  it("keeps an earlier offer, quietly, when the service cannot be reached", async () => {
    bridge.handle("check_for_update", () => OFFER);
    await checkForUpdate();
    bridge.handle("check_for_update", () => ({ unreachable: true }));
    await checkForUpdate();
    expect(checkState()).toBe("unreachable");
    expect(checkError()).toBeNull();
    expect(offer()?.version).toBe("2.1.0");
  });

  it.each([["a number", 3], ["a list", [OFFER]], ["an offer without a version", { notes: "x" }], ["a blank version", { version: " " }]])(
    "offers nothing for a reply that is %s",
    async (_name, reply) => {
      bridge.handle("check_for_update", () => reply);
      await checkForUpdate();
      expect(checkState()).toBe("failed");
      expect(offer()).toBeNull();
    },
  );
});

describe("update install", () => {
  it("asks nothing of the backend without an offer", async () => {
    bridge.handle("install_update", () => null);
    await installUpdate();
    expect(calls("install_update")).toHaveLength(0);
    expect(notes()).toEqual(["install clicked for nothing"]);
    expect(installing()).toBe(false);
  });

  it("installs the offer, follows its progress and skips checks meanwhile; a failed install leaves the offer", async () => {
    bridge.handle("check_for_update", () => OFFER);
    bridge.handle("install_update", () => null);
    startUpdates();
    await vi.waitFor(() => expect(offer()).not.toBeNull());
    await installUpdate();
    await installUpdate();
    expect(calls("install_update")).toHaveLength(1);
    expect(notes()).toEqual(["install clicked for 2.1.0", "install state set; invoking", "install started"]);
    expect(installing()).toBe(true);

    await checkForUpdate();
    expect(calls("check_for_update")).toHaveLength(1);

    bridge.emit("update://progress", { status: "downloading", downloaded_bytes: 50, total_bytes: 200, error: null });
    expect(progress()?.downloaded_bytes).toBe(50);
    bridge.emit("update://progress", { status: "failed", downloaded_bytes: 0, total_bytes: null, error: null });
    expect(installing()).toBe(false);
    expect(progress()).toBeNull();
    expect(installError()).toEqual({ message: "Brolvek couldn't install the update. Try again.", support: true });
    expect(offer()?.version).toBe("2.1.0");

    bridge.emit("update://progress", { status: "failed", error: { message: "The package's signature is not valid.", support: true } });
    expect(installError()?.message).toBe("The package's signature is not valid.");
    // As the backend sends it: the translated message alone.
    bridge.emit("update://progress", { status: "failed", downloaded_bytes: 0, total_bytes: null, error: "The update couldn't be downloaded." });
    expect(installError()).toEqual({ message: "The update couldn't be downloaded.", support: true });
  });

  it("shows a refusal and notes it", async () => {
    bridge.handle("check_for_update", () => OFFER);
    bridge.handle("install_update", () => {
      throw { message: "Something else is running.", support: false };
    });
    await checkForUpdate();
    await installUpdate();
    expect(installing()).toBe(false);
    expect(installError()).toEqual({ message: "Something else is running.", support: false });
    expect(notes().at(-1)).toBe("install refused: Something else is running.");
  });
});

describe("progress texts", () => {
  it.each([
    [{ status: "installing", downloaded_bytes: 10, total_bytes: 10 }, "Installing the update. Brolvek will close and open again by itself.", 1],
    [{ status: "downloading", downloaded_bytes: 50, total_bytes: 200 }, "Downloading the update… 25%", 0.25],
    [{ status: "downloading", downloaded_bytes: 300, total_bytes: 200 }, "Downloading the update… 150%", 1],
    [{ status: "downloading", downloaded_bytes: 2048, total_bytes: null }, "Downloading the update… 2.0 kB", null],
    [{ status: "downloading", total_bytes: 0 }, "Downloading the update… 0 B", null],
  ])("%j", (value, text, fraction) => {
    expect(progressText(value).replace(/\u00a0/g, " ")).toBe(text);
    expect(progressFraction(value)).toBe(fraction);
  });

  it("links the download page in the interface language", () => {
    expect(downloadPageUrl("en")).toBe("https://brolvek.app/download/");
    expect(downloadPageUrl("de")).toBe("https://brolvek.app/de/download/");
  });
});

describe("update notice and row", () => {
  const settle = async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  };
  const mount = () =>
    (dispose = render(
      () => (
        <OutsideRouter.Provider value={true}>
          <UpdateNotice />
          <UpdateRow debugBuild={false} />
        </OutsideRouter.Provider>
      ),
      document.body,
    ));
  const notice = () => document.querySelector('[data-testid="update-notice"]');
  const row = () => document.querySelector('[data-testid="update-row"]')!;
  const button = (root: Element, name: string) =>
    [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === name || b.getAttribute("aria-label") === name) as HTMLButtonElement;

  it("shows the release notes as text, and the empty text for blank notes", async () => {
    bridge.handle("check_for_update", () => OFFER);
    mount();
    await checkForUpdate();
    button(notice()!, "What's new").click();
    const dialog = document.querySelector('[data-testid="release-notes"]')!;
    expect(dialog.querySelector("b")).toBeNull();
    expect(dialog.querySelector('[data-testid="release-notes-text"]')!.textContent).toBe(OFFER.notes);

    bridge.handle("check_for_update", () => ({ ...OFFER, version: "2.2.0", notes: "  \n ", pub_date: null }));
    await checkForUpdate();
    button(notice()!, "What's new").click();
    expect(document.querySelector('[data-testid="release-notes"]')!.textContent).toContain("No release notes for this version.");
  });

  it("comes back while installing from the row after a dismissal; a failed install shows in the row only while dismissed", async () => {
    bridge.handle("check_for_update", () => OFFER);
    bridge.handle("install_update", () => null);
    mount();
    startUpdates();
    await settle();
    button(notice()!, "Dismiss").click();
    expect(notice()).toBeNull();

    button(row(), "Install and restart").click();
    await settle();
    expect(notice()).not.toBeNull();
    expect(button(notice()!, "Dismiss")).toBeUndefined();
    expect(button(notice()!, "Install and restart").disabled).toBe(true);

    bridge.emit("update://progress", { status: "failed", error: { message: "The download failed.", support: true } });
    await settle();
    expect(notice()).toBeNull();
    expect(row().querySelector('[role="alert"]')?.textContent).toContain("The download failed.");
  });

  it("shows only the development-build text in a development build", async () => {
    bridge.handle("check_for_update", () => OFFER);
    bridge.handle("about_info", () => ({ version: "0.1.0", platform: "linux-x86_64", debug_build: true }));
    dispose = render(() => <UpdateRow />, document.body);
    await checkForUpdate();
    await settle();
    expect(row().textContent).toBe("Updates are turned off in development builds.");
  });

  it("keeps install disabled while a job runs", async () => {
    bridge.handle("check_for_update", () => OFFER);
    bridge.handle("get_running_job", () => ({ id: "job-1", status: "running" }));
    mount();
    await checkForUpdate();
    await settle();
    expect(notice()!.textContent).toContain("You can install it once the running job finishes.");
    expect(button(notice()!, "Install and restart").disabled).toBe(true);
    expect(button(row(), "Install and restart").disabled).toBe(true);
  });
});
