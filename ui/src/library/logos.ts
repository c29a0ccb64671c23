// The saved logos, one list for the whole page: the Library's logo tab and the
// editor's logo menu both read it, and saving or deleting a logo anywhere
// refreshes it, so neither offers a logo the other has just deleted.
import { createSignal } from "solid-js";
import { invoke } from "../bridge";
import { t } from "../i18n";
import type { FileFilter } from "../lib/dialogs";
import { LOGO_EXTENSIONS } from "./media";

const [list, setList] = createSignal<string[] | null>(null);
const [failure, setFailure] = createSignal<{ error: unknown } | null>(null);

/** The logos' paths; null until the first answer. */
export const logos = list;

/** Why the last refresh failed, or null when it answered. */
export const logosFailure = failure;

/** The open dialog's filter for a logo: the images the renderer can overlay. */
export function logoFilters(): FileFilter[] {
  return [{ name: t("presets.fileFilter.images"), extensions: [...LOGO_EXTENSIONS] }];
}

/** Asks the backend for the list again; a failure is kept in `logosFailure`. */
export async function refreshLogos(): Promise<void> {
  setFailure(null);
  try {
    const answer = await invoke("list_watermarks");
    setList(Array.isArray(answer) ? answer : []);
  } catch (error) {
    setFailure({ error });
  }
}

/** Copies the image at `path` into the logos; rejects when the backend refuses it. */
export async function saveLogo(path: string): Promise<void> {
  await invoke("save_watermark", { path });
  await refreshLogos();
}

/** Deletes a saved logo; rejects when the backend could not. */
export async function deleteLogo(path: string): Promise<void> {
  await invoke("delete_watermark", { path });
  await refreshLogos();
}
