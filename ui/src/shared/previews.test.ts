import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createLoadQueue, FRAME_RETRY_MS, loadStill, PREVIEW_PATIENCE_MS } from "./previews";

describe("load queue", () => {
  it("runs at most its limit at once, in order, and moves on as places free", () => {
    const queue = createLoadQueue(2);
    const started: string[] = [];
    const done: Record<string, () => void> = {};
    const add = (name: string) => queue.enqueue((free) => {
      started.push(name);
      done[name] = free;
    });
    add("a");
    add("b");
    const cancelC = add("c");
    add("d");
    expect(started).toEqual(["a", "b"]);
    cancelC();
    done.a!();
    done.a!(); // a second call frees nothing more
    expect(started).toEqual(["a", "b", "d"]);
    expect(queue.running()).toBe(2);
    add("e");
    expect(queue.waiting()).toBe(1);
    done.b!();
    expect(started).toEqual(["a", "b", "d", "e"]);
  });

  it("frees a running task's place when it is cancelled", () => {
    const queue = createLoadQueue(1);
    const started: string[] = [];
    const cancelA = queue.enqueue(() => started.push("a"));
    queue.enqueue(() => started.push("b"));
    cancelA();
    expect(started).toEqual(["a", "b"]);
  });
});

// A video element whose media events the test fires itself.
function fakeVideo(width = 640, height = 360) {
  const video = document.createElement("video");
  let state = { readyState: 0, seeking: false, duration: NaN };
  Object.defineProperties(video, {
    videoWidth: { get: () => (state.readyState >= 1 ? width : 0) },
    videoHeight: { get: () => (state.readyState >= 1 ? height : 0) },
    readyState: { get: () => state.readyState },
    seeking: { get: () => state.seeking },
    duration: { get: () => state.duration },
    currentTime: { get: () => 0, set: (t: number) => { state.seeking = true; video.dataset.seekTo = String(t); } },
  });
  const fire = (name: string, next: Partial<typeof state> = {}) => {
    state = { ...state, ...next };
    video.dispatchEvent(new Event(name));
  };
  return { video, fire };
}

describe("video stills", () => {
  const drawn: unknown[] = [];
  // Whether the player hands over its frame: a drawing without it leaves the canvas transparent.
  let frameReady = true;
  beforeEach(() => {
    drawn.length = 0;
    frameReady = true;
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
      let painted = false;
      return {
        drawImage: (...args: unknown[]) => {
          drawn.push(args);
          painted = frameReady;
        },
        getImageData: () => ({ data: new Uint8ClampedArray([0, 0, 0, painted ? 255 : 0]) }),
      } as unknown as CanvasRenderingContext2D;
    });
  });
  afterEach(() => vi.restoreAllMocks());

  it("loads a few at a time, draws the frame at the start time, and lets the player go", () => {
    const queue = createLoadQueue(2);
    const videos = [fakeVideo(), fakeVideo(), fakeVideo()];
    const canvases = videos.map(() => document.createElement("canvas"));
    const stills: number[] = [];
    videos.forEach((v, i) => loadStill(v.video, canvases[i]!, `/file?path=${i}`, 1, () => stills.push(i), queue));
    expect(videos.map((v) => v.video.getAttribute("src"))).toEqual(["/file?path=0", "/file?path=1", null]);

    const first = videos[0]!;
    first.fire("loadedmetadata", { readyState: 1, duration: 130 });
    expect(first.video.dataset.seekTo).toBe("1");
    // The first frame arrives before the seek ends: not the one asked for.
    first.fire("loadeddata", { readyState: 2 });
    expect(stills).toEqual([]);
    first.fire("seeked", { seeking: false });
    expect(stills).toEqual([0]);
    expect(drawn).toHaveLength(1);
    expect([canvases[0]!.width, canvases[0]!.height]).toEqual([640, 360]);
    expect(first.video.hasAttribute("src")).toBe(false);
    // Its place went to the third.
    expect(videos[2]!.video.getAttribute("src")).toBe("/file?path=2");
  });

  it("seeks a shorter video to its end, and releases a failed one with nothing drawn", () => {
    const queue = createLoadQueue(1);
    const short = fakeVideo();
    const broken = fakeVideo();
    const stills: string[] = [];
    loadStill(short.video, document.createElement("canvas"), "/short", 1, () => stills.push("short"), queue);
    loadStill(broken.video, document.createElement("canvas"), "/broken", 1, () => stills.push("broken"), queue);
    short.fire("loadedmetadata", { readyState: 1, duration: 0.4 });
    expect(short.video.dataset.seekTo).toBe("0.4");
    short.fire("seeked", { seeking: false, readyState: 2 });
    broken.fire("error");
    expect(stills).toEqual(["short"]);
    expect(broken.video.hasAttribute("src")).toBe(false);
    expect(queue.running()).toBe(0);
  });

  it("keeps a slow preview live but frees its place, and the page's leaving releases it", () => {
    vi.useFakeTimers();
    try {
      const queue = createLoadQueue(1);
      const slow = fakeVideo();
      const next = fakeVideo();
      const leaveSlow = loadStill(slow.video, document.createElement("canvas"), "/slow", 1, () => {}, queue);
      const leaveNext = loadStill(next.video, document.createElement("canvas"), "/next", 1, () => {}, queue);
      vi.advanceTimersByTime(PREVIEW_PATIENCE_MS);
      expect(slow.video.getAttribute("src")).toBe("/slow");
      expect(next.video.getAttribute("src")).toBe("/next");
      leaveSlow();
      leaveNext();
      expect(slow.video.hasAttribute("src")).toBe(false);
      expect(next.video.hasAttribute("src")).toBe(false);
      expect(queue.running()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("tries again for a frame the player reported but did not give yet, and keeps no empty still", () => {
    vi.useFakeTimers();
    try {
      const queue = createLoadQueue(1);
      const late = fakeVideo();
      const stills: string[] = [];
      loadStill(late.video, document.createElement("canvas"), "/late", 1, () => stills.push("late"), queue);
      late.fire("loadedmetadata", { readyState: 1, duration: 130 });
      frameReady = false;
      late.fire("seeked", { seeking: false, readyState: 2 });
      vi.advanceTimersByTime(FRAME_RETRY_MS * 3);
      expect(stills).toEqual([]);
      expect(late.video.getAttribute("src")).toBe("/late");
      frameReady = true;
      vi.advanceTimersByTime(FRAME_RETRY_MS);
      expect(stills).toEqual(["late"]);
      expect(late.video.hasAttribute("src")).toBe(false);
      expect(queue.running()).toBe(0);
      // Settled: no try is left running.
      const draws = drawn.length;
      vi.advanceTimersByTime(PREVIEW_PATIENCE_MS);
      expect(drawn).toHaveLength(draws);
    } finally {
      vi.useRealTimers();
    }
  });

  it("drops a preview that never started when the page is left", () => {
    const queue = createLoadQueue(1);
    const first = fakeVideo();
    const waiting = fakeVideo();
    loadStill(first.video, document.createElement("canvas"), "/first", 1, () => {}, queue);
    const leave = loadStill(waiting.video, document.createElement("canvas"), "/waiting", 1, () => {}, queue);
    leave();
    first.fire("error");
    expect(waiting.video.hasAttribute("src")).toBe(false);
    expect(queue.waiting()).toBe(0);
  });
});
