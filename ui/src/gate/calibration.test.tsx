import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import {
  CalibrationPanel,
  calibrationBackendName,
  calibrationLimitText,
  calibrationPhaseText,
  calibrationStageIcon,
  calibrationStageName,
  calibrationValue,
} from "./CalibrationPanel";
import { SetupGate } from "./SetupGate";
import { OutsideRouter } from "../components/support";

let bridge: MockBridge;
beforeEach(() => {
  bridge = createMockBridge();
  setBridge(bridge);
});
afterEach(() => {
  document.body.innerHTML = "";
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};
const button = (name: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === name) as HTMLButtonElement | undefined;
const text = () => document.body.textContent ?? "";
const called = (name: string) => bridge.calls.filter((c) => c.name === name);

const STATUS = {
  needed: false,
  measured_at: "1700000000",
  stages: [
    { stage: "faces", backend: "cpu", workers: null, limit: null },
    { stage: "render", backend: "libx264", workers: 3, limit: { kind: "encoder", max: 3 } },
    { stage: "detect", backend: "llm", workers: 1, limit: { kind: "memory", max: 1 } },
  ],
  error: null,
};

describe("calibration names", () => {
  it.each([
    ["stage", () => calibrationStageName("faces"), "Face detection"],
    ["stage", () => calibrationStageName("asd"), "Active speaker"],
    ["unknown stage", () => calibrationStageName("upscale"), "upscale"],
    ["back end", () => calibrationBackendName("gpu"), "GPU"],
    ["back end", () => calibrationBackendName("llm"), "AI model"],
    ["encoder", () => calibrationBackendName("h264_nvenc"), "h264_nvenc"],
    ["phase", () => calibrationPhaseText("testing_export"), "Testing video export…"],
    ["failed phase", () => calibrationPhaseText("failed"), "The measurement failed"],
    ["unknown phase", () => calibrationPhaseText("warming_up"), null],
    ["no phase", () => calibrationPhaseText(undefined), null],
    ["encoder limit", () => calibrationLimitText({ kind: "encoder", max: 2 }), "Your encoder can handle at most 2 exports at once."],
    ["one export", () => calibrationLimitText({ kind: "encoder", max: 1 }), "Your encoder can handle at most 1 export at once."],
    ["memory limit", () => calibrationLimitText({ kind: "memory", max: 3 }), "Your computer's memory allows at most 3 tasks at once."],
    ["other limit", () => calibrationLimitText({ kind: "vram", max: 4 }), "Your computer's memory allows at most 4 tasks at once."],
    ["value", () => calibrationValue({ stage: "render", backend: "libx264", workers: 3, limit: null }), "libx264 · 3x"],
    ["value without workers", () => calibrationValue({ stage: "faces", backend: "cpu", workers: null, limit: null }), "CPU"],
    ["asd icon", () => calibrationStageIcon("asd"), "mic"],
    ["unknown icon", () => calibrationStageIcon("upscale"), "circle"],
  ])("%s", (_what, actual, expected) => {
    expect(actual()).toBe(expected);
  });
});

describe("calibration panel", () => {
  function mount(props: { force?: boolean; finishLabel?: string } = {}) {
    const seen = { finished: 0, busy: [] as boolean[] };
    render(
      () => (
        <OutsideRouter.Provider value={true}>
          <CalibrationPanel
            {...props}
            onFinished={() => (seen.finished += 1)}
            onBusyChange={(busy) => seen.busy.push(busy)}
          />
        </OutsideRouter.Provider>
      ),
      document.body,
    );
    return seen;
  }

  it("runs the test, follows its phases and shows each stage's result", async () => {
    bridge.handle("run_calibration", () => null);
    bridge.handle("calibration_status", () => STATUS);
    const seen = mount({ finishLabel: "common.close" });
    expect(text()).toContain("Tune Brolvek for this computer");
    expect(text()).toContain("Plug it in");
    button("Start the test")!.click();
    await settle();
    expect(called("run_calibration").map((c) => c.args)).toEqual([{ force: false }]);
    expect(text()).toContain("Starting…");
    bridge.emit("calibrate://progress", { status: "running", phase: "testing_export", fraction: 0.274, error: null });
    await settle();
    expect(text()).toContain("Testing video export…");
    expect(text()).toContain("27%");
    expect(document.querySelector("progress")?.getAttribute("value")).toBe("27");
    bridge.emit("calibrate://progress", { status: "running", phase: "next_thing", fraction: 0.5, error: null });
    await settle();
    expect(text()).toContain("Starting…");
    bridge.emit("calibrate://progress", { status: "completed", phase: "done", fraction: 1, error: null });
    await settle();
    expect(text()).toContain("Done! Brolvek now uses the fastest settings");
    expect(text()).toContain("Face detection");
    expect(text()).toContain("libx264 · 3x");
    expect(text()).toContain("Your encoder can handle at most 3 exports at once.");
    expect(text()).toContain("Your computer's memory allows at most 1 task at once.");
    expect(button("Try again")).toBeUndefined();
    expect(seen.busy).toEqual([true, false]);
    button("Close")!.click();
    expect(seen.finished).toBe(1);
  });

  it("follows a run that was already under way when it opened, without starting another", async () => {
    bridge.handle("calibration_status", () => STATUS);
    const seen = mount();
    expect(text()).toContain("Start the test");
    bridge.emit("calibrate://progress", { status: "running", phase: "testing_export", fraction: 0.4, error: null });
    await settle();
    expect(text()).toContain("Testing video export…");
    expect(text()).toContain("40%");
    expect(button("Start the test")).toBeUndefined();
    bridge.emit("calibrate://progress", { status: "completed", phase: "done", fraction: 1, error: null });
    await settle();
    expect(text()).toContain("Done! Brolvek now uses the fastest settings");
    expect(seen.busy).toEqual([true, false]);
    expect(called("run_calibration")).toEqual([]);
  });

  it("shows a failure with its fallback text, and tries again with the same force", async () => {
    bridge.handle("run_calibration", () => null);
    bridge.handle("calibration_status", () => {
      throw "unavailable";
    });
    mount({ force: true });
    button("Start the test")!.click();
    await settle();
    bridge.emit("calibrate://progress", { status: "failed", phase: "failed", fraction: 1, error: null });
    await settle();
    expect(text()).toContain("The test didn't finish.");
    expect(text()).toContain("The performance test couldn't finish. Try again.");
    expect(text()).toContain("Brolvek will use safe default settings.");
    expect(document.querySelector('[data-testid="calibration-results"]')).toBeNull();
    button("Try again")!.click();
    await settle();
    expect(called("run_calibration").map((c) => c.args)).toEqual([{ force: true }, { force: true }]);
    bridge.emit("calibrate://progress", {
      status: "failed",
      phase: "failed",
      fraction: 1,
      error: { message: "Video export failed on this computer.", support: true },
    });
    await settle();
    expect(text()).toContain("Video export failed on this computer.");
  });

  it("says so when the test cannot start", async () => {
    bridge.handle("run_calibration", () => {
      throw { message: "Another job is running. Wait for it to finish.", support: false };
    });
    mount();
    button("Start the test")!.click();
    await settle();
    expect(text()).toContain("Another job is running.");
    bridge.handle("run_calibration", () => {
      throw "no such command";
    });
    button("Try again")!.click();
    await settle();
    expect(text()).toContain("The performance test couldn't start. Try again.");
  });
});

describe("setup gate tuning", () => {
  it("offers the test when the backend asks for it, then goes on to the model step whatever the outcome", async () => {
    bridge.handle("assets_status", () => ({ ready: true, total_bytes: 0, present_bytes: 0 }));
    bridge.handle("calibration_status", () => ({ needed: true, measured_at: null, stages: [], error: null }));
    bridge.handle("run_calibration", () => null);
    bridge.handle("default_llm_model", () => ({ chosen: true }));
    render(() => <SetupGate><p data-testid="pages">pages</p></SetupGate>, document.body);
    await settle();
    expect(document.querySelector('[data-testid="page-title"]')?.textContent).toBe("Tune Brolvek for this computer");
    button("Start the test")!.click();
    await settle();
    bridge.emit("calibrate://progress", { status: "failed", phase: "failed", fraction: 1, error: null });
    await settle();
    expect(called("default_llm_model")).toHaveLength(0);
    button("Continue")!.click();
    await settle();
    expect(called("default_llm_model")).toHaveLength(1);
    expect(document.querySelector('[data-testid="pages"]')).not.toBeNull();
  });
});
