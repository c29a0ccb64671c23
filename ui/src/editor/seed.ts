// The document a clip was rendered from: its segments (or its stored plan's,
// when that carries B-roll the editor can show), the run's layout, captions,
// music and logo, and no edits of the user's own.
import type { CaptionStyle } from "../styles/records";
import {
  clamp,
  defaultCensor,
  WATERMARK_SIZE,
  type Broll,
  type EditorDoc,
  type EditorSegment,
  type EditorWindow,
  type Keyframe,
  type Layout,
  type View,
} from "./document";
import { durationOf, spansOf, type Silence } from "./spans";

export interface PlanView {
  cx: number;
  cy: number;
  zoom: number;
  aspect?: number | null;
}

export interface PlanKey {
  t_ms: number;
  view: PlanView;
  ease: Keyframe["ease"];
}

export interface PlanWindow {
  frame: { x: number; y: number; w: number; h: number };
  facecam?: boolean;
  contain?: boolean;
  src: PlanView;
  keys?: PlanKey[] | null;
  broll?: {
    asset_id: string;
    media: "footage" | "image";
    dims: { w: number; h: number };
    src_start_ms: number;
    src_end_ms: number;
    view: PlanView;
    keys?: PlanKey[] | null;
    muted: boolean;
    volume?: { t_ms: number; db: number }[];
  } | null;
}

/** The part of a stored render plan the seed reads. */
export interface StoredPlan {
  ratio?: string;
  segments?: { src_start_ms: number; src_end_ms: number; windows: PlanWindow[] }[];
}

export interface RunConfig {
  layout?: { mode?: string; ratio?: string; quality?: string };
  captions?: { enabled?: boolean; style?: CaptionStyle; x?: number; y?: number; size?: number };
  branding?: { watermark_path?: string | null; x?: number; y?: number; size?: number; opacity?: number };
}

export interface SeedInput {
  clip: {
    segments: { start_ms: number; end_ms: number }[];
    edit: { music_asset_id?: string | null; color_effect?: string | null } | null;
  };
  config: RunConfig | null;
  plan: StoredPlan | null;
  hasTranscript: boolean;
  silences: readonly Silence[];
  snapWindowMs: number;
  /** Library asset id to its file and name. */
  assets: ReadonlyMap<string, { path: string; name: string }>;
  watermarkPaths: ReadonlySet<string>;
}

// The run's mode texts the render knows, spelled as it reads them, with the
// layout each one drew and whether its windows followed faces. A clip opens
// as it was rendered; any other text opens as a plain fill.
const RUN_MODES = new Map<string, { layout: Layout; follows: boolean }>([
  ["static", { layout: "Fill", follows: false }],
  ["Static", { layout: "Fill", follows: false }],
  ["face", { layout: "Fill", follows: true }],
  ["fit", { layout: "Fit", follows: false }],
  ["Fit", { layout: "Fit", follows: false }],
  ["Split", { layout: "Split", follows: true }],
  ["Three", { layout: "Three", follows: true }],
  ["Four", { layout: "Four", follows: true }],
  ["facecam", { layout: "Facecam", follows: true }],
  ["Facecam", { layout: "Facecam", follows: true }],
  ["ScreenShare", { layout: "ScreenShare", follows: true }],
  ["Gameplay", { layout: "Gameplay", follows: true }],
]);

const runMode = (mode: string | undefined) => RUN_MODES.get(mode ?? "") ?? { layout: "Fill" as const, follows: false };

export const modeLayout = (mode: string | undefined): Layout => runMode(mode).layout;

const view = (v: PlanView): View => ({ cx: v.cx, cy: v.cy, zoom: v.zoom, aspect: v.aspect ?? null });
const keysOf = (keys: PlanKey[] | null | undefined): Keyframe[] | null =>
  keys && keys.length > 0 ? keys.map((k) => ({ t: k.t_ms, view: view(k.view), ease: k.ease })) : null;

function windowFromPlan(w: PlanWindow, assets: SeedInput["assets"]): EditorWindow {
  const out: EditorWindow = { frame: { ...w.frame }, src: view(w.src), keys: keysOf(w.keys), follows: null };
  if (w.facecam) out.kind = "facecam";
  if (w.contain) out.contain = true;
  if (w.broll) {
    const b = w.broll;
    const asset = assets.get(b.asset_id);
    const broll: Broll = {
      assetId: b.asset_id,
      path: asset?.path ?? "",
      name: asset?.name ?? "",
      media: b.media,
      dims: { ...b.dims },
      start: b.src_start_ms,
      end: b.src_end_ms,
      view: view(b.view),
      keys: keysOf(b.keys),
      muted: b.muted,
      volume: (b.volume ?? []).map((p) => ({ t: p.t_ms, db: p.db })),
    };
    out.broll = broll;
  }
  return out;
}

/** Whether the stored plan's segments can stand for the clip's. */
export function planTakesOver(plan: StoredPlan | null, input: Pick<SeedInput, "clip" | "assets">): boolean {
  const segs = plan?.segments;
  const clipSegs = input.clip.segments;
  if (!segs || segs.length === 0 || clipSegs.length === 0) return false;
  const brolls = segs.flatMap((s) => s.windows.flatMap((w) => (w.broll ? [w.broll] : [])));
  if (brolls.length === 0 || !brolls.every((b) => input.assets.has(b.asset_id))) return false;
  const first = clipSegs[0]!.start_ms;
  const last = clipSegs[clipSegs.length - 1]!.end_ms;
  return segs.every(
    (s, i) => s.src_end_ms > s.src_start_ms && (i === 0 || s.src_start_ms >= segs[i - 1]!.src_end_ms) && s.src_start_ms >= first && s.src_end_ms <= last,
  );
}

export function seedDocument(input: SeedInput): EditorDoc {
  const config = input.config ?? {};
  const mode = config.layout?.mode;
  const layout = modeLayout(mode);
  const takeOver = planTakesOver(input.plan, input);
  const segments: EditorSegment[] = takeOver
    ? input.plan!.segments!.map((s) =>
        s.windows.some((w) => w.broll)
          ? { start_ms: s.src_start_ms, end_ms: s.src_end_ms, layout: "Custom", windows: s.windows.map((w) => windowFromPlan(w, input.assets)) }
          : { start_ms: s.src_start_ms, end_ms: s.src_end_ms, layout, windows: null },
      )
    : input.clip.segments.map((s) => ({ start_ms: s.start_ms, end_ms: s.end_ms, layout, windows: null }));
  const snapCuts = !takeOver;
  // The plan's cuts are snapped already.
  const duration = durationOf(spansOf(segments, snapCuts, input.silences, input.snapWindowMs));
  const whole = { start: 0, end: duration };

  const effect = input.clip.edit?.color_effect;
  const captions = config.captions;
  const musicId = input.clip.edit?.music_asset_id;
  const song = musicId ? input.assets.get(musicId) : undefined;
  const branding = config.branding;
  const logo = branding?.watermark_path;

  return {
    segments,
    colorFx: effect && effect !== "original" && duration > 0 ? [{ effect, ...whole }] : [],
    wordEdits: new Map(),
    ratio: config.layout?.ratio || "none",
    faceTracking: runMode(mode).follows,
    snapCuts,
    texts: [],
    caption:
      captions?.enabled && captions.style && input.hasTranscript && duration > 0
        ? { ...whole, full: true, style: captions.style, x: captions.x ?? 0.5, y: captions.y ?? 0.82, size: captions.size ?? 50 }
        : null,
    censor: defaultCensor(),
    musics: musicId && song && duration > 0 ? [{ id: 1, ...whole, assetId: musicId, path: song.path, name: song.name }] : [],
    voiceVolume: [],
    watermarks:
      logo && input.watermarkPaths.has(logo) && duration > 0
        ? [
            {
              id: 1,
              ...whole,
              path: logo,
              x: (branding.x ?? 85) / 100,
              y: (branding.y ?? 8) / 100,
              size: clamp(Math.round(branding.size ?? 12), WATERMARK_SIZE.min, WATERMARK_SIZE.max),
              opacity: clamp(Math.round(branding.opacity ?? 100), 0, 100),
            },
          ]
        : [],
  };
}
