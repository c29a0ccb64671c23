import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setBridge } from "../bridge";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { editorSource } from "./open";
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

describe("waiting for a preview", () => {
  const original = { path: "/videos/talk.mp4", offset_ms: 90_000 };
  const pendingVideo = (standIn: boolean) => ({ ...base, local_path: null, preview: { progress: 0.1, original: standIn ? original : null } });

  it("hurries the preview, and opens on the original standing in once the wait is over", async () => {
    bridge.handle("get_video", () => pendingVideo(true));
    bridge.handle("hurry_preview", () => true);
    const ready = vi.fn();
    const onOriginal = vi.fn();
    dispose = render(
      () => <PreviewPending video={pendingVideo(true)} onReady={ready} onOriginal={onOriginal} waitMs={40} pollMs={5} />,
      document.body,
    );
    expect(bridge.calls.filter((c) => c.name === "hurry_preview")).toEqual([{ name: "hurry_preview", args: { videoId: "v1" } }]);
    expect(document.querySelector('[data-testid="editor-preview-original-soon"]')).not.toBeNull();
    await vi.waitFor(() => expect(onOriginal).toHaveBeenCalledTimes(1));
    // Given up: no more polls, no late opening on the preview.
    const polls = bridge.calls.length;
    await new Promise((r) => setTimeout(r, 30));
    expect(bridge.calls.length).toBe(polls);
    expect(ready).not.toHaveBeenCalled();
  });

  it("opens on the preview when it comes before the wait is over", async () => {
    bridge.handle("get_video", () => ({ ...base, local_path: "/cache/proxies/v1.mp4", preview: null }));
    bridge.handle("hurry_preview", () => true);
    const ready = vi.fn();
    const onOriginal = vi.fn();
    dispose = render(
      () => <PreviewPending video={pendingVideo(true)} onReady={ready} onOriginal={onOriginal} waitMs={60} pollMs={5} />,
      document.body,
    );
    await vi.waitFor(() => expect(ready).toHaveBeenCalledTimes(1));
    await new Promise((r) => setTimeout(r, 80));
    expect(onOriginal).not.toHaveBeenCalled();
  });

  it("waits on without an original that can stand in", async () => {
    bridge.handle("get_video", () => pendingVideo(false));
    bridge.handle("hurry_preview", () => true);
    const onOriginal = vi.fn();
    dispose = render(
      () => <PreviewPending video={pendingVideo(false)} onReady={vi.fn()} onOriginal={onOriginal} waitMs={10} pollMs={5} />,
      document.body,
    );
    await new Promise((r) => setTimeout(r, 50));
    expect(onOriginal).not.toHaveBeenCalled();
    expect(document.querySelector('[data-testid="editor-preview-original-soon"]')).toBeNull();
  });
});

describe("what the editor plays", () => {
  it.each([
    [{ local_path: "/cache/proxies/v1.mp4", preview: null }, { path: "/cache/proxies/v1.mp4", offsetMs: 0, standIn: false }],
    // The original of a whole video stands in as the row's own file.
    [{ local_path: "/videos/talk.mp4", preview: { progress: 0.3 } }, { path: "/videos/talk.mp4", offsetMs: 0, standIn: false }],
    [{ local_path: null, preview: { progress: 0.3, original: { path: "/videos/talk.mp4", offset_ms: 90_000 } } }, { path: "/videos/talk.mp4", offsetMs: 90_000, standIn: true }],
    [{ local_path: null, preview: { progress: 0.3, original: null } }, null],
    [{ local_path: null, preview: null }, null],
  ])("%o plays %o", (video, source) => {
    expect(editorSource({ ...base, ...video })).toEqual(source);
  });
});
