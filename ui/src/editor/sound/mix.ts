// The preview's sound mix: where a looping song element should be and how
// loud, how loud the source and footage are at a moment, and the automatic
// gain that fits each song or footage under the source's speech (measured by
// the backend, kept per asset for the open editor).
import { createEffect, createMemo, createSignal, on, onCleanup, type Accessor } from "solid-js";
import { invoke } from "../../bridge";
import type { VolumePoint } from "../document";
import type { Editor } from "../state";
import { levelAt } from "./envelope";
import { keptRanges, measuredAssets } from "./sources";

/** The gain of a song or footage until its measurement arrives, and when it fails. */
export const DEFAULT_GAIN_DB = -25;
export const GAIN_QUIET_MS = 300;
/** A playing song is put back on time only when it drifted further than this (s). */
export const DRIFT_S = 0.5;
/** ...and not sooner than this after the last correction (ms). */
export const CORRECTION_GAP_MS = 600;

/** A level in dB as an element volume (0..1); anything unreadable is silence. */
export function elementVolume(db: number): number {
  const v = Math.pow(10, db / 20);
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
}

/** The source's volume at a timeline time. */
export function voiceVolumeAt(envelope: readonly VolumePoint[], t: number): number {
  return elementVolume(levelAt(envelope, t));
}

/** A song's or footage's volume: its gain plus its envelope at `t` (envelope time). */
export function mediaVolumeAt(gainDb: number, envelope: readonly VolumePoint[] | undefined, t: number): number {
  return elementVolume(gainDb + levelAt(envelope ?? [], t));
}

/**
 * Where in a looping song the playhead is (seconds): the time since the item
 * began, around the song's length. Null while the length is not known, so no
 * unreadable time ever reaches the element.
 */
export function songPosition(playheadMs: number, itemStartMs: number, songSecs: number): number | null {
  if (!Number.isFinite(songSecs) || songSecs <= 0 || !Number.isFinite(playheadMs) || !Number.isFinite(itemStartMs)) return null;
  const since = (playheadMs - itemStartMs) / 1000;
  return ((since % songSecs) + songSecs) % songSecs;
}

/** How far apart two positions in a loop are, the short way round. */
export function loopDistance(a: number, b: number, loopSecs: number): number {
  const d = Math.abs(a - b) % loopSecs;
  return Math.min(d, loopSecs - d);
}

/** Whether a playing song is put back on its target now. */
export function needsCorrection(current: number, target: number, loopSecs: number, nowMs: number, lastCorrectionMs: number | null): boolean {
  if (loopDistance(current, target, loopSecs) <= DRIFT_S) return false;
  return lastCorrectionMs === null || nowMs - lastCorrectionMs >= CORRECTION_GAP_MS;
}

// ---- per open editor --------------------------------------------------------

interface SoundState {
  gains: Accessor<ReadonlyMap<string, number>>;
  setGains: (next: ReadonlyMap<string, number>) => void;
  volumeOpen: Accessor<boolean>;
  setVolumeOpen: (open: boolean) => void;
}

const states = new WeakMap<Editor, SoundState>();

function stateOf(ed: Editor): SoundState {
  let s = states.get(ed);
  if (!s) {
    const [gains, setGains] = createSignal<ReadonlyMap<string, number>>(new Map());
    const [volumeOpen, setVolumeOpen] = createSignal(false);
    s = { gains, setGains, volumeOpen, setVolumeOpen };
    states.set(ed, s);
  }
  return s;
}

/** The automatic gain of an asset in the open editor (dB). */
export function gainOf(ed: Editor, assetId: string): number {
  return stateOf(ed).gains().get(assetId) ?? DEFAULT_GAIN_DB;
}

/** The volume a footage B-roll element plays at: its gain and envelope at `sinceFillStartMs`. */
export function brollVolume(ed: Editor, assetId: string, envelope: readonly VolumePoint[], sinceFillStartMs: number): number {
  return mediaVolumeAt(gainOf(ed, assetId), envelope, sinceFillStartMs);
}

export const volumeDialogOpen = (ed: Editor) => stateOf(ed).volumeOpen();
export const openVolumeDialog = (ed: Editor) => stateOf(ed).setVolumeOpen(true);
export const closeVolumeDialog = (ed: Editor) => stateOf(ed).setVolumeOpen(false);

/**
 * Measures the gains while the editor is open: 300 ms after the measured
 * assets or the kept ranges last changed, one request per asset; replies of
 * an older batch are dropped, failures leave the default.
 */
export function watchGains(ed: Editor, videoId: string, send: typeof invoke = invoke): void {
  const state = stateOf(ed);
  // A text, so that edits which leave the assets and ranges as they were wake nothing.
  const wanted = createMemo(() => {
    const spans = ed.spans();
    return JSON.stringify({ assets: measuredAssets(ed.doc(), spans), ranges: keptRanges(spans) });
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  let batch = 0;
  let closed = false;
  const measure = (key: string) => {
    const { assets, ranges } = JSON.parse(key) as { assets: string[]; ranges: { start_ms: number; end_ms: number }[] };
    const mine = ++batch;
    const gains = new Map<string, number>();
    for (const id of assets) if (state.gains().has(id)) gains.set(id, state.gains().get(id)!);
    state.setGains(gains);
    for (const assetId of assets) {
      send("get_music_gain", { videoId, assetId, ranges }).then(
        (db) => {
          if (closed || mine !== batch || typeof db !== "number" || !Number.isFinite(db)) return;
          state.setGains(new Map(state.gains()).set(assetId, db));
        },
        () => {
          if (closed || mine !== batch) return;
          const next = new Map(state.gains());
          next.delete(assetId);
          state.setGains(next);
        },
      );
    }
  };
  createEffect(
    on(wanted, (key) => {
      clearTimeout(timer);
      timer = setTimeout(() => measure(key), GAIN_QUIET_MS);
    }),
  );
  onCleanup(() => {
    closed = true;
    clearTimeout(timer);
  });
}
