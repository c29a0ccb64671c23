// The transcript reader's model: the words and lines of one transcript laid
// out for reading, the user's corrections as one `TranscriptEdits` value, the
// operations that change them, the speaker roster and the undo history.
//
// Every key of the three correction maps is a decimal number written as text
// and is present only while it differs from the transcript's own value, so a
// value set back to the original removes its key.
import type { TranscriptVideo } from "./records";

export interface TranscriptWord {
  word: string;
  start_ms: number;
  end_ms?: number;
}

export interface TranscriptSegment {
  start_ms: number;
  end_ms: number;
  text: string;
  words: TranscriptWord[];
}

export interface Transcript {
  language: string;
  segments: TranscriptSegment[];
  /** What the recogniser tells the user: "not_english" when the built-in English model heard another language. */
  notice?: string;
}

export interface TranscriptEdits {
  speaker_names: Record<string, string>;
  segment_speakers: Record<string, number>;
  word_edits: Record<string, string>;
}

export interface TranscriptDetails {
  video: TranscriptVideo;
  origin: "clips" | "transcribe";
  offset_ms: number;
  media_path: string | null;
  transcript: Transcript;
  speakers: Array<number | null>;
  diarized: boolean;
  edits: TranscriptEdits;
  edited_at: string | null;
}

export interface ModelWord {
  gi: number;
  seg: number;
  word: TranscriptWord;
}

export interface ModelSegment {
  index: number;
  firstGi: number;
  start_ms: number;
  end_ms: number;
  words: ModelWord[];
  text: string;
}

export interface ReadingModel {
  words: ModelWord[];
  segments: ModelSegment[];
  wordStarts: number[];
  segStarts: number[];
  endMs: number;
}

export function buildModel(transcript: Transcript): ReadingModel {
  const words: ModelWord[] = [];
  const segments: ModelSegment[] = [];
  let endMs = 0;
  transcript.segments.forEach((segment, index) => {
    const firstGi = segment.words.length > 0 ? words.length : Math.max(0, words.length - 1);
    const base = words.length;
    const own: ModelWord[] = segment.words.map((word, i) => ({ gi: base + i, seg: index, word }));
    for (const w of own) words.push(w);
    segments.push({ index, firstGi, start_ms: segment.start_ms, end_ms: segment.end_ms, words: own, text: segment.text.trim() });
    endMs = Math.max(endMs, segment.end_ms);
  });
  return {
    words,
    segments,
    wordStarts: words.map((w) => w.word.start_ms),
    segStarts: segments.map((s) => s.start_ms),
    endMs,
  };
}

/** The index of the last start at or before `position`; -1 before the first. */
export function lastAtOrBefore(starts: readonly number[], position: number): number {
  let lo = 0;
  let hi = starts.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (starts[mid]! <= position) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

export const emptyEdits = (): TranscriptEdits => ({ speaker_names: {}, segment_speakers: {}, word_edits: {} });

/** The stored edits as the page keeps them: every map present, keys as text. */
export function normaliseEdits(raw: Partial<TranscriptEdits> | null | undefined): TranscriptEdits {
  return {
    speaker_names: { ...(raw?.speaker_names ?? {}) },
    segment_speakers: { ...(raw?.segment_speakers ?? {}) },
    word_edits: { ...(raw?.word_edits ?? {}) },
  };
}

function sameMap(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && a[k] === b[k]);
}

export function sameEdits(a: TranscriptEdits, b: TranscriptEdits): boolean {
  return sameMap(a.speaker_names, b.speaker_names) && sameMap(a.segment_speakers, b.segment_speakers) && sameMap(a.word_edits, b.word_edits);
}

/** The changes "Undo all speaker changes" takes back: names and line speakers. */
export function speakerChangeCount(edits: TranscriptEdits): number {
  return Object.keys(edits.speaker_names).length + Object.keys(edits.segment_speakers).length;
}

function withKey<T>(map: Record<string, T>, key: number, value: T | undefined): Record<string, T> {
  const next = { ...map };
  if (value === undefined) delete next[String(key)];
  else next[String(key)] = value;
  return next;
}

/** The diarised speakers of the transcript, one per segment (null for none). */
export type Diarised = ReadonlyArray<number | null | undefined>;

export function effectiveSpeaker(edits: TranscriptEdits, diarised: Diarised, seg: number): number | null {
  const chosen = edits.segment_speakers[String(seg)];
  if (chosen !== undefined) return chosen === 0 ? null : chosen;
  return diarised[seg] ?? null;
}

/** The user's name for a speaker, or null when it goes by its number. */
export function customName(edits: TranscriptEdits, id: number): string | null {
  const name = (edits.speaker_names[String(id)] ?? "").trim();
  return name === "" ? null : name;
}

/** An operation answers the new edits, or null when it changes nothing. */
type Result = TranscriptEdits | null;
const changed = (before: TranscriptEdits, after: TranscriptEdits): Result => (sameEdits(before, after) ? null : after);

export function renameSpeaker(edits: TranscriptEdits, id: number, name: string): Result {
  const trimmed = name.trim();
  return changed(edits, { ...edits, speaker_names: withKey(edits.speaker_names, id, trimmed === "" ? undefined : trimmed) });
}

/** Gives line `seg` to speaker `to` (0 for nobody); its own diarised speaker needs no key. */
export function assignSpeaker(edits: TranscriptEdits, diarised: Diarised, seg: number, to: number): Result {
  const own = diarised[seg] ?? 0;
  return changed(edits, { ...edits, segment_speakers: withKey(edits.segment_speakers, seg, to === own ? undefined : to) });
}

/** One more than every speaker number in use, names without lines included. */
export function nextSpeaker(edits: TranscriptEdits, diarised: Diarised): number {
  let top = 0;
  for (const id of diarised) if (id != null) top = Math.max(top, id);
  for (const id of Object.values(edits.segment_speakers)) top = Math.max(top, id);
  for (const key of Object.keys(edits.speaker_names)) top = Math.max(top, Number(key));
  return top + 1;
}

export function newSpeakerFor(edits: TranscriptEdits, diarised: Diarised, seg: number): Result {
  return assignSpeaker(edits, diarised, seg, nextSpeaker(edits, diarised));
}

/** Speaker `from` becomes `into`: its name goes, and every line it says moves. */
export function mergeSpeakers(edits: TranscriptEdits, diarised: Diarised, segmentCount: number, from: number, into: number): Result {
  if (from === into) return null;
  let next: TranscriptEdits = { ...edits, speaker_names: withKey(edits.speaker_names, from, undefined) };
  for (let seg = 0; seg < segmentCount; seg++) {
    if (effectiveSpeaker(next, diarised, seg) === from) next = assignSpeaker(next, diarised, seg, into) ?? next;
  }
  return changed(edits, next);
}

/** A word's correction: trimmed, inner runs of blanks as one; the original text removes it. */
export function correctWord(edits: TranscriptEdits, gi: number, original: string, text: string): Result {
  const cleaned = text.trim().replace(/\s+/g, " ");
  return changed(edits, { ...edits, word_edits: withKey(edits.word_edits, gi, cleaned === original.trim() ? undefined : cleaned) });
}

export function restoreWord(edits: TranscriptEdits, gi: number): Result {
  return changed(edits, { ...edits, word_edits: withKey(edits.word_edits, gi, undefined) });
}

/** Names and line speakers back to the transcript's own; word corrections stay. */
export function undoSpeakerChanges(edits: TranscriptEdits): Result {
  return changed(edits, { ...edits, speaker_names: {}, segment_speakers: {} });
}

export interface RosterEntry {
  id: number;
  /** The user's name, or null when the speaker goes by its number. */
  name: string | null;
  talkMs: number;
  lines: number;
}

/** Every speaker in the order first met, then named speakers without a line. */
export function roster(model: Pick<ReadingModel, "segments">, edits: TranscriptEdits, diarised: Diarised): RosterEntry[] {
  const entries = new Map<number, RosterEntry>();
  for (const segment of model.segments) {
    const id = effectiveSpeaker(edits, diarised, segment.index);
    if (id === null) continue;
    let entry = entries.get(id);
    if (!entry) {
      entry = { id, name: customName(edits, id), talkMs: 0, lines: 0 };
      entries.set(id, entry);
    }
    entry.talkMs += Math.max(0, segment.end_ms - segment.start_ms);
    entry.lines += 1;
  }
  const named = Object.keys(edits.speaker_names)
    .map(Number)
    .filter((id) => id > 0 && !entries.has(id) && customName(edits, id) !== null)
    .sort((a, b) => a - b);
  for (const id of named) entries.set(id, { id, name: customName(edits, id), talkMs: 0, lines: 0 });
  return [...entries.values()];
}

export const HISTORY_LIMIT = 100;

export interface History {
  undo: TranscriptEdits[];
  redo: TranscriptEdits[];
}

export const emptyHistory = (): History => ({ undo: [], redo: [] });

/** A change was made from `previous`: it can be undone, and nothing is left to redo. */
export function recordChange(history: History, previous: TranscriptEdits): History {
  const undo = [...history.undo, previous];
  if (undo.length > HISTORY_LIMIT) undo.splice(0, undo.length - HISTORY_LIMIT);
  return { undo, redo: [] };
}

export function undoStep(history: History, current: TranscriptEdits): { history: History; edits: TranscriptEdits } | null {
  if (history.undo.length === 0) return null;
  const undo = history.undo.slice(0, -1);
  return { history: { undo, redo: [...history.redo, current] }, edits: history.undo[history.undo.length - 1]! };
}

export function redoStep(history: History, current: TranscriptEdits): { history: History; edits: TranscriptEdits } | null {
  if (history.redo.length === 0) return null;
  const redo = history.redo.slice(0, -1);
  return { history: { undo: [...history.undo, current], redo }, edits: history.redo[history.redo.length - 1]! };
}

/** The ribbon's runs: consecutive lines of one speaker joined across gaps of up to 1.5 s. */
export interface RibbonRun {
  speaker: number | null;
  start_ms: number;
  end_ms: number;
}

export const RIBBON_JOIN_MS = 1500;

export function ribbonRuns(model: Pick<ReadingModel, "segments">, edits: TranscriptEdits, diarised: Diarised): RibbonRun[] {
  const runs: RibbonRun[] = [];
  for (const segment of model.segments) {
    const speaker = effectiveSpeaker(edits, diarised, segment.index);
    const last = runs[runs.length - 1];
    if (last && last.speaker === speaker && segment.start_ms - last.end_ms <= RIBBON_JOIN_MS) {
      last.end_ms = Math.max(last.end_ms, segment.end_ms);
    } else {
      runs.push({ speaker, start_ms: segment.start_ms, end_ms: segment.end_ms });
    }
  }
  return runs;
}
