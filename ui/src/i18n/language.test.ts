import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyLanguage, bootLanguage, language, switchLanguage, switching, t, useDictionaryLoader } from "./index";
import { ENGLISH } from "./catalogue";
import type { Language } from "./languages";

const dicts: Partial<Record<Language, Record<string, string>>> = {
  de: { "common.cancel": "Abbrechen" },
  fr: { "common.cancel": "Annuler" },
  pl: { "common.cancel": "Anuluj" },
};

let loads: Language[] = [];
let delays: Partial<Record<Language, number>> = {};

beforeEach(() => {
  localStorage.clear();
  loads = [];
  delays = {};
  useDictionaryLoader(async (code) => {
    loads.push(code);
    await new Promise((r) => setTimeout(r, delays[code] ?? 0));
    if (code === "en") return ENGLISH;
    const dict = dicts[code];
    if (!dict) throw new Error(`no ${code}`);
    return dict;
  });
  applyLanguage("en", ENGLISH);
  localStorage.clear();
});

afterEach(() => vi.useRealTimers());

describe("language boot", () => {
  it("ignores a backend that answers after 3 s and uses the stored language", async () => {
    vi.useFakeTimers();
    localStorage.setItem("brolvek-locale", "fr");
    const late = new Promise<string>((r) => setTimeout(() => r("de"), 5000));
    const boot = bootLanguage(() => late, ["en-US"]);
    await vi.advanceTimersByTimeAsync(3000);
    await vi.advanceTimersByTimeAsync(10);
    await boot;
    expect(language()).toBe("fr");
    await vi.advanceTimersByTimeAsync(3000);
    expect(language()).toBe("fr");
  });

  it.each<[string, unknown, string | null, string[], Language]>([
    ["backend answer wins", "pl-PL", "fr", ["de"], "pl"],
    ["unsupported backend, nothing stored, Austrian German", "pt-BR", null, ["de-AT", "en"], "de"],
    ["a failing backend falls back to storage", new Error("boom"), "de", [], "de"],
    ["nothing usable anywhere", "xx", "zz", ["ja"], "en"],
  ])("%s", async (_label, answer, stored, preferred, expected) => {
    if (stored) localStorage.setItem("brolvek-locale", stored);
    const ask = () => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer));
    await bootLanguage(ask, preferred);
    expect(language()).toBe(expected);
    expect(document.documentElement.lang).toBe(expected);
    expect(localStorage.getItem("brolvek-locale")).toBe(expected);
  });

  it("falls back to English when the dictionary cannot load", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await bootLanguage(() => Promise.resolve("nl"), []);
    expect(language()).toBe("en");
    expect(warn).toHaveBeenCalledWith("[i18n] couldn't pick a language; using English");
    warn.mockRestore();
  });
});

describe("language switching", () => {
  it("choosing the current language neither loads nor tells the backend", async () => {
    const tell = vi.fn(async () => {});
    await switchLanguage("en", tell);
    expect(loads).toEqual([]);
    expect(tell).not.toHaveBeenCalled();
  });

  it("two quick switches apply and send only the newest", async () => {
    delays = { fr: 30, pl: 5 };
    const tell = vi.fn(async () => {});
    const first = switchLanguage("fr", tell);
    const second = switchLanguage("pl", tell);
    expect(switching()).toBe(true);
    await Promise.all([first, second]);
    expect(language()).toBe("pl");
    expect(t("common.cancel")).toBe("Anuluj");
    expect(tell.mock.calls).toEqual([["pl"]]);
    expect(switching()).toBe(false);
  });

  it("a failed load keeps the old language and ignores a failing backend", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await switchLanguage("de", () => Promise.reject("offline"));
    expect(language()).toBe("de");
    await switchLanguage("nl", async () => {});
    expect(language()).toBe("de");
    expect(t("common.cancel")).toBe("Abbrechen");
    expect(switching()).toBe(false);
    warn.mockRestore();
  });
});
