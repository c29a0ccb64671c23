// Exporting one clip to a file the user picks: the save dialog, the start of
// `export_clip`, its "export://progress" events for that clip, and the end
// (done, done in HD instead of Full HD, failed, or cancelled).
import { createSignal, onCleanup, type Accessor } from "solid-js";
import { invoke, listen, type Unlisten } from "../bridge";
import { t } from "../i18n";
import { saveFile, withExtension } from "../shared/TypedPath";
import { normaliseError, plainError, type ErrorPayload } from "../lib/errors";
import { cleanFileName } from "../videos/records";
import { missingFamilies } from "../styles/fonts";

export type ExportQuality = "hd" | "full_hd";

import type { ExportProgress } from "../bridge/eventTypes";
export type { ExportProgress };

export type ExportState =
  | { phase: "idle" }
  | { phase: "exporting"; clipId: string; stage: string; fraction: number; cancelling: boolean }
  | { phase: "done"; clipId: string; path: string; hdFallback: boolean; missingFonts: string[] }
  | { phase: "failed"; clipId: string; error: ErrorPayload; retry: (() => void) | null };

export interface ExportRequest {
  clipId: string;
  title: string | null | undefined;
  quality: ExportQuality;
  /** The render plan to send; null when there is none to export. */
  plan: () => Promise<unknown>;
  /** Called before the save dialog opens (playback pauses). */
  before?: () => void;
}

/** Full HD is offered unless the video is known to be shorter than 792 pixels. */
export function fullHdOffered(height: number | null | undefined): boolean {
  return height === null || height === undefined || height <= 0 || height >= 792;
}

/** The chosen path with ".mp4" added when it does not end with it (in any case). */
export function withMp4(path: string): string {
  return withExtension(path, "mp4");
}

/** The overlay's line for the stage the export is in. */
export function stageText(stage: string, fraction: number): string {
  const percent = `${Math.round(Math.min(1, Math.max(0, fraction)) * 100)}%`;
  if (stage === "preparing") return t("editor.export.overlay.preparing");
  if (stage === "fetching") return t("editor.export.overlay.fetching", { percent });
  return t("editor.export.overlay.rendering", { percent });
}

/** What a "failed" event carries, or the catalogue's text when it carries nothing. */
export function exportFailure(error: ExportProgress["error"]): ErrorPayload {
  if (typeof error === "string" && error.trim() !== "") return { message: error, support: false };
  return normaliseError(error ?? null, plainError("editor.export.failed"));
}

export interface ClipExport {
  state: Accessor<ExportState>;
  busy: () => boolean;
  start: (request: ExportRequest) => Promise<void>;
  cancel: () => void;
  dismiss: () => void;
}

/** The families a render plan's caption and texts are drawn in. */
export function planFamilies(plan: unknown): string[] {
  const p = plan as { caption?: { style?: { base?: { font?: unknown } } } | null; texts?: { style?: { font?: unknown } }[] } | null;
  const families = [p?.caption?.style?.base?.font, ...(Array.isArray(p?.texts) ? p.texts.map((text) => text?.style?.font) : [])];
  return families.filter((family): family is string => typeof family === "string");
}

/** One export at a time for the calling page; its listener ends with the page. */
export function createClipExport(): ClipExport {
  const [state, setState] = createSignal<ExportState>({ phase: "idle" });
  const [choosing, setChoosing] = createSignal(false);
  let stop: Unlisten | null = null;
  // Whether `export_clip` has answered: a cancel asked before that is sent after it.
  let started = false;
  const unlisten = () => {
    stop?.();
    stop = null;
  };
  onCleanup(unlisten);

  const busy = () => choosing() || state().phase === "exporting";

  const follow = (request: ExportRequest, path: string, missingFonts: () => string[]) => (p: ExportProgress) => {
    const held = state();
    if (!p || p.clip_id !== request.clipId || held.phase !== "exporting") return;
    if (p.status === "running") {
      setState({ ...held, stage: p.stage, fraction: p.fraction });
      return;
    }
    unlisten();
    if (p.status === "completed") {
      setState({
        phase: "done",
        clipId: request.clipId,
        path,
        hdFallback: request.quality === "full_hd" && p.quality !== "full_hd",
        missingFonts: missingFonts(),
      });
    } else if (p.status === "failed") {
      setState({ phase: "failed", clipId: request.clipId, error: exportFailure(p.error), retry: () => void start(request) });
    } else {
      setState({ phase: "idle" });
    }
  };

  const start = async (request: ExportRequest): Promise<void> => {
    if (busy()) return;
    setChoosing(true);
    started = false;
    let path: string | null = null;
    try {
      request.before?.();
      const chosen = await saveFile(`${cleanFileName(request.title ?? "")}.mp4`, [
        { name: t("editor.export.fileFilter"), extensions: ["mp4"] },
      ]);
      if (!chosen) return;
      path = withMp4(chosen);
      setState({ phase: "exporting", clipId: request.clipId, stage: "preparing", fraction: 0, cancelling: false });
    } finally {
      setChoosing(false);
    }
    const startFailed = (caught: unknown) => {
      unlisten();
      const now = state();
      // Cancelled before it could start: there is nothing to report.
      if (now.phase === "exporting" && now.cancelling) {
        setState({ phase: "idle" });
        return;
      }
      setState({ phase: "failed", clipId: request.clipId, error: normaliseError(caught, plainError("editor.export.startFailed")), retry: null });
    };
    try {
      // Listening first: the export's first events may come before its reply.
      unlisten();
      let missingFonts: string[] = [];
      stop = await listen("export://progress", follow(request, path, () => missingFonts));
      const plan = await request.plan();
      if (!plan) return startFailed(null);
      // The renderer draws a family that is not installed in a standard font; the outcome says so.
      void missingFamilies(planFamilies(plan)).then((missing) => (missingFonts = missing));
      await invoke("export_clip", { clipId: request.clipId, outputPath: path, plan, quality: request.quality });
      started = true;
      const now = state();
      if (now.phase === "exporting" && now.cancelling) sendCancel(now.clipId);
    } catch (caught) {
      startFailed(caught);
    }
  };

  // The overlay closes on the "cancelled" event; a cancel that fails to send changes nothing.
  const sendCancel = (clipId: string) => {
    invoke("cancel_export", { clipId }).catch(() => {
      const now = state();
      if (now.phase === "exporting") setState({ ...now, cancelling: false });
    });
  };

  const cancel = () => {
    const held = state();
    if (held.phase !== "exporting" || held.cancelling) return;
    setState({ ...held, cancelling: true });
    if (started) sendCancel(held.clipId);
  };

  const dismiss = () => {
    if (state().phase !== "exporting") setState({ phase: "idle" });
  };

  return { state, busy, start, cancel, dismiss };
}
