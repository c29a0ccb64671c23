import { createRoot, createSignal } from "solid-js";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Broll, EditorDoc } from "../document";
import { blankDoc } from "../../test/editorDoc";
import { brollVolume, GAIN_QUIET_MS, watchGains } from "../sound/mix";
import { spansOf } from "../spans";
import type { Editor } from "../state";
import { createMediaCache, footagePosition } from "./media";

const view = { cx: 0.5, cy: 0.5, zoom: 1, aspect: null };

function fill(over: Partial<Broll> = {}): Broll {
  return { assetId: "city", path: "/b/city.mp4", name: "City", media: "footage", dims: { w: 320, h: 240 }, start: 2000, end: 6000, view, keys: null, muted: false, volume: [], ...over };
}

function docWith(b: Broll): EditorDoc {
  return blankDoc({
    segments: [{ start_ms: 1000, end_ms: 8000, layout: "Custom", windows: [{ frame: { x: 0, y: 0, w: 1, h: 1 }, src: view, keys: null, follows: null, broll: b }] }],
  });
}

const amp = (db: number) => Math.pow(10, db / 20);

describe("footage B-roll in the preview", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    { what: "plays at its measured gain without an envelope", b: fill(), at: 3000, volume: amp(-12) },
    { what: "follows its envelope, counted from the fill's start", b: fill({ volume: [{ t: 0, db: 0 }, { t: 2000, db: -6 }] }), at: 3000, volume: amp(-12 - 3) },
    { what: "holds the envelope's last level after its last point", b: fill({ volume: [{ t: 0, db: 0 }, { t: 1000, db: 6 }] }), at: 5500, volume: amp(-12 + 6) },
    { what: "stays silent and untouched while muted", b: fill({ muted: true, volume: [{ t: 0, db: 6 }] }), at: 3000, volume: 1 },
  ])("$what", async ({ b, at, volume }) => {
    vi.useFakeTimers();
    await createRoot(async (dispose) => {
      const [d] = createSignal(docWith(b));
      const ed = { doc: d, spans: () => spansOf(d().segments, false, [], 0) } as unknown as Editor;
      watchGains(ed, "video-1", (async () => -12) as never);
      await vi.advanceTimersByTimeAsync(GAIN_QUIET_MS);
      const media = createMediaCache(() => {});
      media.sync([b], at, false, 0, (f, since) => brollVolume(ed, f.assetId, f.volume, since));
      const el = media.element(b) as HTMLVideoElement;
      expect(el.muted).toBe(b.muted);
      expect(el.volume).toBeCloseTo(volume, 6);
      dispose();
    });
  });

  it.each([
    { t: 2000, duration: 4, at: 0 },
    { t: 3500, duration: 4, at: 1.5 },
    { t: 7000, duration: 4, at: 1 },
    { t: 1000, duration: 4, at: 3 },
    { t: 3500, duration: NaN, at: 1.5 },
  ])("footage loops from the fill's start: source $t ms in a $duration s file is $at s", ({ t, duration, at }) => {
    expect(footagePosition(fill(), t, duration)).toBeCloseTo(at, 9);
  });
});
