// Imports under way, kept in the page's storage while they run. An import is
// never resumed: when Brolvek is closed or stopped during one, the next
// window finds its entry here and the library says that it was not added.
import { readStorage, writeStorage } from "../lib/storage";
import type { AssetKind } from "./media";

export const IMPORTS_KEY = "brolvek-imports-under-way";
/** Names this window: an entry of another window outlived the import's wait. */
const WINDOW_KEY = "brolvek-window";

export interface ImportUnderWay {
  id: string;
  kind: AssetKind;
  name: string;
  window: string;
}

function thisWindow(): string {
  try {
    let token = window.sessionStorage.getItem(WINDOW_KEY);
    if (!token) {
      token = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
      window.sessionStorage.setItem(WINDOW_KEY, token);
    }
    return token;
  } catch {
    return "";
  }
}

function isEntry(value: unknown): value is ImportUnderWay {
  const e = value as ImportUnderWay | null;
  return typeof e?.id === "string" && typeof e.kind === "string" && typeof e.name === "string" && typeof e.window === "string";
}

function entries(): ImportUnderWay[] {
  try {
    const parsed: unknown = JSON.parse(readStorage(IMPORTS_KEY) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter(isEntry) : [];
  } catch {
    return [];
  }
}

function save(list: ImportUnderWay[]): void {
  writeStorage(IMPORTS_KEY, JSON.stringify(list));
}

/** Before the import is asked for. */
export function noteImportStarted(id: string, kind: AssetKind, name: string): void {
  save([...entries().filter((e) => e.id !== id), { id, kind, name, window: thisWindow() }]);
}

/** Once its answer came, whatever it was; also when the user dismisses the notice of one that did not finish. */
export function forgetImport(id: string): void {
  save(entries().filter((e) => e.id !== id));
}

/** The imports of `kind` that a window before this one started and never saw end. */
export function unfinishedImports(kind: AssetKind): ImportUnderWay[] {
  const current = thisWindow();
  return entries().filter((e) => e.kind === kind && e.window !== current);
}
