// The Get Clips configuration: its sections with their defaults and limits,
// the normalisation of any configuration read back, and the JSON sent with a
// run. Plain functions on plain records; the page keeps them in a store.
import type { PresetConfig, UrlProbe, VideoProbe } from "../bridge/commandTypes";
import { defaultCaptionStyle, type CaptionStyle } from "../styles/records";
import type {
  BrandingConfig,
  CaptionConfig,
  DetectionConfig,
  EditingStyleConfig,
  LayoutConfig,
  ModelConfig,
  PipelineConfig,
} from "./pipelineConfigTypes";

export const GENRES = ["podcast", "interview", "gameplay", "reaction", "vlog", "tutorial", "commentary", "custom"] as const;
export const RATIOS = ["9:16", "1:1", "4:5", "16:9", "none"] as const;
export const MODES = ["static", "face", "facecam", "fit"] as const;
export const QUALITIES = ["hd", "full_hd"] as const;
export const COLOR_EFFECTS: Record<string, string> = {
  original: "none",
  vivid: "saturate(1.6) contrast(1.08)",
  warm: "sepia(0.28) saturate(1.4) brightness(1.03)",
  vintage: "sepia(0.4) contrast(0.9) brightness(1.08) saturate(1.15)",
  faded: "contrast(0.82) brightness(1.14) saturate(0.82)",
  dramatic: "contrast(1.3) saturate(0.9) brightness(0.97)",
  bw: "grayscale(1) contrast(1.12)",
  noir: "grayscale(1) contrast(1.5) brightness(0.92)",
};
export const BUILT_IN_MODEL = "qwen3.5-9b";
export const FULL_HD_MIN_HEIGHT = 792;

/** A source as its probe (`probe_video` or `probe_url`) answered. */
export type FileSource = { type: "file" } & VideoProbe;
export type UrlSource = { type: "url" } & UrlProbe;

export type Source = FileSource | UrlSource;

// The sections as the backend reads them (the generated records), with what
// only the form keeps: a custom genre's own text.
export interface Detection extends DetectionConfig {
  custom_genre: string;
  clip_length: [number, number];
}
export type Captions = CaptionConfig;
export type Branding = BrandingConfig;
export type Layout = LayoutConfig;
export type EditingStyle = EditingStyleConfig;
export type ModelChoice = ModelConfig;

export interface Sections {
  detection: Detection;
  captions: Captions;
  branding: Branding;
  layout: Layout;
  editing_style: EditingStyle;
  model: ModelChoice;
}

export interface WizardForm extends Sections {
  source: Source | null;
  range: [number, number];
}

export const DEFAULT_RANGE: [number, number] = [0, 600];

export function defaultSections(): Sections {
  return {
    detection: { genre: "podcast", custom_genre: "", clip_length: [15, 60], prompt: "", max_clips: null },
    captions: { enabled: true, x: 0.5, y: 0.82, size: 50, style: defaultCaptionStyle() },
    branding: { watermark_path: null, x: 85, y: 8, size: 12, opacity: 100 },
    layout: { ratio: "9:16", mode: "face", quality: "hd" },
    editing_style: {
      enabled: true,
      sfx: false,
      music: "None",
      color_effect: "original",
      color_effect_auto: false,
      broll: false,
      prompt: "",
      music_pool: [],
      broll_pool: [],
    },
    model: { provider: "local", model: BUILT_IN_MODEL },
  };
}

export function defaultForm(): WizardForm {
  return { source: null, range: [...DEFAULT_RANGE], ...defaultSections() };
}

// ---- reading back ------------------------------------------------------------

type Loose = Record<string, unknown>;

const isRecord = (v: unknown): v is Loose => v !== null && typeof v === "object" && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const num = (v: unknown, fallback: number) => (finite(v) ? v : fallback);
const text = (v: unknown, fallback: string) => (typeof v === "string" ? v : fallback);
const bool = (v: unknown, fallback: boolean) => (typeof v === "boolean" ? v : fallback);
const roundTo2 = (v: number) => Math.round(v * 100) / 100;

/** Whole seconds pair [lo, hi] from stored members, the default when unreadable. */
function pair(v: unknown, fallback: [number, number]): [number, number] {
  return Array.isArray(v) && v.length === 2 && finite(v[0]) && finite(v[1]) ? [v[0], v[1]] : [...fallback];
}

export function normaliseMaxClips(v: unknown): number | null {
  if (!finite(v) || v < 1) return null;
  return clamp(Math.round(v), 1, 100);
}

/**
 * `fromPreset`: a saved configuration or a previous run, where the genre was
 * sent as free text; the form's own saved state keeps genre and custom text.
 */
function normaliseDetection(raw: unknown, fromPreset: boolean): Detection {
  const d = defaultSections().detection;
  const r = isRecord(raw) ? raw : {};
  let genre = text(r.genre, d.genre);
  let custom = text(r.custom_genre, d.custom_genre);
  if (fromPreset && !(GENRES as readonly string[]).includes(genre)) {
    custom = genre;
    genre = "custom";
  } else if (fromPreset && genre === "custom") {
    custom = "";
  }
  return {
    genre,
    custom_genre: custom,
    clip_length: pair(r.clip_length, d.clip_length),
    prompt: text(r.prompt, d.prompt),
    max_clips: normaliseMaxClips(r.max_clips),
  };
}

const POSITIONS: Record<string, number> = { top: 0.18, middle: 0.5, bottom: 0.82 };

/** A caption style from the flat members older versions stored. */
function styleFromFlat(r: Loose): CaptionStyle {
  const base = {
    font: text(r.font, "Inter"),
    weight: num(r.weight, 600),
    uppercase: true,
    color: text(r.color, "#ffffff"),
    shadow: { offset: 0.04, color: "#000000", opacity: 0.35 },
  };
  if (r.style === "karaoke") {
    return {
      base,
      active: {
        color: text(r.highlight_fg, "#0b0f14"),
        box: { color: text(r.highlight_bg, "#f59e0b"), opacity: 1, padX: 0.28, padY: 0.22, radius: 0.24 },
      },
    };
  }
  if (r.style === "highlight") return { base, active: { color: text(r.highlight_bg, "#f59e0b") } };
  return { base };
}

function normaliseCaptions(raw: unknown): Captions {
  const d = defaultSections().captions;
  const r = isRecord(raw) ? raw : {};
  let style = d.style;
  if (isRecord(r.style)) style = r.style as unknown as CaptionStyle;
  else if ("font" in r || "color" in r || "style" in r) style = styleFromFlat(r);
  let x = d.x;
  let y = d.y;
  if (finite(r.x) && finite(r.y)) {
    x = r.x;
    y = r.y;
  } else if ("position" in r || "offset_y" in r) {
    const base = POSITIONS[text(r.position, "bottom")] ?? POSITIONS.bottom!;
    x = 0.5;
    y = clamp(base + clamp(num(r.offset_y, 0), -30, 30) / 100, 0, 1);
  }
  return {
    enabled: bool(r.enabled, true),
    x: clamp(x, 0, 1),
    y: clamp(y, 0, 1),
    size: clamp(Math.round(num(r.size, d.size)), 10, 100),
    style,
  };
}

function normaliseBranding(raw: unknown): Branding {
  const d = defaultSections().branding;
  const r = isRecord(raw) ? raw : {};
  return {
    watermark_path: typeof r.watermark_path === "string" && r.watermark_path !== "" ? r.watermark_path : null,
    x: roundTo2(clamp(num(r.x, d.x), 0, 100)),
    y: roundTo2(clamp(num(r.y, d.y), 0, 100)),
    size: clamp(Math.round(num(r.size, d.size)), 4, 40),
    opacity: clamp(Math.round(num(r.opacity, d.opacity)), 0, 100),
  };
}

/** Only the portrait ratio and the source's own let the user pick a mode. */
export function allowsModeChoice(ratio: string): boolean {
  return ratio === "9:16" || ratio === "none";
}

export function reframeMode(ratio: string, mode: string): string {
  if (!allowsModeChoice(ratio)) return "fit";
  return (MODES as readonly string[]).includes(mode) ? mode : "fit";
}

function normaliseLayout(raw: unknown): Layout {
  const r = isRecord(raw) ? raw : {};
  const ratio = (RATIOS as readonly string[]).includes(r.ratio as string) ? (r.ratio as string) : "9:16";
  const quality = (QUALITIES as readonly string[]).includes(r.quality as string) ? (r.quality as string) : "hd";
  return { ratio, mode: reframeMode(ratio, text(r.mode, "face")), quality };
}

function normaliseEditing(raw: unknown): EditingStyle {
  const d = defaultSections().editing_style;
  const r = isRecord(raw) ? raw : {};
  const pool = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
  return {
    enabled: bool(r.enabled, d.enabled),
    sfx: bool(r.sfx, d.sfx),
    music: text(r.music, d.music),
    color_effect: text(r.color_effect, d.color_effect),
    color_effect_auto: bool(r.color_effect_auto, d.color_effect_auto),
    broll: bool(r.broll, d.broll),
    prompt: text(r.prompt, d.prompt),
    music_pool: pool(r.music_pool),
    broll_pool: pool(r.broll_pool),
  };
}

function normaliseModel(raw: unknown): ModelChoice {
  const r = isRecord(raw) ? raw : {};
  const provider = r.provider === "openai" ? "openai" : "local";
  const model = typeof r.model === "string" && r.model !== "" ? r.model : provider === "local" ? BUILT_IN_MODEL : "";
  return { provider, model };
}

export function normaliseSections(raw: unknown, fromPreset: boolean): Sections {
  const r = isRecord(raw) ? raw : {};
  return {
    detection: normaliseDetection(r.detection, fromPreset),
    captions: normaliseCaptions(r.captions),
    branding: normaliseBranding(r.branding),
    layout: normaliseLayout(r.layout),
    editing_style: normaliseEditing(r.editing_style),
    model: normaliseModel(r.model),
  };
}

function normaliseSource(raw: unknown): Source | null {
  if (!isRecord(raw) || (raw.type !== "file" && raw.type !== "url")) return null;
  return raw as unknown as Source;
}

/** The wizard's own saved state; anything unreadable is treated as absent. */
export function readStoredForm(json: string | null): WizardForm | null {
  if (!json) return null;
  let raw: unknown;
  try {
    raw = JSON.parse(json);
  } catch {
    return null;
  }
  if (!isRecord(raw)) return null;
  const source = normaliseSource(raw.source);
  const range = pair(raw.range, source ? [0, source.duration_secs] : DEFAULT_RANGE);
  return { source, range, ...normaliseSections(raw, false) };
}

// ---- derived values ------------------------------------------------------------

export function sourceDimensions(form: WizardForm, fallback: { width: number; height: number } | null = null) {
  const s = form.source;
  if (s && s.width > 0 && s.height > 0) return { width: s.width, height: s.height };
  return fallback;
}

export function fullHdOffered(height: number | null | undefined): boolean {
  return height === null || height === undefined || height >= FULL_HD_MIN_HEIGHT;
}

export function effectiveQuality(quality: string, height: number | null | undefined): string {
  return fullHdOffered(height) ? quality : "hd";
}

export function sentGenre(detection: Detection): string {
  if (detection.genre !== "custom") return detection.genre;
  return detection.custom_genre.trim() || "custom";
}

/** The six sections as a saved configuration stores them: quality as chosen. */
export function presetSlices(sections: Sections): PresetConfig {
  const d = sections.detection;
  return {
    detection: { genre: sentGenre(d), clip_length: [...d.clip_length], prompt: d.prompt, max_clips: d.max_clips },
    captions: { ...sections.captions },
    branding: { ...sections.branding },
    layout: { ...sections.layout },
    editing_style: { ...sections.editing_style },
    model: { ...sections.model },
  };
}

/** The `PipelineConfig` of a run, typed from the backend's record: a key renamed on either side fails the type check. */
export function pipelineConfig(form: Sections & { range: [number, number] }, sourceHeight: number | null): PipelineConfig {
  const slices = presetSlices(form);
  return {
    range: [...form.range],
    ...slices,
    layout: { ...slices.layout, quality: effectiveQuality(form.layout.quality, sourceHeight) },
  };
}

// ---- the ratio's mode memory ---------------------------------------------------

/**
 * The mode chosen on a portrait (or source-ratio) frame is kept while the user
 * tries ratios that force "fit", and comes back with them.
 */
export function changeRatio(layout: Layout, remembered: string | null, ratio: string): { layout: Layout; remembered: string | null } {
  const memory = allowsModeChoice(layout.ratio) ? layout.mode : remembered;
  const mode = allowsModeChoice(ratio) ? reframeMode(ratio, memory ?? "fit") : "fit";
  return { layout: { ...layout, ratio, mode }, remembered: memory };
}

// ---- durations and the processing range -------------------------------------------

const two = (n: number) => String(n).padStart(2, "0");

/** Whole seconds as h:mm:ss from one hour on, else m:ss. */
export function formatClock(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export const MIN_RANGE_SECS = 120;

export type RangeCheck = "noSource" | "rangeTooShort" | "sourceTooShort" | null;

/**
 * What keeps the first step from passing. A source shorter than the smallest
 * clip length can never give a clip: it is named before the run, not after it.
 */
export function checkSourceStep(form: WizardForm): RangeCheck {
  if (!form.source) return "noSource";
  if (form.source.duration_secs < form.detection.clip_length[0]) return "sourceTooShort";
  if (form.range[1] - form.range[0] < MIN_RANGE_SECS) return "rangeTooShort";
  return null;
}
