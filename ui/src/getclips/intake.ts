// The media intake: a dropped, browsed or linked source, probed by the backend.
import { createSignal, onCleanup } from "solid-js";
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

/**
 * A file typed as an absolute path or a file: address, as a path; null for
 * anything else (a web link, a relative path).
 */
export function typedFilePath(text: string): string | null {
  const typed = text.trim();
  if (/^file:/i.test(typed)) {
    try {
      const url = new URL(typed);
      if (url.host !== "" && url.host !== "localhost") return null;
      const path = decodeURIComponent(url.pathname);
      return path.startsWith("/") ? path : null;
    } catch {
      return null;
    }
  }
  return typed.startsWith("/") ? typed : null;
}

/**
 * The first file a page drop names by its place: a file: address of a
 * uri-list, else a path or file: address given as text. A browser hands the
 * page a dropped file's content but never its place, so a plain file drop names none.
 */
export function droppedPath(data: Pick<DataTransfer, "getData">): string | null {
  const uris = data.getData("text/uri-list").split(/\r?\n/).filter((line) => line && !line.startsWith("#"));
  for (const uri of uris) {
    const path = typedFilePath(uri);
    if (path) return path;
  }
  return typedFilePath(data.getData("text/plain").split(/\r?\n/)[0] ?? "");
}

export type DragState = "idle" | "valid" | "invalid";

export interface IntakeOptions<T> {
  extensions: readonly string[];
  filterKey: string;
  /** `chosen`: picked in the native dialog or dropped on the window, so the backend may already show it. */
  probeFile: (path: string, chosen: boolean) => Promise<T>;
  probeLink: (url: string) => Promise<T>;
  onStart: () => void;
  onPicked: (result: T) => void;
  fallbacks: { badFile: string; badType: string; badLink: string };
}

// Said when Browse finds no file dialog, and when a page drop does not say where the file is.
export const NO_DIALOG_KEY = "getClips.source.noDialog";
export const DROP_WITHOUT_PATH_KEY = "getClips.source.dropNoPath";
export const PATH_NOT_ABSOLUTE_KEY = "getClips.source.pathNotAbsolute";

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

  // Set once Browse has found that no file dialog can be shown here (a web browser).
  const [dialogMissing, setDialogMissing] = createSignal(false);

  const pickPath = (path: string, chosen = false) => run(() => options.probeFile(path, chosen), options.fallbacks.badFile);

  /** A file named by its path (typed, dropped or from the dialog): its type first, then the backend's probe. */
  const pickNamedFile = async (path: string, chosen = false): Promise<boolean> => {
    if (!accepted(path, options.extensions)) {
      setError(plainError(options.fallbacks.badType));
      return false;
    }
    return pickPath(path, chosen);
  };

  // The link field also takes a file's absolute path or file: address.
  const pickLink = async () => {
    const text = link().trim();
    if (!text || loading()) return;
    const path = typedFilePath(text);
    // A bare file name or a relative path: only a full path says where the file is.
    if (!path && !/^[a-z][a-z0-9+.-]*:/i.test(text) && accepted(text, options.extensions)) {
      setError(plainError(PATH_NOT_ABSOLUTE_KEY));
      return;
    }
    const picked = path ? await pickNamedFile(path) : await run(() => options.probeLink(text), options.fallbacks.badLink);
    if (picked) setLink("");
  };

  const openDialog = async () => {
    if (loading()) return;
    let path: string | null;
    try {
      path = await pickFile([{ name: t(options.filterKey), extensions: [...options.extensions] }]);
    } catch {
      // No dialog could be shown: the page says so and offers the path field.
      setDialogMissing(true);
      return;
    }
    // The dialog's filter is only a view: a name typed into its location field
    // comes back whatever its type.
    if (path) await pickNamedFile(path, true);
  };

  // Drops on the page itself (in a web browser; the desktop window reports
  // its drops as window events instead). Without this the browser would
  // leave the page to show the dropped file.
  let pageDrags = 0;
  const onPageDragOver = (e: DragEvent) => {
    if (!e.dataTransfer?.types.includes("Files") && !e.dataTransfer?.types.includes("text/uri-list")) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    if (!loading()) setDragState("valid");
  };
  const onPageDragEnter = (e: DragEvent) => {
    pageDrags += 1;
    onPageDragOver(e);
  };
  const onPageDragLeave = () => {
    pageDrags = Math.max(0, pageDrags - 1);
    if (pageDrags === 0) setDragState("idle");
  };
  const onPageDrop = (e: DragEvent) => {
    if (!e.dataTransfer) return;
    e.preventDefault();
    pageDrags = 0;
    setDragState("idle");
    if (loading()) return;
    const path = droppedPath(e.dataTransfer);
    if (path) void pickNamedFile(path);
    else if (e.dataTransfer.files.length > 0) setError(plainError(DROP_WITHOUT_PATH_KEY));
  };
  window.addEventListener("dragenter", onPageDragEnter);
  window.addEventListener("dragover", onPageDragOver);
  window.addEventListener("dragleave", onPageDragLeave);
  window.addEventListener("drop", onPageDrop);
  onCleanup(() => {
    window.removeEventListener("dragenter", onPageDragEnter);
    window.removeEventListener("dragover", onPageDragOver);
    window.removeEventListener("dragleave", onPageDragLeave);
    window.removeEventListener("drop", onPageDrop);
  });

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
    if (accepted(first, options.extensions)) void pickPath(first, true);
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
    dialogMissing,
    clearError: () => setError(null),
  };
}
