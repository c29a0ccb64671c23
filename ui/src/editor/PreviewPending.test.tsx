import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setBridge } from "../bridge";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { PreviewPending, previewPending } from "./PreviewPending";

let bridge: MockBridge;
let dispose: (() => void) | null = null;
beforeEach(() => {
  bridge = createMockBridge();
  setBridge(bridge);
});
afterEach(() => {
  dispose?.();
  dispose = null;
  document.body.innerHTML = "";
});

const base = { id: "v1", width: 1920, height: 1080, duration_secs: 60 };
const progressBar = () => document.querySelector<HTMLProgressElement>('[data-testid="editor-preview-progress"]')!;

describe("a preview still being made", () => {
  it.each([
    [{ local_path: null, preview: { progress: 0.2 } }, true],
    // The original stands in: the editor plays it meanwhile.
    [{ local_path: "/original.mp4", preview: { progress: 0.2 } }, false],
    // Nothing on its way: the editor's missing-preview notice, not a wait.
    [{ local_path: null, preview: null }, false],
    [{ local_path: "/proxy.mp4", preview: null }, false],
  ])("%o waits: %s", (video, waits) => {
    expect(previewPending({ ...base, ...video })).toBe(waits);
  });

  it("shows how far it is and opens the editor once the preview is made", async () => {
    const answers = [
      { ...base, local_path: null, preview: { progress: 0.5 } },
      { ...base, local_path: "/cache/proxies/v1.mp4", preview: null },
    ];
    bridge.handle("get_video", () => answers.shift() ?? answers[0]);
    const ready = vi.fn();
    dispose = render(
      () => <PreviewPending video={{ ...base, local_path: null, preview: { progress: 0.1 } }} onReady={ready} pollMs={5} />,
      document.body,
    );
    expect(progressBar().value).toBeCloseTo(0.1);
    await vi.waitFor(() => expect(progressBar().value).toBeCloseTo(0.5));
    await vi.waitFor(() => expect(ready).toHaveBeenCalledTimes(1));
    await new Promise((r) => setTimeout(r, 30));
    expect(ready).toHaveBeenCalledTimes(1);
  });
});
