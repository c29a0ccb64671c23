// The library's records and the rules its tabs and the add-media dialog follow:
// which files each kind takes, what part of a file an import keeps, tags.
import { t } from "../i18n";

import type { Asset, AssetKind } from "./assetTypes";

// The records as the backend writes them (generated).
export type { Asset, AssetKind };

/** What the backend imports: a local file, or a link with what its probe said. */
export type AssetSourceInput =
  | { type: "file"; path: string }
  | { type: "url"; url: string; title: string; duration_secs: number };

/** A source picked in the add-media dialog, with what the dialog shows of it. */
export interface PickedSource {
  label: string;
  durationSecs: number;
  hasVideo: boolean | null;
  localPath: string | null;
  thumbnail: string | null;
  source: AssetSourceInput;
}

export interface KindRules {
  filterKey: string;
  extensions: readonly string[];
  link: boolean;
  trim: boolean;
  mute: boolean;
}

const AUDIO = "presets.fileFilter.audio";

// Images are only those the renderer can overlay, as the backend takes them:
// no vector drawings, no animations.
export const KIND_RULES: Record<AssetKind, KindRules> = {
  image: { filterKey: "presets.fileFilter.images", extensions: ["png", "jpg", "jpeg", "webp"], link: false, trim: false, mute: false },
  song: { filterKey: AUDIO, extensions: ["mp3", "wav", "m4a", "aac", "ogg", "flac"], link: true, trim: true, mute: false },
  footage: { filterKey: "presets.fileFilter.video", extensions: ["mp4", "mov", "webm", "mkv"], link: true, trim: true, mute: true },
  sfx: { filterKey: AUDIO, extensions: ["wav", "mp3", "m4a", "aac", "ogg", "flac"], link: false, trim: true, mute: false },
};

export const LOGO_EXTENSIONS = ["png", "jpg", "jpeg", "webp"] as const;
export const FONT_EXTENSIONS = ["ttf", "otf", "ttc"] as const;

export const TABS = ["fonts", "images", "watermarks", "songs", "footage", "sfx"] as const;
export type LibraryTab = (typeof TABS)[number];

export const TAB_KINDS: Partial<Record<LibraryTab, AssetKind>> = { images: "image", songs: "song", footage: "footage", sfx: "sfx" };

/** The tab the address asks for; anything else opens the fonts. */
export function tabFromQuery(value: unknown): LibraryTab {
  return typeof value === "string" && (TABS as readonly string[]).includes(value) ? (value as LibraryTab) : "fonts";
}

export const PAGE_SIZE = 24;
export const SEARCH_QUIET_MS = 250;
export const TAGS_SHOWN = 16;

/** The name an item shows: a blank or "Untitled" name reads as the catalogue's untitled. */
export function shownName(name: string | null | undefined): string {
  const trimmed = (name ?? "").trim();
  return trimmed === "" || trimmed === "Untitled" ? t("common.untitled") : trimmed;
}

/** The name an item is saved under. */
export function savedName(name: string): string {
  return name.trim() || "Untitled";
}

/** A tag filter with `tag` switched: added at the end, or taken out. */
export function toggleTag(tags: readonly string[], tag: string): string[] {
  return tags.includes(tag) ? tags.filter((held) => held !== tag) : [...tags, tag];
}

/** Tags after typing `text`: its trimmed form is added unless blank or already there (exact comparison). */
export function addTag(tags: readonly string[], text: string): string[] {
  const tag = text.trim();
  return tag === "" || tags.includes(tag) ? [...tags] : [...tags, tag];
}

/** Image columns for a window width. */
export function masonryColumns(width: number): number {
  if (width >= 1280) return 4;
  if (width >= 1024) return 3;
  if (width >= 640) return 2;
  return 1;
}

/** Item i goes to column i mod the column count. */
export function toColumns<T>(items: readonly T[], count: number): T[][] {
  const columns: T[][] = Array.from({ length: count }, () => []);
  items.forEach((item, i) => columns[i % count]!.push(item));
  return columns;
}

/** Whether the dialog offers a trim for this kind and source. */
export function trimApplies(kind: AssetKind, durationSecs: number): boolean {
  return KIND_RULES[kind].trim && durationSecs > 0;
}

/** The slider's end: the duration in whole seconds, at least one step. */
export function sliderMax(durationSecs: number): number {
  return durationSecs > 0 ? Math.max(1, Math.round(durationSecs)) : 0;
}

/** Within half a second of both ends counts as the whole file. */
export function keepsEverything(range: readonly [number, number], durationSecs: number): boolean {
  return range[0] <= 0.5 && range[1] >= durationSecs - 0.5;
}

/** The trim sent with an import: none when trimming does not apply or the whole length is kept. */
export function trimToSend(kind: AssetKind, durationSecs: number, range: readonly [number, number]): [number, number] | null {
  if (!trimApplies(kind, durationSecs) || keepsEverything(range, durationSecs)) return null;
  return [range[0], range[1]];
}

export function canAdd(kind: AssetKind, durationSecs: number, range: readonly [number, number], importing: boolean): boolean {
  if (importing) return false;
  return !trimApplies(kind, durationSecs) || range[1] - range[0] > 0;
}

/** A request id unique while the application runs. */
export function importRequestId(now = Date.now()): string {
  return `import-${now}-${Math.random().toString(36).slice(2, 10)}`;
}

/** The last component of a path, either separator. */
export function baseName(path: string): string {
  return path.split(/[\\/]/).filter(Boolean).pop() ?? path;
}

export interface ImportProgress {
  request_id: string;
  stage: string;
  fraction: number | null;
  status: string;
  error: string | null;
}
