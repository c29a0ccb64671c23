// Turning a key into a text: fallback through the current and the English
// dictionary, plural choice by `count`, then parameter insertion.
import type { Language } from "./languages";
import { pluralCategory } from "./plural";

export type Dictionary = Readonly<Record<string, string>>;
export type Params = Readonly<Record<string, unknown>>;

function find(dict: Dictionary, language: Language, key: string, params?: Params): string | undefined {
  const count = params?.count;
  if (typeof count === "number") {
    const form = pluralCategory(language, count);
    return dict[`${key}_${form}`] ?? dict[`${key}_other`] ?? dict[key];
  }
  return dict[key];
}

/** The raw text of a key, before parameters are inserted; the key itself when missing everywhere. */
export function lookup(dict: Dictionary, english: Dictionary, language: Language, key: string, params?: Params): string {
  return find(dict, language, key, params) ?? find(english, "en", key, params) ?? key;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// One number format per language: making one costs far more than using it,
// and a long list asks for a text with a number per row.
const numberFormats = new Map<Language, Intl.NumberFormat>();
function numberFormat(language: Language): Intl.NumberFormat {
  let format = numberFormats.get(language);
  if (!format) numberFormats.set(language, (format = new Intl.NumberFormat(language, { maximumFractionDigits: 20 })));
  return format;
}

/** Numbers use the language's format (up to 20 fraction digits); unknown placeholders stay as written. */
export function interpolate(text: string, language: Language, params?: Params): string {
  if (!params) return text;
  const numbers = numberFormat(language);
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(params, name)) return whole;
    const value = params[name];
    return typeof value === "number" ? numbers.format(value) : String(value);
  });
}

export function translateWith(
  dict: Dictionary,
  english: Dictionary,
  language: Language,
  key: string,
  params?: Params,
): string {
  return interpolate(lookup(dict, english, language, key, params), language, params);
}
