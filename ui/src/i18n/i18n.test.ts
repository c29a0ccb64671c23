import { describe, expect, it } from "vitest";
import { formatBytes, formatDate, formatDurationMs, formatPercent, formatTime, formatUsd, parseStoredTime } from "./format";
import type { Language } from "./languages";
import { normaliseLanguage } from "./languages";
import { pluralCategory } from "./plural";
import { parseRich, renderRich } from "./rich";
import { interpolate, translateWith } from "./translate";

describe("plural categories", () => {
  it.each<[Language, number, string]>([
    ["en", 1, "one"],
    ["en", 0, "other"],
    ["en", 2, "other"],
    ["de", 1, "one"],
    ["nl", -1, "one"],
    ["pl", 1, "one"],
    ["pl", 22, "few"],
    ["pl", 3, "few"],
    ["pl", 12, "many"],
    ["pl", 14, "many"],
    ["pl", 25, "many"],
    ["pl", 0, "many"],
    ["pl", 112, "many"],
    ["pl", 1.5, "other"],
    ["ro", 1, "one"],
    ["ro", 0, "few"],
    ["ro", 119, "few"],
    ["ro", 2, "few"],
    ["ro", 20, "other"],
    ["ro", 101, "other"],
    ["fr", 0, "one"],
    ["fr", 1, "one"],
    ["fr", 2, "other"],
    ["fr", 1_000_000, "many"],
    ["it", 1_000_000, "many"],
    ["es", 0, "other"],
    ["es", 2_000_000, "many"],
    ["en", Number.NaN, "other"],
    ["pl", Number.POSITIVE_INFINITY, "other"],
  ])("%s %d → %s", (lang, n, expected) => {
    expect(pluralCategory(lang, n)).toBe(expected);
  });
});

describe("language codes", () => {
  it.each([
    [" DE-at ", "de"],
    ["pt_BR", null],
    ["ro", "ro"],
    ["", null],
    [42, null],
    [null, null],
  ])("%s → %s", (value, expected) => {
    expect(normaliseLanguage(value)).toBe(expected);
  });
});

describe("lookup and fallback", () => {
  const en = {
    "help.attachments.limit_one": "Up to {count} image",
    "help.attachments.limit_other": "Up to {count} images",
    "only.english": "{count} files",
    "plain.key": "Plain",
  };
  const de = { "help.attachments.limit_one": "Bis zu {count} Bild", "help.attachments.limit_other": "Bis zu {count} Bilder" };
  const pl = { "x_one": "jeden", "x_few": "kilka", "x_many": "wiele", "x_other": "ułamek" };

  it.each<[Language, Record<string, string>, string, Record<string, unknown> | undefined, string]>([
    ["en", en, "help.attachments.limit", { count: 3 }, "Up to 3 images"],
    ["en", en, "help.attachments.limit", { count: 1 }, "Up to 1 image"],
    ["de", de, "help.attachments.limit", { count: 1 }, "Bis zu 1 Bild"],
    ["de", de, "plain.key", undefined, "Plain"],
    ["de", de, "only.english", { count: 12500 }, "12.500 files"],
    ["de", de, "missing.everywhere", undefined, "missing.everywhere"],
    ["pl", pl, "x", { count: 22 }, "kilka"],
    ["pl", pl, "x", { count: 25 }, "wiele"],
    ["pl", pl, "x", { count: 1.5 }, "ułamek"],
  ])("%s %s", (lang, dict, key, params, expected) => {
    expect(translateWith(dict, en, lang, key, params)).toBe(expected);
  });

  it("reads the _other text for a category the catalogue lacks", () => {
    const fr = { "n_one": "un", "n_other": "plusieurs" };
    expect(translateWith(fr, {}, "fr", "n", { count: 1_000_000 })).toBe("plusieurs");
  });

  it("inserts text and numbers, keeping unknown placeholders", () => {
    expect(interpolate("{a} of {b} {c}", "en", { a: 1234, b: "<b>x</b>" })).toBe("1,234 of <b>x</b> {c}");
    expect(interpolate("{a}", "en")).toBe("{a}");
  });
});

describe("rich text", () => {
  const html = (source: string, params: Record<string, unknown> = {}) =>
    renderRich<string>(
      parseRich(source),
      (text) => interpolate(text, "en", params).replace(/</g, "&lt;"),
      (name, children) => `[${name}]${children.join("")}[/${name}]`,
    ).join("");

  it.each([
    ["Saved in <path>{path}</path>", { path: "C:\\<b>evil</b>" }, "Saved in [path]C:\\&lt;b>evil&lt;/b>[/path]"],
    ["<b>bold <link>go</link></b> end", {}, "[b]bold [link]go[/link][/b] end"],
    ["a </b> b", {}, "a &lt;/b> b"],
    ["<b>never closed", {}, "&lt;b>never closed"],
    ["<b>x</link> y</b>", {}, "[b]x&lt;/link> y[/b]"],
    ["line one\nline two", {}, "line one\nline two"],
  ])("%s", (source, params, expected) => {
    expect(html(source, params)).toBe(expected);
  });

  it("merges neighbouring text pieces", () => {
    expect(parseRich("a </x> b")).toEqual([{ kind: "text", text: "a </x> b" }]);
  });
});

describe("formatters", () => {
  it.each<[Language, number, string]>([
    ["en", 0, "0 B"],
    ["en", -5, "0 B"],
    ["en", Number.NaN, "0 B"],
    ["en", 1023, "1,023 B"],
    ["en", 1024, "1.0 kB"],
    ["en", 1536, "1.5 kB"],
    ["en", 5 * 1024 ** 3, "5.0 GB"],
    ["en", 3 * 1024 ** 5, "3,072.0 TB"],
    ["fr", 500, "500 o"],
  ])("bytes %s %d → %s", (lang, n, expected) => {
    expect(formatBytes(lang, n).replace(/\u00a0/g, " ")).toBe(expected);
  });

  it.each([
    [0.004, "< $0.01"],
    [0.05, "$0.05"],
    [0.237, "$0.25"],
    [1.02, "$1.00"],
  ])("usd %d → %s", (amount, expected) => {
    expect(formatUsd("en", amount, (a) => `< ${a}`)).toBe(expected);
  });

  it.each([
    [59_999, "60.0s"],
    [42_500, "42.5s"],
    [-3, "0.0s"],
    [60_000, "1m 00s"],
    [185_000, "3m 05s"],
    [4_020_000, "1h 07m"],
  ])("durationMs %d → %s", (ms, expected) => {
    expect(formatDurationMs("en", ms)).toBe(expected);
  });

  it("formats percent without fractions", () => {
    expect(formatPercent("en", 0.426)).toBe("43%");
  });

  it("reads a stored database time as UTC", () => {
    expect(parseStoredTime("2024-05-01 12:30:00")?.toISOString()).toBe("2024-05-01T12:30:00.000Z");
    const local = new Date(Date.UTC(2024, 4, 1, 12, 30));
    const expected = new Intl.DateTimeFormat("en", { hour: "numeric", minute: "2-digit" }).format(local);
    expect(formatTime("en", "2024-05-01 12:30:00")).toBe(expected);
    expect(formatDate("en", "not a time")).toBe("not a time");
  });
});
