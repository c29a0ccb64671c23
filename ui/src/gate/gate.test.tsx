import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { SetupGate } from "./SetupGate";

let bridge: MockBridge;
beforeEach(() => {
  bridge = createMockBridge();
  setBridge(bridge);
});
afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};
const pages = () => document.querySelector('[data-testid="pages"]');
const button = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === name) as HTMLButtonElement | undefined;
const called = (name: string) => bridge.calls.filter((c) => c.name === name);

function mount(): void {
  render(() => <SetupGate><p data-testid="pages">pages</p></SetupGate>, document.body);
}

const MODELS = [
  { id: "qwen3.5-9b", provider: "local", label: "Qwen", blurb: "", is_default: true, est_cost_per_hour_usd: null },
  { id: "openai-terra", provider: "openai", label: "Terra", blurb: "", is_default: true, est_cost_per_hour_usd: 0.4 },
];

describe("setup gate", () => {
  it("goes from the spinner straight to the pages on a machine that is set up", async () => {
    bridge.handle("assets_status", () => ({ ready: true, total_bytes: 10, present_bytes: 10 }));
    bridge.handle("calibration_status", () => ({ needed: false }));
    bridge.handle("default_llm_model", () => ({ chosen: true, model: { provider: "local", model: "qwen3.5-9b" } }));
    mount();
    expect(document.querySelector('[data-testid="gate-boot"]')).not.toBeNull();
    await settle();
    expect(pages()).not.toBeNull();
  });

  it("lets the user in without downloading when the component check fails", async () => {
    bridge.handle("assets_status", () => {
      throw "command assets_status not found";
    });
    mount();
    await settle();
    expect(pages()).not.toBeNull();
    expect(called("download_assets")).toHaveLength(0);
  });

  it("continues a download that stopped part-way without a click, and offers a retry after a failure", async () => {
    bridge.handle("assets_status", () => ({ ready: false, total_bytes: 3_000_000, present_bytes: 1_000_000 }));
    bridge.handle("download_assets", () => null);
    mount();
    await settle();
    expect(called("download_assets")).toHaveLength(1);
    bridge.emit("assets://progress", { status: "failed", downloaded_bytes: 1, total_bytes: 3, fraction: 0.3, error: null });
    await settle();
    expect(document.body.textContent).toContain("The download failed.");
    expect(button("Try the download again")).toBeDefined();
    bridge.handle("calibration_status", () => ({ needed: false }));
    bridge.handle("default_llm_model", () => ({ chosen: true }));
    bridge.emit("assets://progress", { status: "completed", downloaded_bytes: 3, total_bytes: 3, fraction: 1, error: null });
    await settle();
    expect(pages()).not.toBeNull();
  });

  it("blocks the OpenAI choice until a key is stored, and after a failed save lets the user in without another", async () => {
    bridge.handle("assets_status", () => ({ ready: true, total_bytes: 0, present_bytes: 0 }));
    bridge.handle("calibration_status", () => ({ needed: false }));
    bridge.handle("default_llm_model", () => ({ chosen: false }));
    bridge.handle("list_llm_models", () => MODELS);
    let stored: string | null = null;
    bridge.handle("openai_key_status", () => ({ present: stored !== null, hint: stored?.slice(-4) ?? "" }));
    bridge.handle("set_openai_api_key", (args) => {
      stored = String(args.key);
      return { present: true, hint: stored.slice(-4) };
    });
    bridge.handle("set_default_llm_model", () => {
      throw { message: "Disk is read-only", support: false };
    });
    mount();
    await settle();
    expect(button("Continue")?.disabled).toBe(true);
    expect(document.body.textContent).toContain("Pick a model to continue.");
    // The shared picker: OpenAI first with its badge, then the built-in model's own blurb.
    const cards = [...document.querySelectorAll<HTMLButtonElement>('[role="radio"]')];
    expect(cards.map((c) => c.dataset.testid)).toEqual(["provider-openai", "provider-local"]);
    expect(cards[0]!.textContent).toContain("Recommended");
    expect(document.body.textContent!.split("Runs privately on this computer").length - 1).toBe(1);
    cards[0]!.click();
    await settle();
    expect(cards[0]!.getAttribute("aria-checked")).toBe("true");
    expect(document.body.textContent).toContain("Save your OpenAI API key to continue");
    expect(button("Continue")?.disabled).toBe(true);
    const key = document.querySelector<HTMLInputElement>('input[type="password"]')!;
    key.value = " sk-test-abcd ";
    key.dispatchEvent(new InputEvent("input", { bubbles: true }));
    key.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(called("set_openai_api_key").map((c) => c.args)).toEqual([{ key: "sk-test-abcd" }]);
    expect(document.body.textContent).toContain("Key saved (ends in abcd)");
    expect(button("Continue")?.disabled).toBe(false);
    button("Continue")!.click();
    await settle();
    expect(called("set_default_llm_model").map((c) => c.args)).toEqual([{ model: { provider: "openai", model: "openai-terra" } }]);
    expect(document.body.textContent).toContain("Disk is read-only");
    button("Continue anyway")!.click();
    await settle();
    expect(pages()).not.toBeNull();
    expect(called("set_default_llm_model")).toHaveLength(1);
  });

  it("with the built-in model picked, names the model file still missing and its folder", async () => {
    bridge.handle("assets_status", () => ({ ready: true, total_bytes: 0, present_bytes: 0 }));
    bridge.handle("calibration_status", () => ({ needed: false }));
    bridge.handle("default_llm_model", () => ({ chosen: false }));
    bridge.handle("list_llm_models", () => MODELS);
    bridge.handle("openai_key_status", () => ({ present: false, hint: "" }));
    let present = false;
    bridge.handle("local_model_status", () => ({ file: "Qwen3.5-9B-UD-Q4_K_XL.gguf", dir: "/data/assets/models", present }));
    mount();
    await settle();
    const note = () => document.querySelector('[data-testid="local-model-missing"]');
    expect(note()).toBeNull();
    document.querySelector<HTMLButtonElement>('[data-testid="provider-local"]')!.click();
    await settle();
    expect(note()?.textContent).toBe(
      "The built-in model needs its model file: put Qwen3.5-9B-UD-Q4_K_XL.gguf in /data/assets/models before your first run. Everything else it needs comes with Brolvek.",
    );
    // Picking OpenAI hides it; once the file is there it is not shown again.
    document.querySelector<HTMLButtonElement>('[data-testid="provider-openai"]')!.click();
    await settle();
    expect(note()).toBeNull();
    present = true;
    document.querySelector<HTMLButtonElement>('[data-testid="provider-local"]')!.click();
    await settle();
    expect(note()).toBeNull();
  });
});
