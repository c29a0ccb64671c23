// Plural categories of a count, per interface language.
import type { Language } from "./languages";

export type PluralCategory = "one" | "few" | "many" | "other";

export function pluralCategory(language: Language, count: number): PluralCategory {
  if (!Number.isFinite(count) || !Number.isInteger(count)) return "other";
  const n = Math.abs(count);
  const mod10 = n % 10;
  const mod100 = n % 100;
  switch (language) {
    case "it":
    case "es":
      if (n === 1) return "one";
      return n !== 0 && n % 1_000_000 === 0 ? "many" : "other";
    case "fr":
      if (n === 0 || n === 1) return "one";
      return n % 1_000_000 === 0 ? "many" : "other";
    case "pl":
      if (n === 1) return "one";
      if (mod10 >= 2 && mod10 <= 4 && !(mod100 >= 12 && mod100 <= 14)) return "few";
      return "many";
    case "ro":
      if (n === 1) return "one";
      if (n === 0 || (mod100 >= 2 && mod100 <= 19)) return "few";
      return "other";
    default:
      return n === 1 ? "one" : "other";
  }
}
