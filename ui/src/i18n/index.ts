// The interface language: current code and dictionary, boot and switching,
// and the translate and format functions bound to the current language.
import { createSignal } from "solid-js";
import { createDictionaryCache, ENGLISH } from "./catalogue";
import * as fmt from "./format";
import { normaliseLanguage, type Language } from "./languages";
import { interpolate, lookup, type Dictionary, type Params } from "./translate";
import { readStorage, writeStorage } from "../lib/storage";

export { LANGUAGES, normaliseLanguage, type Language } from "./languages";
export type { Params } from "./translate";

export const LOCALE_KEY = "brolvek-locale";
const BOOT_WAIT_MS = 3000;

const [language, setLanguage] = createSignal<Language>("en");
const [dictionary, setDictionary] = createSignal<Dictionary>(ENGLISH);
const [switching, setSwitching] = createSignal(false);

export { language, switching };

let loadDictionary = createDictionaryCache();

/** Tests replace the catalogue table. */
export function useDictionaryLoader(loader: (language: Language) => Promise<Dictionary>): void {
  loadDictionary = loader;
}

let missingKeyHandler: ((key: string) => void) | null = null;

/** Hears of every key asked for that no catalogue holds (the tests fail on any). */
export function onMissingKey(handler: ((key: string) => void) | null): void {
  missingKeyHandler = handler;
}

/** The raw text of a key in the current language (fallbacks applied), before parameters. */
export function dictionaryText(key: string, params?: Params): string {
  const text = lookup(dictionary(), ENGLISH, language(), key, params);
  // A missing key comes back as itself; no catalogue text equals its own key.
  if (text === key) missingKeyHandler?.(key);
  return text;
}

export function t(key: string, params?: Params): string {
  return interpolate(dictionaryText(key, params), language(), params);
}

export function applyLanguage(code: Language, dict: Dictionary): void {
  setDictionary(() => dict);
  setLanguage(code);
  document.documentElement.lang = code;
  writeStorage(LOCALE_KEY, code);
}

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T | null> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      () => {
        clearTimeout(timer);
        resolve(null);
      },
    );
  });
}

/** Backend answer (within 3 s), then the stored hint, then the web view's languages, then English. */
export async function bootLanguage(askBackend: () => Promise<unknown>, preferred: readonly string[] = navigator.languages ?? []) {
  try {
    const answer = await withTimeout(askBackend(), BOOT_WAIT_MS);
    const code =
      normaliseLanguage(answer) ??
      normaliseLanguage(readStorage(LOCALE_KEY)) ??
      preferred.map(normaliseLanguage).find((c): c is Language => c !== null) ??
      "en";
    applyLanguage(code, await loadDictionary(code));
  } catch {
    console.warn("[i18n] couldn't pick a language; using English");
    applyLanguage("en", ENGLISH);
  }
}

let switchGeneration = 0;

/** Only the newest switch applies; the backend hears of it without being waited for. */
export async function switchLanguage(code: Language, tellBackend: (code: Language) => Promise<unknown>) {
  const generation = ++switchGeneration;
  if (code === language()) {
    setSwitching(false);
    return;
  }
  setSwitching(true);
  try {
    const dict = await loadDictionary(code);
    if (generation !== switchGeneration) return;
    applyLanguage(code, dict);
    tellBackend(code).catch(() => {});
  } catch (err) {
    console.warn("[i18n] couldn't switch language", err);
  } finally {
    if (generation === switchGeneration) setSwitching(false);
  }
}

const current = () => language();
export const formatNumber = (value: number, options?: Intl.NumberFormatOptions) => fmt.formatNumber(current(), value, options);
export const formatPercent = (fraction: number) => fmt.formatPercent(current(), fraction);
export const formatBytes = (count: number) => fmt.formatBytes(current(), count);
export const formatUsd = (amount: number) =>
  fmt.formatUsd(current(), amount, (amountText) => t("common.format.lessThan", { amount: amountText }));
export const formatDate = (value: string | number | Date) => fmt.formatDate(current(), value);
export const formatTime = (value: string | number | Date) => fmt.formatTime(current(), value);
export const formatDateTime = (value: string | number | Date) => fmt.formatDateTime(current(), value);
export const formatRelativeDays = (days: number) => fmt.formatRelativeDays(current(), days);
export const formatDurationMs = (ms: number) => fmt.formatDurationMs(current(), ms);
