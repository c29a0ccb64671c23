import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../bridge";
import { createMockBridge } from "../bridge/mock";
import { openEarly, takeEarlyOpening } from "./early";
import { dropPreview } from "./previewVideo";

let bridge: ReturnType<typeof createMockBridge>;

beforeEach(() => {
  bridge = createMockBridge();
  setBridge(bridge);
  bridge.handle("get_clip", ({ clipId }) => ({ id: clipId, video_id: "v1", job_id: null, title: "A clip", segments: [{ start_ms: 0, end_ms: 1000 }], edit: null }));
  bridge.handle("get_video", () => ({ id: "v1", width: 640, height: 360, duration_secs: 60, local_path: null }));
});
afterEach(() => {
  vi.useRealTimers();
  dropPreview();
});

describe("the opening begun while the interface starts", () => {
  it("is handed to the editor of the same clip once", async () => {
    openEarly("c1");
    // The clip is asked for at once, not after the rest of the opening's code is in.
    expect(bridge.calls.map((c) => c.name)).toEqual(["get_clip"]);
    const taken = takeEarlyOpening("c1");
    expect((await taken!).clip.id).toBe("c1");
    expect(takeEarlyOpening("c1")).toBeNull();
  });

  it("is not used for another clip, nor once it is stale", () => {
    openEarly("c1");
    expect(takeEarlyOpening("c2")).toBeNull();
    vi.useFakeTimers({ toFake: ["performance"] });
    openEarly("c1");
    vi.advanceTimersByTime(10_001);
    expect(takeEarlyOpening("c1")).toBeNull();
  });
});
