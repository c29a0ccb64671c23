// The text catalogues: English is compiled in; every other language and
// namespace is its own lazily loaded chunk, known only through this table.
import type { Language } from "./languages";
import type { Dictionary } from "./translate";

type Loader = () => Promise<Dictionary>;

const englishFiles = import.meta.glob<Dictionary>("/src/locales/en/*.json", { eager: true, import: "default" });

export const ENGLISH: Dictionary = Object.freeze(Object.assign({}, ...Object.values(englishFiles)));

/** Source path ("/src/locales/<language>/<namespace>.json") → loader of its chunk. */
export const CATALOGUE_TABLE: Readonly<Record<string, Loader>> = import.meta.glob<Dictionary>(
  ["/src/locales/*/*.json", "!/src/locales/en/*.json"],
  { import: "default" },
);

export function createDictionaryCache(table: Readonly<Record<string, Loader>> = CATALOGUE_TABLE) {
  const cache = new Map<Language, Dictionary>([["en", ENGLISH]]);
  const inProgress = new Map<Language, Promise<Dictionary>>();

  return function loadDictionary(language: Language): Promise<Dictionary> {
    const cached = cache.get(language);
    if (cached) return Promise.resolve(cached);
    const running = inProgress.get(language);
    if (running) return running;
    const prefix = `/src/locales/${language}/`;
    const loaders = Object.entries(table)
      .filter(([path]) => path.startsWith(prefix))
      .map(([, load]) => load().catch(() => ({}) as Dictionary));
    const load = Promise.all(loaders)
      .then((parts) => {
        const merged: Dictionary = Object.freeze(Object.assign({}, ...parts));
        cache.set(language, merged);
        return merged;
      })
      .finally(() => inProgress.delete(language));
    inProgress.set(language, load);
    return load;
  };
}
