// The timeline's pictures and sound: filmstrip stills fetched in batches of
// consecutive missing ones, and the waveform (an overview of the whole video,
// then detail for what is in view). Both belong to one open editor.
import { createSignal } from "solid-js";
import { invoke } from "../bridge";
import type { Filmstrip, WaveformWindow } from "../bridge/commandTypes";
import { filmstripRequests, thumbKey, type FilmstripRequest } from "./timeline";

export const FILMSTRIP_QUIET_MS = 200;
export const WAVEFORM_QUIET_MS = 150;

/** The fields of a filmstrip the still cache reads. */
type FilmstripReply = Pick<Filmstrip, "interval_ms" | "frames">;

export type Fetch = (req: FilmstripRequest) => Promise<FilmstripReply>;

/**
 * The still cache and its loader. `want` may be called on every change of the
 * view; after a quiet spell the newest wish runs as one batch, and only one
 * batch runs at a time.
 */
export function createFilmstrip(fetch: Fetch, quietMs = FILMSTRIP_QUIET_MS) {
  const cache = new Map<string, string | null>();
  const [version, setVersion] = createSignal(0);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running = false;
  let queued: { intervalMs: number; indices: number[] } | null = null;
  let closed = false;

  async function runBatch(wish: { intervalMs: number; indices: number[] }) {
    running = true;
    const requests = filmstripRequests(wish.indices, wish.intervalMs, (i) => cache.has(thumbKey(wish.intervalMs, i)));
    const replies = await Promise.allSettled(requests.map((r) => fetch(r)));
    if (closed) return;
    let allOk = true;
    for (const reply of replies) {
      if (reply.status !== "fulfilled") {
        allOk = false;
        continue;
      }
      for (const f of reply.value.frames ?? []) cache.set(thumbKey(wish.intervalMs, Math.round(f.t_ms / wish.intervalMs)), f.path);
    }
    // Stills that did not come back from a whole batch are drawn as nothing.
    if (allOk) for (const r of requests) for (const i of r.indices) if (!cache.has(thumbKey(wish.intervalMs, i))) cache.set(thumbKey(wish.intervalMs, i), null);
    setVersion((v) => v + 1);
    running = false;
    if (queued) {
      const next = queued;
      queued = null;
      void runBatch(next);
    }
  }

  return {
    version,
    /** undefined: not loaded yet; null: no still there. */
    get: (intervalMs: number, index: number): string | null | undefined => cache.get(thumbKey(intervalMs, index)),
    want(intervalMs: number, indices: number[]) {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        const wish = { intervalMs, indices };
        if (running) queued = wish;
        else void runBatch(wish);
      }, quietMs);
    },
    close() {
      closed = true;
      if (timer !== null) clearTimeout(timer);
    },
  };
}

export function filmstripFetch(videoId: string): Fetch {
  return (r) => invoke("get_filmstrip", { videoId, intervalMs: r.intervalMs, startMs: r.startMs, endMs: r.endMs });
}

/** The fields of a waveform window the lanes read. */
export type WaveWindow = Pick<WaveformWindow, "start_ms" | "end_ms" | "peaks">;

/** The peak at a source time: the detailed windows first, then the overview. */
export function peakAt(srcMs: number, detail: readonly WaveWindow[], overview: WaveWindow | null): number {
  // Called for every pixel column on every scroll: no list is built here.
  for (const w of detail) {
    const peak = peakIn(srcMs, w);
    if (peak !== null) return peak;
  }
  return (overview && peakIn(srcMs, overview)) ?? 0;
}

/** The peak of one window at a source time, or null outside it. */
export function peakIn(srcMs: number, w: WaveWindow): number | null {
  if (srcMs < w.start_ms || srcMs >= w.end_ms || w.peaks.length === 0) return null;
  const i = Math.floor(((srcMs - w.start_ms) / (w.end_ms - w.start_ms)) * w.peaks.length);
  return w.peaks[Math.min(i, w.peaks.length - 1)] ?? 0;
}

export function createWaveform(videoId: string, videoMs: number, quietMs = WAVEFORM_QUIET_MS) {
  const [overview, setOverview] = createSignal<WaveWindow | null>(null);
  const [detail, setDetail] = createSignal<WaveWindow[]>([]);
  let generation = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let closed = false;
  invoke("get_waveform", { videoId, width: 2048, startMs: 0, endMs: Math.max(1, Math.round(videoMs)) })
    .then((w) => !closed && setOverview(w))
    .catch(() => {});
  return {
    overview,
    detail,
    /** Parts of spans in view with their pixel widths. */
    want(parts: { startMs: number; endMs: number; width: number }[]) {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        const mine = ++generation;
        Promise.all(parts.map((p) => invoke("get_waveform", { videoId, width: p.width, startMs: p.startMs, endMs: p.endMs })))
          .then((windows) => {
            if (!closed && mine === generation) setDetail(windows);
          })
          .catch(() => {});
      }, quietMs);
    },
    close() {
      closed = true;
      if (timer !== null) clearTimeout(timer);
    },
  };
}
