import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import type { JSX } from "solid-js";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { OutsideRouter } from "../components/support";
import { AboutSection, KeysSection, measuredText, PerformanceSection, StorageSection } from "./sections";
import { sectionFromQuery } from "./SettingsPage";
import { giveDialogsModal } from "../test/dialogs";

let bridge: MockBridge;
let dispose: (() => void) | null = null;
beforeEach(() => {
  bridge = createMockBridge();
  setBridge(bridge);
  giveDialogsModal();
});
afterEach(() => {
  dispose?.();
  dispose = null;
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

const settle = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
};
const button = (name: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === name) as HTMLButtonElement | undefined;
const called = (name: string) => bridge.calls.filter((c) => c.name === name);
const text = () => document.body.textContent ?? "";
const mount = async (view: () => JSX.Element) => {
  const root = document.createElement("div");
  document.body.append(root);
  // Outside a router, as the support link of a failure then is a plain link.
  dispose = render(() => <OutsideRouter.Provider value={true}>{view()}</OutsideRouter.Provider>, root);
  await settle();
};

const MODELS = [
  { id: "qwen3.5-9b", provider: "local", label: "Qwen", blurb: "local", is_default: true, est_cost_per_hour_usd: null },
  { id: "openai-sol", provider: "openai", label: "Sol", blurb: "", is_default: false, est_cost_per_hour_usd: 0.4 },
  { id: "openai-terra", provider: "openai", label: "Terra", blurb: "", is_default: false, est_cost_per_hour_usd: 0.1 },
];

describe("settings sections", () => {
  it("shows General for an unknown or empty section", () => {
    expect(["keys", "about", "", "nope", undefined].map(sectionFromQuery)).toEqual(["keys", "about", "general", "general", "general"]);
  });

  it("puts the previous default model back when saving the choice fails, and warns about a missing key", async () => {
    bridge.handle("list_llm_models", () => MODELS);
    bridge.handle("default_llm_model", () => ({ chosen: true, model: { provider: "local", model: "qwen3.5-9b" } }));
    bridge.handle("openai_key_status", () => ({ present: false, hint: "" }));
    bridge.handle("set_default_llm_model", () => {
      throw new Error("socket closed");
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount(() => <KeysSection />);
    const openai = document.querySelector<HTMLButtonElement>('[data-testid="provider-openai"]')!;
    openai.click();
    await settle();
    // Without an "is_default" OpenAI model, the first one of the list is chosen.
    expect(called("set_default_llm_model").map((c) => c.args)).toEqual([{ model: { provider: "openai", model: "openai-sol" } }]);
    expect(text()).toContain("Brolvek couldn't save your default model. Try again.");
    expect(document.querySelector('[data-testid="provider-local"]')!.getAttribute("aria-checked")).toBe("true");
    expect(document.querySelector('[data-testid="needs-key"]')).toBeNull();

    bridge.handle("set_default_llm_model", (args) => ({ chosen: true, model: args.model }));
    openai.click();
    await settle();
    expect(openai.getAttribute("aria-checked")).toBe("true");
    expect(document.querySelector('[data-testid="needs-key"]')?.textContent).toContain("OpenAI models need your API key");
  });

  it("offers a retry that asks for both the models and the default again", async () => {
    let fail = true;
    bridge.handle("list_llm_models", () => {
      if (fail) throw { message: "database is locked", support: true };
      return MODELS.slice(0, 1);
    });
    bridge.handle("default_llm_model", () => ({ chosen: true, model: { provider: "local", model: "qwen3.5-9b" } }));
    bridge.handle("openai_key_status", () => ({ present: false, hint: "" }));
    await mount(() => <KeysSection />);
    expect(text()).toContain("database is locked");
    fail = false;
    // The key field's help dialog asks for the list too.
    const asked = called("list_llm_models").length;
    button("Try again")!.click();
    await settle();
    expect(called("list_llm_models")).toHaveLength(asked + 1);
    expect(called("default_llm_model")).toHaveLength(2);
    // No OpenAI model listed: only the built-in card.
    expect([...document.querySelectorAll('[role="radio"]')].map((r) => (r as HTMLElement).dataset.testid)).toEqual(["provider-local"]);
  });

  it("never shows, reads back or logs the key: entry mode empties, a failure keeps it out of the console", async () => {
    const secret = "sk-proj-SECRETKEY1234";
    let stored = false;
    bridge.handle("list_llm_models", () => MODELS);
    bridge.handle("default_llm_model", () => ({ chosen: true, model: { provider: "openai", model: "openai-sol" } }));
    bridge.handle("openai_key_status", () => ({ present: stored, hint: stored ? "1234" : "" }));
    let failSave = true;
    bridge.handle("set_openai_api_key", () => {
      if (failSave) throw new Error("connection reset");
      stored = true;
      return null;
    });
    const logged: unknown[] = [];
    for (const level of ["error", "warn", "log", "info", "debug"] as const) vi.spyOn(console, level).mockImplementation((...args) => logged.push(...args));
    await mount(() => <KeysSection />);
    // No key stored: entry mode without a cancel button.
    expect(button("Cancel")).toBeUndefined();
    const field = document.querySelector<HTMLInputElement>('input[type="password"]')!;
    field.value = secret;
    field.dispatchEvent(new InputEvent("input", { bubbles: true }));
    button("Save")!.click();
    await settle();
    expect(text()).toContain("Brolvek couldn't update your API key. Try again.");
    failSave = false;
    button("Save")!.click();
    await settle();
    expect(text()).toContain("Key saved (ends in 1234)");
    expect(document.querySelector('input[type="password"]')).toBeNull();
    expect(document.querySelector('[data-testid="needs-key"]')).toBeNull();
    // Replacing shows an empty field, never the stored key.
    button("Replace")!.click();
    await settle();
    expect(document.querySelector<HTMLInputElement>('input[type="password"]')!.value).toBe("");
    expect(document.body.innerHTML).not.toContain(secret);
    expect(logged.map((entry) => String(entry instanceof Error ? `${entry.message} ${entry.stack}` : JSON.stringify(entry))).join(" ")).not.toContain(secret);
  });

  it.each([
    [29, /^Measured 29 days ago\.$/],
    [30, /^Measured on [A-Z][a-z]{2} \d{1,2}, \d{4}\.$/],
    [0, /^Measured today\.$/],
  ])("reads a measurement %i days old", (days, expected) => {
    const now = Date.UTC(2026, 5, 30, 12);
    expect(measuredText(String(now / 1000 - days * 86400 - 60), now)).toMatch(expected);
  });

  it("reads a missing measurement as the test's duration", () => {
    expect(measuredText(null)).toBe("Measuring takes about a minute.");
    expect(measuredText("0")).toBe("Measuring takes about a minute.");
  });

  it("shows nothing measured, measures in a dialog, and shows a failed run's own text", async () => {
    bridge.handle("calibration_status", () => ({ needed: true, measured_at: null, stages: [], error: null }));
    bridge.handle("run_calibration", () => null);
    await mount(() => <PerformanceSection />);
    expect(text()).toContain("Nothing measured yet.");
    const measure = button("Measure now")!;
    expect(measure.classList.contains("btn-primary")).toBe(true);
    measure.click();
    await settle();
    button("Start the test")!.click();
    await settle();
    expect(called("run_calibration").map((c) => c.args)).toEqual([{ force: true }]);
    // Busy: the dialog cannot be dismissed.
    expect(document.querySelector("dialog .modal-backdrop")).toBeNull();
    bridge.handle("calibration_status", () => ({ needed: false, measured_at: "1700000000", stages: [{ stage: "render", backend: "libx264", workers: 2, limit: null }], error: null }));
    bridge.emit("calibrate://progress", { status: "failed", phase: "failed", fraction: 0.4, error: null });
    await settle();
    expect(text()).toContain("The performance test couldn't finish. Try again.");
    button("Close")!.click();
    await settle();
    expect(document.querySelector('[data-testid="calibration-panel"]')).toBeNull();
    expect(called("calibration_status").length).toBeGreaterThanOrEqual(3);
    expect(text()).toContain("libx264 · 2x");
    expect(button("Measure again")).toBeDefined();
  });

  it("shows the new results when the finished test's dialog is closed beside its button", async () => {
    const measured = (workers: number) => ({ needed: false, measured_at: "1700000000", stages: [{ stage: "render", backend: "libx264", workers, limit: null }], error: null });
    bridge.handle("calibration_status", () => measured(4));
    bridge.handle("run_calibration", () => null);
    await mount(() => <PerformanceSection />);
    expect(text()).toContain("libx264 · 4x");
    button("Measure again")!.click();
    await settle();
    button("Start the test")!.click();
    await settle();
    bridge.handle("calibration_status", () => measured(2));
    bridge.emit("calibrate://progress", { status: "completed", phase: "done", fraction: 1, error: null });
    await settle();
    // Escape or a click on the backdrop: the browser closes the dialog itself.
    document.querySelector("dialog")!.close();
    await settle();
    expect(document.querySelector('[data-testid="calibration-panel"]')).toBeNull();
    expect(document.querySelector('[data-testid="settings-performance"]')?.textContent).toContain("libx264 · 2x");
  });

  it("shows a stored measurement failure as a warning before the fallback", async () => {
    bridge.handle("calibration_status", () => ({ needed: true, measured_at: null, stages: [], error: { message: "ffmpeg crashed", support: true } }));
    await mount(() => <PerformanceSection />);
    expect(document.querySelector(".alert-warning")?.textContent).toContain("ffmpeg crashed");
    expect(text()).toContain("Until then, Brolvek uses safe default settings.");
  });

  it("lists disk use in its order, retries a failed measurement and clears the cache", async () => {
    let fail = true;
    const usage = { root: "/data/brolvek", total_bytes: 7_000_000, clips_bytes: 1e6, proxies_bytes: 2e6, artifacts_bytes: 3e5, assets_bytes: 4e5, library_bytes: 5e5, database_bytes: 6e5, other_bytes: 7e5 };
    bridge.handle("storage_usage", () => {
      if (fail) throw new Error("walk failed");
      return usage;
    });
    bridge.handle("clear_cache", () => {
      usage.other_bytes = 0;
      return { freed_bytes: 716_800, cleared: ["filmstrips"] };
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount(() => <StorageSection />);
    expect(text()).toContain("Brolvek couldn't measure its storage. Try again.");
    fail = false;
    button("Try again")!.click();
    await settle();
    const labels = [...document.querySelectorAll('[data-testid="storage-rows"] li span.font-medium')].map((e) => e.textContent);
    expect(labels).toEqual(["Rendered clips", "Video previews", "Analyses", "Models and tools", "Library", "Database", "Other"]);
    expect(document.querySelector("code")?.textContent).toBe("/data/brolvek");
    button("Clear the cache")!.click();
    await settle();
    expect(document.querySelector('[data-testid="cache-cleared"]')?.textContent).toBe("Freed 700.0 kB.");
    expect(called("storage_usage")).toHaveLength(3);
  });

  it("shows a component download that failed after starting, and starts it again", async () => {
    bridge.handle("about_info", () => ({ version: "1.2.3", platform: "linux-x86_64", debug_build: true }));
    bridge.handle("assets_status", () => ({ ready: false, total_count: 5, pending_count: 2, total_bytes: 10, present_bytes: 5 }));
    bridge.handle("download_assets", () => null);
    await mount(() => <AboutSection />);
    expect(document.querySelector('[data-testid="about-version"]')?.textContent).toContain("1.2.3");
    expect(text()).toContain("Development build");
    expect(text()).toContain("2 of 5 files are missing.");
    button("Download")!.click();
    await settle();
    bridge.emit("assets://progress", { status: "failed", error: null });
    await settle();
    expect(text()).toContain("The download failed.");
    button("Try again")!.click();
    await settle();
    expect(called("download_assets")).toHaveLength(2);
  });
});
