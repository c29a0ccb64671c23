import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFilmstrip, FILMSTRIP_QUIET_MS, peakAt, type Fetch } from "./strips";

describe("filmstrip loading", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("waits for quiet, asks runs of missing stills, runs one batch at a time with the newest wish next", async () => {
    const asked: string[] = [];
    let release: () => void = () => {};
    const gate = new Promise<void>((done) => (release = done));
    const fetch: Fetch = async (r) => {
      asked.push(`${r.startMs}-${r.endMs}`);
      await gate;
      // The still at 4 s never comes back.
      return { interval_ms: r.intervalMs, frames: r.indices.filter((i) => i !== 2).map((i) => ({ t_ms: i * r.intervalMs, path: `/f${i}.jpg` })) };
    };
    const film = createFilmstrip(fetch);
    film.want(2000, [0, 1]);
    film.want(2000, [0, 1, 2, 5]);
    await vi.advanceTimersByTimeAsync(FILMSTRIP_QUIET_MS - 1);
    expect(asked).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked).toEqual(["0-4000", "10000-10000"]);
    // A wish while the batch runs waits for it, and a newer one replaces it.
    film.want(2000, [6]);
    await vi.advanceTimersByTimeAsync(FILMSTRIP_QUIET_MS);
    film.want(2000, [5, 6, 7]);
    await vi.advanceTimersByTimeAsync(FILMSTRIP_QUIET_MS);
    expect(asked).toHaveLength(2);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(asked).toEqual(["0-4000", "10000-10000", "12000-14000"]);
    expect(film.get(2000, 1)).toBe("/f1.jpg");
    // Missing from a batch that succeeded whole: drawn as nothing.
    expect(film.get(2000, 2)).toBeNull();
    expect(film.get(2000, 9)).toBeUndefined();
  });

  it("leaves stills of a failed batch unknown so they are asked again", async () => {
    const fetch = vi.fn<Fetch>(async (r) => {
      if (r.startMs === 0) throw new Error("ffmpeg failed");
      return { interval_ms: r.intervalMs, frames: [] };
    });
    const film = createFilmstrip(fetch);
    film.want(1000, [0, 5]);
    await vi.advanceTimersByTimeAsync(FILMSTRIP_QUIET_MS);
    expect(film.get(1000, 0)).toBeUndefined();
    expect(film.get(1000, 5)).toBeUndefined();
    film.want(1000, [0, 5]);
    await vi.advanceTimersByTimeAsync(FILMSTRIP_QUIET_MS);
    expect(fetch).toHaveBeenCalledTimes(4);
  });
});

describe("waveform peaks", () => {
  it("reads the detailed window first, then the overview", () => {
    const overview = { start_ms: 0, end_ms: 10_000, peaks: [0.1, 0.2, 0.3, 0.4] };
    const detail = [{ start_ms: 5000, end_ms: 6000, peaks: [0.9, 0.8] }];
    expect([peakAt(1000, detail, overview), peakAt(5600, detail, overview), peakAt(9999, detail, overview), peakAt(20_000, detail, overview)]).toEqual([0.1, 0.8, 0.4, 0]);
  });
});
