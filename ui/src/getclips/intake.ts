// The media intake: a dropped, browsed or linked source, probed by the backend.
import { createSignal } from "solid-js";
import { useEvent } from "../bridge";
import { t } from "../i18n";
import { pickFile } from "../lib/dialogs";
import { normaliseError, plainError, type ErrorPayload } from "../lib/errors";

export const VIDEO_EXTENSIONS = ["mp4", "mov", "mkv", "webm", "avi", "wmv", "flv", "m4v", "ts", "mts"];

/** The extension of a path's last component, lower case; none when its only dot leads. */
export function extensionOf(path: string): string | null {
  const name = path.split(/[/\\]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : null;
}

export function accepted(path: string, extensions: readonly string[]): boolean {
  const ext = extensionOf(path);
  return ext !== null && extensions.includes(ext);
}

export type DragState = "idle" | "valid" | "invalid";

export interface IntakeOptions<T> {
  extensions: readonly string[];
  filterKey: string;
  probeFile: (path: string) => Promise<T>;
  probeLink: (url: string) => Promise<T>;
  onStart: () => void;
  onPicked: (result: T) => void;
  fallbacks: { badFile: string; badType: string; badLink: string };
}

interface DragPayload {
  paths?: string[];
}

export function createMediaIntake<T>(options: IntakeOptions<T>) {
  const [dragState, setDragState] = createSignal<DragState>("idle");
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal<ErrorPayload | null>(null);
  const [link, setLink] = createSignal("");

  const run = async (probe: () => Promise<T>, fallback: string): Promise<boolean> => {
    setError(null);
    setLoading(true);
    options.onStart();
    try {
      options.onPicked(await probe());
      return true;
    } catch (caught) {
      setError({ ...normaliseError(caught, plainError(fallback)), support: false });
      return false;
    } finally {
      setLoading(false);
    }
  };

  const pickPath = (path: string) => run(() => options.probeFile(path), options.fallbacks.badFile);

  const pickLink = async () => {
    const url = link().trim();
    if (!url || loading()) return;
    if (await run(() => options.probeLink(url), options.fallbacks.badLink)) setLink("");
  };

  const openDialog = async () => {
    if (loading()) return;
    const path = await pickFile([{ name: t(options.filterKey), extensions: [...options.extensions] }]).catch(() => null);
    if (path) await pickPath(path);
  };

  useEvent<DragPayload>("window://drag-enter", (payload) => {
    const paths = payload?.paths ?? [];
    if (paths.length === 0) return;
    setDragState(paths.every((p) => accepted(p, options.extensions)) ? "valid" : "invalid");
  });
  useEvent("window://drag-leave", () => setDragState("idle"));
  useEvent<DragPayload>("window://drag-drop", (payload) => {
    setDragState("idle");
    const first = payload?.paths?.[0];
    if (!first || loading()) return;
    if (accepted(first, options.extensions)) void pickPath(first);
    else setError(plainError(options.fallbacks.badType));
  });

  return {
    dragState,
    loading,
    error,
    link,
    setLink,
    pickPath,
    pickLink,
    openDialog,
    clearError: () => setError(null),
  };
}
