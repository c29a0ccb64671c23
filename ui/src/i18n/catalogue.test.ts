import { describe, expect, it } from "vitest";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { CATALOGUE_TABLE, createDictionaryCache } from "./catalogue";
import { LANGUAGE_CODES, type Language } from "./languages";

const localesDir = resolve(__dirname, "../locales");
const srcDir = resolve(__dirname, "..");

/** A language's namespaces from its folder; none when the folder is missing. */
function readCatalogue(language: string): Record<string, Record<string, string>> {
  const dir = join(localesDir, language);
  const out: Record<string, Record<string, string>> = {};
  if (!existsSync(dir)) return out;
  for (const file of readdirSync(dir)) out[file.replace(/\.json$/, "")] = JSON.parse(readFileSync(join(dir, file), "utf8"));
  return out;
}

const PLURAL_FORMS: Record<Language, string[]> = {
  en: ["one", "other"],
  de: ["one", "other"],
  fr: ["one", "other"],
  it: ["one", "other"],
  es: ["one", "other"],
  nl: ["one", "other"],
  pl: ["one", "few", "many", "other"],
  ro: ["one", "few", "other"],
};

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
const tags = (text: string) => [...text.matchAll(/<\/?[a-z]+>/g)].map((m) => m[0]).sort();

/** The key set a language must have: English's, with that language's plural forms. */
function expectedKeys(english: Record<string, string>, language: Language): string[] {
  const keys = new Set<string>();
  for (const key of Object.keys(english)) {
    const plural = key.match(/^(.*)_(one|other)$/);
    if (!plural) keys.add(key);
    else for (const form of PLURAL_FORMS[language]) keys.add(`${plural[1]}_${form}`);
  }
  return [...keys].sort();
}

const english = readCatalogue("en");
const namespaces = Object.keys(english).sort();
const others = LANGUAGE_CODES.filter((code) => code !== "en");

describe("catalogues", () => {
  it("hold exactly the supported languages, each with exactly English's namespaces", () => {
    expect(namespaces).toHaveLength(18);
    expect(readdirSync(localesDir).sort()).toEqual([...LANGUAGE_CODES].sort());
    for (const language of others) expect(Object.keys(readCatalogue(language)).sort(), language).toEqual(namespaces);
  });

  it("are each in the loader table", () => {
    const expected = others.flatMap((language) => namespaces.map((ns) => `/src/locales/${language}/${ns}.json`));
    expect(Object.keys(CATALOGUE_TABLE).sort()).toEqual(expected.sort());
  });

  it("keep every English key under its own namespace", () => {
    for (const [ns, dict] of Object.entries(english)) {
      for (const key of Object.keys(dict)) expect(key.startsWith(`${ns}.`), key).toBe(true);
    }
  });

  describe.each(others)("%s", (language) => {
    const catalogue = readCatalogue(language);
    it.each(Object.keys(catalogue))("%s has exactly the English keys, placeholders and tags", (ns) => {
      const dict = catalogue[ns]!;
      const en = english[ns]!;
      expect(Object.keys(dict).sort()).toEqual(expectedKeys(en, language as Language));
      for (const [key, text] of Object.entries(dict)) {
        const source = en[key] ?? en[key.replace(/_(few|many)$/, "_other")]!;
        expect(placeholders(text), `${language} ${key}`).toEqual(placeholders(source));
        expect(tags(text), `${language} ${key}`).toEqual(tags(source));
        expect(text.trim(), `${language} ${key}`).not.toBe("");
      }
    });
  });

  it("every t(\"…\") key in the code exists in English", () => {
    const all = Object.assign({}, ...Object.values(english)) as Record<string, string>;
    const missing: string[] = [];
    const walk = (dir: string) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const path = join(dir, entry.name);
        if (entry.isDirectory()) {
          if (entry.name !== "locales") walk(path);
        } else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) {
          const source = readFileSync(path, "utf8");
          for (const m of source.matchAll(/\b(?:t|rich|plainError|supportableError)\(\s*"([^"]+)"/g)) {
            const key = m[1]!;
            if (!(key in all) && !(`${key}_other` in all)) missing.push(`${path}: ${key}`);
          }
          for (const m of source.matchAll(/\bkey:\s*"([a-zA-Z]+\.[^"]+)"/g)) {
            if (!(m[1]! in all)) missing.push(`${path}: ${m[1]}`);
          }
        }
      }
    };
    walk(srcDir);
    expect(missing).toEqual([]);
  });
});

/** The interface's own source files, tests left out. */
function sourceFiles(dir = srcDir): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return entry.name === "locales" || entry.name === "test" ? [] : sourceFiles(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

describe("text keys the interface uses", () => {
  const all = Object.assign({}, ...Object.values(english)) as Record<string, string>;
  const known = (key: string) => key in all || `${key}_other` in all;
  const namespace = `(?:${namespaces.join("|")})`;
  // Any quoted text shaped like a key of a namespace, wherever it is passed.
  const literal = new RegExp(`["'](${namespace}\\.[A-Za-z0-9_]+(?:\\.[A-Za-z0-9_]+)*)["']`, "g");
  // A key built in a template: its fixed parts, with one placeholder each between them.
  const template = new RegExp("`(" + namespace + "\\.[A-Za-z0-9_.]*\\$\\{[^`]*)`", "g");

  it("are each in all eight catalogues, however they are passed", () => {
    const missing: string[] = [];
    for (const path of sourceFiles()) {
      for (const m of readFileSync(path, "utf8").matchAll(literal)) if (!known(m[1]!)) missing.push(`${path}: ${m[1]}`);
    }
    expect(missing).toEqual([]);
  });

  it("built from parts, each match at least one key", () => {
    const unmatched: string[] = [];
    for (const path of sourceFiles()) {
      for (const m of readFileSync(path, "utf8").matchAll(template)) {
        const parts = m[1]!.split(/\$\{[^}]*\}/).map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
        const pattern = new RegExp(`^${parts.join("[A-Za-z0-9_.]+")}$`);
        if (!Object.keys(all).some((key) => pattern.test(key))) unmatched.push(`${path}: ${m[1]}`);
      }
    }
    expect(unmatched).toEqual([]);
  });
});

// The backend's messages send the user to a settings tab by its name; the tab
// must carry that name in every language.
describe("settings tab names in the backend's messages", () => {
  const backendDir = resolve(__dirname, "../../../src/i18n/locales");
  const LLM_HINTS = ["error.llm.missingServer", "error.llm.missingModel", "error.llm.outOfMemory", "error.llm.contextOverflow"];

  it.each([...LANGUAGE_CODES])("%s: the AI model tab is named as the built-in model's errors name it", (language) => {
    const backend = JSON.parse(readFileSync(join(backendDir, `${language}.json`), "utf8")) as Record<string, string>;
    const tab = readCatalogue(language).settings!["settings.section.keys"]!;
    const named = new RegExp(`→ ${tab.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}(?!\\p{L})`, "u");
    for (const key of LLM_HINTS) expect(backend[key], key).toMatch(named);
  });
});

describe("dictionary loading", () => {
  it("merges a language's chunks, treats a failed chunk as empty, and loads once", async () => {
    let calls = 0;
    const load = createDictionaryCache({
      "/src/locales/de/common.json": async () => {
        calls++;
        return { "common.cancel": "Abbrechen" };
      },
      "/src/locales/de/errors.json": () => Promise.reject(new Error("chunk failed")),
      "/src/locales/fr/common.json": async () => ({ "common.cancel": "Annuler" }),
    });
    const [a, b] = await Promise.all([load("de"), load("de")]);
    expect(a).toBe(b);
    expect(a).toEqual({ "common.cancel": "Abbrechen" });
    await load("de");
    expect(calls).toBe(1);
    expect((await load("en"))["common.cancel"]).toBe("Cancel");
  });
});
