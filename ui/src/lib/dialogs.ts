// The native open and save dialogs. Each answers null when the user cancels.
// Where no window can show one (Brolvek opened in a web browser) the backend
// answers {"no_window": true}: the pickers then fail, and the choosers below
// answer NO_DIALOG.
import { invoke } from "../bridge";

type Answer<T> = T | null | { no_window: true };

/** The dialog's answer; fails where no dialog can be shown. */
async function ask<T>(name: "plugin:dialog|open" | "plugin:dialog|save", options: Record<string, unknown>): Promise<T | null> {
  const answer = await invoke<Answer<T>>(name, { options });
  if (answer !== null && typeof answer === "object" && !Array.isArray(answer) && (answer as { no_window?: unknown }).no_window === true) {
    throw new Error("no window to show a file dialog in");
  }
  return answer as T | null;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export async function pickFile(filters: FileFilter[], title?: string): Promise<string | null> {
  const chosen = await ask<string | string[]>("plugin:dialog|open", { multiple: false, directory: false, filters, title });
  return typeof chosen === "string" ? chosen : null;
}

export async function pickFolder(title?: string): Promise<string | null> {
  const chosen = await ask<string>("plugin:dialog|open", { directory: true, multiple: false, title });
  return typeof chosen === "string" ? chosen : null;
}

export async function pickSavePath(defaultPath: string, filters: FileFilter[]): Promise<string | null> {
  const chosen = await ask<string>("plugin:dialog|save", { defaultPath, filters });
  return typeof chosen === "string" ? chosen : null;
}

export async function pickFiles(filters: FileFilter[], title?: string): Promise<string[]> {
  const chosen = await ask<string | string[]>("plugin:dialog|open", { multiple: true, directory: false, filters, title });
  if (typeof chosen === "string") return [chosen];
  return Array.isArray(chosen) ? chosen.filter((p): p is string => typeof p === "string") : [];
}

/** What a picker answers where no native dialog can be shown: Brolvek opened in a web browser. */
export const NO_DIALOG = Symbol("no dialog");

/** The file the open dialog chose, null when cancelled, or NO_DIALOG when none can be shown. */
export async function chooseFile(filters: FileFilter[], title?: string): Promise<string | null | typeof NO_DIALOG> {
  try {
    return await pickFile(filters, title);
  } catch {
    return NO_DIALOG;
  }
}

/** The path the save dialog chose, null when cancelled, or NO_DIALOG when none can be shown. */
export async function chooseSavePath(defaultPath: string, filters: FileFilter[]): Promise<string | null | typeof NO_DIALOG> {
  try {
    return await pickSavePath(defaultPath, filters);
  } catch {
    return NO_DIALOG;
  }
}

/** The folder the folder dialog chose, null when cancelled, or NO_DIALOG when none can be shown. */
export async function chooseFolder(title?: string): Promise<string | null | typeof NO_DIALOG> {
  try {
    return await pickFolder(title);
  } catch {
    return NO_DIALOG;
  }
}
