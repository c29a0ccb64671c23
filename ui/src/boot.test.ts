import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it, vi } from "vitest";

const bootSource = readFileSync(resolve(__dirname, "../public/boot.js"), "utf8");

function runBoot(prefersDark: boolean) {
  vi.stubGlobal("matchMedia", (q: string) => ({ matches: prefersDark && q.includes("dark") }));
  // The boot script is a plain classic script: run it as the browser would.
  new Function(bootSource)();
}

describe("boot script", () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.lang = "en";
    document.documentElement.removeAttribute("data-theme");
  });

  it.each([
    ["brolvek-light", false, "brolvek-light"],
    ["brolvek-dark", false, "brolvek-dark"],
    ["dark", true, "brolvek-dark"],
    ["dark", false, "brolvek-light"],
    [null, true, "brolvek-dark"],
  ])("stored theme %s (prefers dark: %s) gives %s", (stored, dark, expected) => {
    if (stored !== null) localStorage.setItem("brolvek-theme", stored);
    runBoot(dark);
    expect(document.documentElement.getAttribute("data-theme")).toBe(expected);
  });

  it.each([
    ["de", "de"],
    ["ro", "ro"],
    ["pt", "en"],
    ["de-DE", "en"],
  ])("stored locale %s sets lang %s", (stored, expected) => {
    localStorage.setItem("brolvek-locale", stored);
    runBoot(false);
    expect(document.documentElement.lang).toBe(expected);
  });

  it("survives a storage that throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    runBoot(true);
    expect(document.documentElement.getAttribute("data-theme")).toBe("brolvek-dark");
    expect(document.documentElement.lang).toBe("en");
    vi.restoreAllMocks();
  });
});
