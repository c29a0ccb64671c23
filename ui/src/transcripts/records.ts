// The records of the Transcripts page and the values drawn from them: list
// rows, speaker colours, language names, durations, badges and previews.
import { formatClock } from "../getclips/config";
import { VIDEO_EXTENSIONS } from "../getclips/intake";
import type { MediaProbe, MediaSourceInput, UrlProbe } from "../bridge/commandTypes";
import type { Job } from "../lib/types";

export interface TranscriptVideo {
  id: string;
  title: string;
  source_type: string;
  media_kind?: string | null;
  local_path?: string | null;
  duration_secs: number | null;
  created_at: string;
}

export interface TranscriptSummary {
  language: string;
  duration_ms: number;
  word_count: number;
  speaker_count: number | null;
  preview: string;
  offset_ms?: number;
  edited_at?: string | null;
}

export interface TranscriptListRow {
  video: TranscriptVideo;
  origin: "clips" | "transcribe";
  status: string | null;
  job_id: string | null;
  transcript: TranscriptSummary | null;
}

/** A source as its probe (`probe_media` or `probe_url`) answered. */
export type PickedSource = ({ type: "file" } & MediaProbe) | ({ type: "url" } & UrlProbe);

export const AUDIO_EXTENSIONS = ["mp3", "wav", "m4a", "aac", "ogg", "oga", "opus", "flac", "wma"];
export const MEDIA_EXTENSIONS = [...VIDEO_EXTENSIONS, ...AUDIO_EXTENSIONS];

/** The source as `create_transcription` takes it: only the fields of its type. */
export function transcriptionSource(source: PickedSource): MediaSourceInput {
  if (source.type === "url") {
    const { url, title, duration_secs, thumbnail_url, extractor } = source;
    return { type: "url", url, title, duration_secs, thumbnail_url, extractor };
  }
  const { path, file_name, duration_secs, has_video, width, height, fps, file_size_bytes } = source;
  return { type: "file", path, file_name, duration_secs, has_video, width, height, fps, file_size_bytes };
}

/** Speaker n's colour: golden-angle hues at one lightness and chroma. */
export function speakerColour(id: number): string {
  const hue = Math.round((((id * 137.508) % 360) + 360) % 360);
  return `oklch(0.7 0.13 ${hue})`;
}

export const NO_SPEAKER_COLOUR = "oklch(0.7 0 0)";

/** Milliseconds as h:mm:ss from one hour on, else m:ss. */
export function formatMs(ms: number): string {
  return formatClock(ms / 1000);
}

// The speech recogniser's English language names and their codes.
const LANGUAGE_CODES: Record<string, string> = {
  english: "en", chinese: "zh", german: "de", spanish: "es", russian: "ru", korean: "ko", french: "fr",
  japanese: "ja", portuguese: "pt", turkish: "tr", polish: "pl", catalan: "ca", dutch: "nl", arabic: "ar",
  swedish: "sv", italian: "it", indonesian: "id", hindi: "hi", finnish: "fi", vietnamese: "vi", hebrew: "he",
  ukrainian: "uk", greek: "el", malay: "ms", czech: "cs", romanian: "ro", danish: "da", hungarian: "hu",
  tamil: "ta", norwegian: "no", thai: "th", urdu: "ur", croatian: "hr", bulgarian: "bg", lithuanian: "lt",
  latin: "la", maori: "mi", malayalam: "ml", welsh: "cy", slovak: "sk", telugu: "te", persian: "fa",
  latvian: "lv", bengali: "bn", serbian: "sr", azerbaijani: "az", slovenian: "sl", kannada: "kn",
  estonian: "et", macedonian: "mk", breton: "br", basque: "eu", icelandic: "is", armenian: "hy",
  nepali: "ne", mongolian: "mn", bosnian: "bs", kazakh: "kk", albanian: "sq", swahili: "sw", galician: "gl",
  marathi: "mr", punjabi: "pa", sinhala: "si", khmer: "km", shona: "sn", yoruba: "yo", somali: "so",
  afrikaans: "af", occitan: "oc", georgian: "ka", belarusian: "be", tajik: "tg", sindhi: "sd", gujarati: "gu",
  amharic: "am", yiddish: "yi", lao: "lo", uzbek: "uz", faroese: "fo", "haitian creole": "ht", pashto: "ps",
  turkmen: "tk", nynorsk: "nn", maltese: "mt", sanskrit: "sa", luxembourgish: "lb", myanmar: "my",
  tibetan: "bo", tagalog: "tl", malagasy: "mg", assamese: "as", tatar: "tt", hawaiian: "haw", lingala: "ln",
  hausa: "ha", bashkir: "ba", javanese: "jv", sundanese: "su", cantonese: "yue",
};

function upperFirst(text: string, locale: string): string {
  const first = text.codePointAt(0);
  if (first === undefined) return text;
  const head = String.fromCodePoint(first);
  return head.toLocaleUpperCase(locale) + text.slice(head.length);
}

/** A language code for a stored language text: a recogniser name or a plain code. */
export function languageCode(text: string | null | undefined): string | null {
  const key = (text ?? "").trim().toLowerCase();
  return LANGUAGE_CODES[key] ?? (/^[a-z]{2,3}$/.test(key) ? key : null);
}

/** The transcript's language named in the interface language, else as stored; nothing for "unknown". */
export function languageName(text: string | null | undefined, locale: string): string {
  const stored = (text ?? "").trim();
  if (stored.toLowerCase() === "unknown") return "";
  const code = languageCode(stored);
  if (code) {
    try {
      const named = new Intl.DisplayNames([locale], { type: "language" }).of(code);
      if (named && named.toLowerCase() !== code) return upperFirst(named, locale);
    } catch {
      /* no display names here: the stored text below */
    }
  }
  return upperFirst(stored, locale);
}

export function originLabel(row: TranscriptListRow): { key: string; icon: "sparkles" | "plug" | "audio" | "film" } {
  if (row.origin === "clips") return { key: "transcripts.common.fromGetClips", icon: "sparkles" };
  if (row.video.source_type === "url") return { key: "transcripts.card.origin.link", icon: "plug" };
  if (row.video.media_kind === "audio") return { key: "transcripts.card.origin.audio", icon: "audio" };
  return { key: "transcripts.card.origin.video", icon: "film" };
}

/** The row's length in milliseconds: the transcript's, else the video's, else none. */
export function rowDurationMs(row: TranscriptListRow): number | null {
  if (row.transcript) return row.transcript.duration_ms;
  return row.video.duration_secs != null ? row.video.duration_secs * 1000 : null;
}

const WORKING = new Set(["queued", "running"]);

/**
 * Whether the row's transcription was stopped by an exit and waits for Resume. The page's current run
 * speaks for its own video: the list is not fetched again when it resumes.
 */
export function rowInterrupted(row: TranscriptListRow, run: Pick<Job, "video_id" | "status"> | null): boolean {
  if (run && run.video_id === row.video.id) return run.status === "paused";
  return row.status === "paused";
}

/**
 * The badge of a row (a key), or none. `live` is whether the row's video is the run on the page;
 * an interrupted one is not transcribing, whether live or not.
 */
export function rowBadge(row: TranscriptListRow, live: boolean, interrupted = false): string | null {
  if (interrupted) return "transcripts.card.status.interrupted";
  if (live || WORKING.has(row.status ?? "")) return "transcripts.card.status.transcribing";
  if (row.transcript) return null;
  return row.status === "cancelled" ? "transcripts.card.status.cancelled" : "transcripts.card.status.unfinished";
}

/** The preview line: the transcript's own text, or the key of what stands in for it. */
export function rowPreview(row: TranscriptListRow, live: boolean, interrupted = false): { text: string } | { key: string } {
  if (row.transcript) {
    const text = row.transcript.preview.trim();
    return text ? { text } : { key: "transcripts.card.preview.noSpeech" };
  }
  return { key: live && !interrupted ? "transcripts.card.preview.transcribing" : "transcripts.card.preview.unfinished" };
}

export function canRetry(row: TranscriptListRow, live: boolean): boolean {
  return !row.transcript && !live && row.job_id !== null;
}

/** At most six dots, for speakers 1 to n. */
export function speakerDots(count: number | null | undefined): number[] {
  const n = Math.max(0, Math.min(6, Math.floor(count ?? 0)));
  return Array.from({ length: n }, (_, i) => i + 1);
}
