// The B-roll media the preview shows: one element per file, made on first
// use and released when the preview closes. Footage loops from the start of
// its fill and follows the editor's clock. A video shows in any number of
// windows through the stream of its frames: every window's element plays the
// same decoded frames, so nothing is decoded or converted twice.
import { fileSrc } from "../../bridge";
import type { Broll } from "../document";
import type { Size } from "../../export/layouts";

/** A picture a canvas can draw, with its own size. */
export interface Picture {
  source: CanvasImageSource;
  size: Size;
}

interface Entry {
  el: HTMLImageElement | HTMLVideoElement;
  ready: boolean;
  lastFix: number;
}

/** Seconds off before footage is put back in place, and how soon after a correction it may be corrected again. */
const DRIFT_S = 0.5;
const FIX_GAP_MS = 600;

/** Where footage stands at source time t: from its fill's start, looping. */
export function footagePosition(b: Broll, t: number, durationS: number): number {
  const s = (t - b.start) / 1000;
  return durationS > 0 ? ((s % durationS) + durationS) % durationS : Math.max(0, s);
}

const streams = new WeakMap<HTMLVideoElement, MediaStream | null>();

/** The frames a video element presents, as a stream other elements can show; null where the platform has none. */
export function streamOf(video: HTMLVideoElement): MediaStream | null {
  if (streams.has(video)) return streams.get(video)!;
  const capture = (video as HTMLVideoElement & { captureStream?: () => MediaStream }).captureStream;
  let stream: MediaStream | null = null;
  try {
    stream = capture ? capture.call(video) : null;
  } catch {
    stream = null;
  }
  streams.set(video, stream);
  return stream;
}

export function createMediaCache(onReady: () => void) {
  const entries = new Map<string, Entry>();

  const entry = (b: Broll): Entry => {
    let e = entries.get(b.path);
    if (e) return e;
    if (b.media === "image") {
      const img = new Image();
      e = { el: img, ready: false, lastFix: 0 };
      img.onload = () => {
        e!.ready = true;
        onReady();
      };
      img.src = fileSrc(b.path);
    } else {
      const v = document.createElement("video");
      v.loop = true;
      v.muted = true;
      v.preload = "auto";
      v.playsInline = true;
      e = { el: v, ready: false, lastFix: 0 };
      v.addEventListener("loadeddata", () => {
        e!.ready = true;
        onReady();
      });
      v.addEventListener("seeked", onReady);
      v.src = fileSrc(b.path);
    }
    entries.set(b.path, e);
    return e;
  };

  return {
    /** The element of a fill's media, made on first use. */
    element: (b: Broll) => entry(b).el,
    picture(b: Broll): Picture | null {
      const e = entry(b);
      if (!e.ready) return null;
      const size = e.el instanceof HTMLVideoElement ? { w: e.el.videoWidth, h: e.el.videoHeight } : { w: e.el.naturalWidth, h: e.el.naturalHeight };
      return size.w > 0 && size.h > 0 ? { source: e.el, size } : null;
    },
    /**
     * Footage of the fills shown at t plays in step with the editor, heard
     * at `volumeOf` (its level since the fill began) unless muted; every other
     * footage pauses.
     */
    sync(shown: readonly Broll[], t: number, playing: boolean, now: number, volumeOf?: (b: Broll, sinceFillStartMs: number) => number) {
      const active = new Set<string>();
      for (const b of shown) {
        if (b.media !== "footage") continue;
        const e = entry(b);
        const v = e.el as HTMLVideoElement;
        active.add(b.path);
        v.muted = b.muted;
        if (volumeOf && !b.muted) {
          const volume = volumeOf(b, t - b.start);
          if (Math.abs(v.volume - volume) > 1e-4) v.volume = volume;
        }
        const target = footagePosition(b, t, v.duration);
        const off = Math.abs(v.currentTime - target);
        if (playing) {
          if (off > DRIFT_S && now - e.lastFix > FIX_GAP_MS) {
            v.currentTime = target;
            e.lastFix = now;
          }
          if (v.paused) void v.play().catch(() => {});
        } else {
          if (!v.paused) v.pause();
          if (off > 0.04 && !v.seeking) v.currentTime = target;
        }
      }
      for (const [path, e] of entries) if (!active.has(path) && e.el instanceof HTMLVideoElement && !e.el.paused) e.el.pause();
    },
    release() {
      for (const e of entries.values()) {
        if (e.el instanceof HTMLVideoElement) {
          e.el.pause();
          e.el.removeAttribute("src");
          e.el.load();
        } else e.el.src = "";
      }
      entries.clear();
    },
  };
}
