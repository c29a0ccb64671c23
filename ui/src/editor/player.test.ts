import { createRoot } from "solid-js";
import { describe, expect, it } from "vitest";
import { blankDoc } from "../test/editorDoc";
import { createEditor } from "./state";

/** The parts of a video element the player reads and sets. */
class FakeVideo extends EventTarget {
  currentTime = 0;
  seeking = false;
  paused = true;
  readyState = 0;
  videoWidth = 1920;
  videoHeight = 1080;
  pause() {}
}

function harness(sourceOffsetMs?: number) {
  return createRoot((dispose) => {
    const ed = createEditor({
      doc: blankDoc({ segments: [{ start_ms: 2000, end_ms: 6000, layout: "Fill", windows: null }] }),
      silences: [],
      snapWindowMs: 0,
      fps: 30,
      sourceOffsetMs,
    });
    const video = new FakeVideo();
    ed.player.attach(video as unknown as HTMLVideoElement);
    return { ed, video, dispose };
  });
}

// The original stands in for the preview of a cut stretch: source time 0
// lies the stretch's start into its file.
describe("a player whose file starts before the source", () => {
  it.each([
    [undefined, 2, 3],
    [90_000, 92, 93],
  ])("offset %s: the clip's start plays at %s s of the file, its second second at %s s", (offset, start, second) => {
    const h = harness(offset);
    h.video.dispatchEvent(new Event("loadedmetadata"));
    expect(h.video.currentTime).toBeCloseTo(start);
    expect(h.ed.player.now()).toBeCloseTo(2000);
    h.ed.seek(1000);
    expect(h.video.currentTime).toBeCloseTo(second);
    expect(h.ed.player.now()).toBeCloseTo(3000);
    // A seek asked while one runs lands where it should once that one ends.
    h.video.seeking = true;
    h.ed.seek(3000);
    h.video.seeking = false;
    h.video.dispatchEvent(new Event("seeked"));
    expect(h.video.currentTime).toBeCloseTo((offset ?? 0) / 1000 + 5);
    h.dispose();
  });
});
