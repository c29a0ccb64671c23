// The process-wide lists of saved styles and remembered censor words. Every
// save or delete reloads its list, so the lists show the backend's order.
import { createSignal } from "solid-js";
import { invoke } from "../bridge";
import { t } from "../i18n";
import { readStorage, removeStorage } from "../lib/storage";
import type { CaptionStyle, TextStyle } from "../styles/records";

export type StyleKind = "text" | "caption";

export interface StylePresetEntry<S> {
  id: string;
  label: string;
  style: S;
}

const [textPresets, setTextPresets] = createSignal<StylePresetEntry<TextStyle>[]>([]);
const [captionPresets, setCaptionPresets] = createSignal<StylePresetEntry<CaptionStyle>[]>([]);
const [censorWords, setCensorWords] = createSignal<string[]>([]);
export { textPresets, captionPresets, censorWords };

export const OLD_TEXT_STYLES_KEY = "brolvek-text-styles";

export async function loadStylePresets(kind: StyleKind): Promise<void> {
  try {
    const rows = await invoke("list_style_presets", { kind });
    const entries = (Array.isArray(rows) ? rows : []).map((r) => ({ id: r.id, label: r.name, style: r.style }));
    if (kind === "text") setTextPresets(entries as StylePresetEntry<TextStyle>[]);
    else setCaptionPresets(entries as StylePresetEntry<CaptionStyle>[]);
  } catch {
    /* the list stays as it was */
  }
}

export async function saveStylePreset(kind: StyleKind, name: string, style: TextStyle | CaptionStyle): Promise<void> {
  const count = (kind === "text" ? textPresets() : captionPresets()).length;
  const trimmed = name.trim() || t("presets.style.defaultName", { n: count + 1 });
  try {
    await invoke("save_style_preset", { input: { name: trimmed, kind, style } });
  } catch {
    return;
  }
  await loadStylePresets(kind);
}

export async function deleteStylePreset(kind: StyleKind, id: string): Promise<void> {
  try {
    await invoke("delete_style_preset", { id });
  } catch {
    return;
  }
  await loadStylePresets(kind);
}

/** Text styles an earlier version kept in the page's storage move to the backend once. */
export async function moveOldTextStyles(): Promise<void> {
  const held = readStorage(OLD_TEXT_STYLES_KEY);
  if (held === null) return;
  removeStorage(OLD_TEXT_STYLES_KEY);
  try {
    const list: unknown = JSON.parse(held);
    if (!Array.isArray(list)) return;
    for (const entry of list) {
      const style = (entry as { style?: { font?: unknown } } | null)?.style;
      if (!style || typeof style.font !== "string") continue;
      await invoke("save_style_preset", { input: { name: String((entry as { label?: unknown }).label ?? ""), kind: "text", style } });
    }
  } catch {
    /* the move ends quietly; the key is gone either way */
  }
}

export async function loadCensorWords(): Promise<void> {
  try {
    const words = await invoke("list_censor_words");
    if (Array.isArray(words)) setCensorWords(words);
  } catch {
    /* the list stays as it was */
  }
}

export async function rememberCensorWords(words: string[]): Promise<void> {
  if (words.length === 0) return;
  await invoke("remember_censor_words", { words }).catch(() => {});
  await loadCensorWords();
}

export async function forgetCensorWord(word: string): Promise<void> {
  await invoke("forget_censor_word", { word }).catch(() => {});
  await loadCensorWords();
}

/** At interface start: the old styles first, then every list. */
export async function startPresetStores(): Promise<void> {
  await moveOldTextStyles();
  await Promise.all([loadStylePresets("text"), loadStylePresets("caption"), loadCensorWords()]);
}
