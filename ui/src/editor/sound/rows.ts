// The rows of the volume dialog: one per sound heard in the clip, each with
// its envelope, the part of the timeline it covers and how it is changed.
import { MEDIA_DB, VOICE_DB, type EditorDoc, type VolumePoint } from "../document";
import type { Span } from "../spans";
import { levelAt } from "./envelope";
import { audibleBrollTracks, brollVolumeKey, musicKey, VOICE_KEY } from "./sources";

export type SoundRow =
  | (RowBase & { kind: "voice" })
  | (RowBase & { kind: "music"; index: number })
  | (RowBase & { kind: "broll"; segment: number; window: number });

interface RowBase {
  /** Stable while the rows are edited: the lane keeps its selection. */
  id: string;
  name: string;
  points: readonly VolumePoint[];
  maxDb: number;
  /** The envelope's own length. */
  length: number;
  /** The envelope times the lane shows. */
  viewStart: number;
  viewEnd: number;
  /** Where the lane sits on the clip's timeline. */
  tlStart: number;
  tlEnd: number;
  /** The history key of its point edits. */
  key: string;
}

export function soundRows(doc: EditorDoc, spans: readonly Span[], duration: number): SoundRow[] {
  const rows: SoundRow[] = [
    {
      kind: "voice",
      id: "voice",
      name: "",
      points: doc.voiceVolume,
      maxDb: VOICE_DB.max,
      length: duration,
      viewStart: 0,
      viewEnd: duration,
      tlStart: 0,
      tlEnd: duration,
      key: VOICE_KEY,
    },
  ];
  doc.musics.forEach((m, index) => {
    const from = Math.max(0, m.start);
    const to = Math.min(duration, m.end);
    if (!(to > from)) return;
    rows.push({
      kind: "music",
      index,
      id: `music-${m.id}`,
      name: m.name,
      points: m.volume ?? [],
      maxDb: MEDIA_DB.max,
      length: m.end - m.start,
      viewStart: from - m.start,
      viewEnd: to - m.start,
      tlStart: from,
      tlEnd: to,
      key: musicKey(index, ["volume"]),
    });
  });
  for (const track of audibleBrollTracks(doc, spans)) {
    rows.push({
      kind: "broll",
      segment: track.segment,
      window: track.window,
      id: `broll-${track.segment}-${track.window}-${track.tlStart}`,
      name: track.broll.name,
      points: track.broll.volume,
      maxDb: MEDIA_DB.max,
      length: track.broll.end - track.broll.start,
      viewStart: track.offStart,
      viewEnd: track.offEnd,
      tlStart: track.tlStart,
      tlEnd: track.tlEnd,
      key: brollVolumeKey(track.segment, track.window),
    });
  }
  return rows;
}

/** A row's level at a timeline time; null when the row is not heard there. */
export function rowLevelAt(row: SoundRow, t: number): number | null {
  if (t < row.tlStart || t > row.tlEnd) return null;
  return levelAt(row.points, row.viewStart + (t - row.tlStart));
}
