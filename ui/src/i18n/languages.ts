// The interface languages, in the order of the language select.
export const LANGUAGES = [
  { code: "en", name: "English" },
  { code: "de", name: "Deutsch" },
  { code: "fr", name: "Français" },
  { code: "it", name: "Italiano" },
  { code: "es", name: "Español" },
  { code: "pl", name: "Polski" },
  { code: "nl", name: "Nederlands" },
  { code: "ro", name: "Română" },
] as const;

export type Language = (typeof LANGUAGES)[number]["code"];

export const LANGUAGE_CODES: readonly Language[] = LANGUAGES.map((l) => l.code);

/** Trims, lower-cases and cuts at the first "-" or "_"; only supported codes pass. */
export function normaliseLanguage(value: unknown): Language | null {
  if (typeof value !== "string") return null;
  const code = value.trim().toLowerCase().split(/[-_]/, 1)[0] ?? "";
  return (LANGUAGE_CODES as readonly string[]).includes(code) ? (code as Language) : null;
}
