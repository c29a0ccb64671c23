// Everything heard in a clip: the source's own sound, the songs on the
// timeline and the footage B-roll left audible; the music items' editing
// steps; and the sound operations of the editing model, each entering the
// history with its own key.
import { type Broll, type EditorDoc, type MusicItem, type VolumePoint } from "../document";
import { spanIndexAt, type Range, type Span } from "../spans";
import type { Editor } from "../state";

/** A library song as the music menu lists it. */
export interface Song {
  id: string;
  name: string;
  path: string;
}

/** A footage fill heard in one span: the part of the fill the span plays. */
export interface BrollTrack {
  segment: number;
  window: number;
  broll: Broll;
  /** Offsets of the heard part from the fill's start (ms). */
  offStart: number;
  offEnd: number;
  tlStart: number;
  tlEnd: number;
}

/** Every span's footage fills that are not muted, cut to the span's source range. */
export function audibleBrollTracks(doc: EditorDoc, spans: readonly Span[]): BrollTrack[] {
  const out: BrollTrack[] = [];
  for (const span of spans) {
    const segment = doc.segments.findIndex((s) => s.start_ms === span.rawStart);
    (span.windows ?? []).forEach((w, window) => {
      const b = w.broll;
      if (!b || b.media !== "footage" || b.muted) return;
      const from = Math.max(b.start, span.srcStart);
      const to = Math.min(b.end, span.srcEnd);
      if (!(to > from)) return;
      out.push({
        segment,
        window,
        broll: b,
        offStart: from - b.start,
        offEnd: to - b.start,
        tlStart: span.tlStart + (from - span.srcStart),
        tlEnd: span.tlStart + (to - span.srcStart),
      });
    });
  }
  return out;
}

/** The assets whose gain is measured: the songs on the timeline, then the audible footage. */
export function measuredAssets(doc: EditorDoc, spans: readonly Span[]): string[] {
  const ids = [...doc.musics.map((m) => m.assetId), ...audibleBrollTracks(doc, spans).map((t) => t.broll.assetId)];
  return [...new Set(ids.filter((id) => id !== ""))];
}

/** The kept source ranges the gain is measured over: rounded, empty ones dropped. */
export function keptRanges(spans: readonly Span[]): { start_ms: number; end_ms: number }[] {
  return spans
    .map((s) => ({ start_ms: Math.round(s.srcStart), end_ms: Math.round(s.srcEnd) }))
    .filter((r) => r.end_ms > r.start_ms);
}

/** The song heard at a timeline time: the last item whose range holds it, ends included. */
export function audibleMusicAt(musics: readonly MusicItem[], t: number): number {
  for (let i = musics.length - 1; i >= 0; i--) {
    const m = musics[i]!;
    if (m.start <= t && t <= m.end) return i;
  }
  return -1;
}

/** The range new items cover: the selected segment's, else the one under the playhead. */
export function activeRange(spans: readonly Span[], selectedSegment: number | null, playhead: number): Range | null {
  const index = selectedSegment !== null && spans[selectedSegment] ? selectedSegment : spanIndexAt(spans, playhead);
  const span = spans[index];
  return span ? { start: span.tlStart, end: span.tlEnd } : null;
}

export function nextMusicId(musics: readonly MusicItem[]): number {
  return musics.reduce((max, m) => Math.max(max, m.id), 0) + 1;
}

export function withMusicAdded(doc: EditorDoc, song: Song, range: Range): EditorDoc {
  const item: MusicItem = { id: nextMusicId(doc.musics), start: range.start, end: range.end, assetId: song.id, path: song.path, name: song.name };
  return { ...doc, musics: [...doc.musics, item] };
}

/** Fields merged into music item `index`; null when the end would not be after the start. */
export function withMusicUpdated(doc: EditorDoc, index: number, fields: Partial<Omit<MusicItem, "id">>): EditorDoc | null {
  const item = doc.musics[index];
  if (!item) return null;
  const next = { ...item, ...fields };
  if (!(next.end > next.start)) return null;
  return { ...doc, musics: doc.musics.map((m, i) => (i === index ? next : m)) };
}

export function withBrollVolume(doc: EditorDoc, segment: number, window: number, volume: VolumePoint[]): EditorDoc {
  return {
    ...doc,
    segments: doc.segments.map((s, i) =>
      i !== segment || !s.windows
        ? s
        : { ...s, windows: s.windows.map((w, j) => (j === window && w.broll ? { ...w, broll: { ...w.broll, volume } } : w)) },
    ),
  };
}

/** Every envelope emptied; the document itself when none has points. */
export function withVolumesReset(doc: EditorDoc): EditorDoc {
  const musicHas = doc.musics.some((m) => (m.volume?.length ?? 0) > 0);
  const brollHas = doc.segments.some((s) => s.windows?.some((w) => (w.broll?.volume.length ?? 0) > 0));
  if (!musicHas && !brollHas && doc.voiceVolume.length === 0) return doc;
  return {
    ...doc,
    voiceVolume: doc.voiceVolume.length > 0 ? [] : doc.voiceVolume,
    musics: musicHas ? doc.musics.map((m) => ((m.volume?.length ?? 0) > 0 ? { ...m, volume: [] } : m)) : doc.musics,
    segments: brollHas
      ? doc.segments.map((s) =>
          s.windows?.some((w) => (w.broll?.volume.length ?? 0) > 0)
            ? { ...s, windows: s.windows.map((w) => (w.broll && w.broll.volume.length > 0 ? { ...w, broll: { ...w.broll, volume: [] } } : w)) }
            : s,
        )
      : doc.segments,
  };
}

/** Whether any envelope of the clip has points. */
export function anyVolumePoints(doc: EditorDoc): boolean {
  return withVolumesReset(doc) !== doc;
}

export const musicKey = (index: number, fields: readonly string[]) => `music:${index}:${[...fields].sort().join(",")}`;
export const brollVolumeKey = (segment: number, window: number) => `broll:${segment}:${window}:volume`;
export const VOICE_KEY = "voiceVolume";

/** The sound operations of the editing model over one open editor. */
export function soundOps(ed: Editor) {
  const selectedSegment = () => {
    const sel = ed.selection();
    return sel?.kind === "segment" ? sel.index : null;
  };
  const addOver = (song: Song, range: Range | null) => {
    if (!range || !(range.end > range.start)) return false;
    const next = withMusicAdded(ed.doc(), song, range);
    ed.change(next);
    ed.select({ kind: "music", index: next.musics.length - 1 });
    return true;
  };
  return {
    /** A new item over the active segment. */
    addMusic: (song: Song) => addOver(song, activeRange(ed.spans(), selectedSegment(), ed.playhead())),
    addMusicForSegment: (song: Song, spanIndex: number) => {
      const span = ed.spans()[spanIndex];
      return addOver(song, span ? { start: span.tlStart, end: span.tlEnd } : null);
    },
    updateMusic(index: number, fields: Partial<Omit<MusicItem, "id">>) {
      const next = withMusicUpdated(ed.doc(), index, fields);
      if (!next) return false;
      ed.change(next, musicKey(index, Object.keys(fields)));
      return true;
    },
    deleteMusic(index: number) {
      const d = ed.doc();
      if (!d.musics[index]) return;
      ed.change({ ...d, musics: d.musics.filter((_, i) => i !== index) });
      const sel = ed.selection();
      if (sel?.kind === "music") ed.select(null);
    },
    setVoiceVolume(points: VolumePoint[], key: string | null = VOICE_KEY) {
      ed.change({ ...ed.doc(), voiceVolume: points }, key);
    },
    setMusicVolume(index: number, points: VolumePoint[], key: string | null = musicKey(index, ["volume"])) {
      const next = withMusicUpdated(ed.doc(), index, { volume: points });
      if (next) ed.change(next, key);
    },
    setBrollVolume(segment: number, window: number, points: VolumePoint[], key: string | null = brollVolumeKey(segment, window)) {
      ed.change(withBrollVolume(ed.doc(), segment, window, points), key);
    },
    resetAllVolume() {
      const d = ed.doc();
      const next = withVolumesReset(d);
      if (next !== d) ed.change(next);
    },
  };
}

