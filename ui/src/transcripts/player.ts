// The reader's playback clock: one media element, its position read once per
// animation frame while it plays (and on pause, end, seeks and time updates
// while paused), seeks clamped and, while one is under way, held: only the
// last one asked for is applied when it ends.
import { createSignal, onCleanup } from "solid-js";

export interface Player {
  position: () => number;
  /** The element's duration in milliseconds, else `fallbackMs`. */
  duration: () => number;
  playing: () => boolean;
  muted: () => boolean;
  unavailable: () => boolean;
  attach: (el: HTMLMediaElement) => void;
  seek: (ms: number) => void;
  play: () => void;
  pause: () => void;
  toggle: () => void;
  playFrom: (ms: number) => void;
  setMuted: (muted: boolean) => void;
}

export function createPlayer(options: { fallbackMs: () => number; available: () => boolean }): Player {
  const [position, setPosition] = createSignal(0);
  const [elementMs, setElementMs] = createSignal(0);
  const [playing, setPlaying] = createSignal(false);
  const [muted, setMutedSignal] = createSignal(false);
  const [failed, setFailed] = createSignal(false);
  let el: HTMLMediaElement | undefined;
  let frame = 0;
  let held: number | null = null;

  const read = () => {
    if (el) setPosition(el.currentTime * 1000);
  };
  const tick = () => {
    read();
    frame = el && !el.paused ? requestAnimationFrame(tick) : 0;
  };
  const duration = () => elementMs() || options.fallbackMs();
  const unavailable = () => !options.available() || failed();

  const seek = (ms: number) => {
    if (!el || unavailable()) return;
    const target = Math.min(Math.max(0, ms), Math.max(0, duration()));
    if (el.seeking) {
      held = target;
      return;
    }
    el.currentTime = target / 1000;
    setPosition(target);
  };

  const play = () => {
    if (!el || unavailable()) return;
    // A refused play (no media yet, policy) leaves the player paused.
    Promise.resolve()
      .then(() => el!.play())
      .catch(() => setPlaying(false));
  };
  const pause = () => el?.pause();

  const attach = (media: HTMLMediaElement) => {
    el = media;
    media.addEventListener("play", () => {
      setPlaying(true);
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(tick);
    });
    media.addEventListener("pause", () => {
      setPlaying(false);
      read();
    });
    media.addEventListener("ended", () => {
      setPlaying(false);
      read();
    });
    media.addEventListener("timeupdate", () => {
      if (media.paused) read();
    });
    media.addEventListener("seeked", () => {
      read();
      if (held !== null) {
        const next = held;
        held = null;
        seek(next);
      }
    });
    const readDuration = () => setElementMs(Number.isFinite(media.duration) ? media.duration * 1000 : 0);
    media.addEventListener("loadedmetadata", readDuration);
    media.addEventListener("durationchange", readDuration);
    media.addEventListener("error", () => {
      setFailed(true);
      setPlaying(false);
    });
  };
  onCleanup(() => {
    cancelAnimationFrame(frame);
    el?.pause();
  });

  return {
    position,
    duration,
    playing,
    muted,
    unavailable,
    attach,
    seek,
    play,
    pause,
    toggle: () => (playing() ? pause() : play()),
    playFrom(ms) {
      seek(ms);
      play();
    },
    setMuted(value) {
      setMutedSignal(value);
      if (el) el.muted = value;
    },
  };
}
