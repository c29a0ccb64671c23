import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { createMockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { applyLanguage, useDictionaryLoader } from "../i18n";
import { ENGLISH } from "../i18n/catalogue";
import { LanguageSelect } from "./LanguageSelect";

afterEach(() => {
  document.body.innerHTML = "";
  applyLanguage("en", ENGLISH);
});

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("language select", () => {
  it("lists the languages by their own names, switches, tells the backend, and shows the old language after a failed switch", async () => {
    const bridge = createMockBridge();
    bridge.handle("set_ui_locale", () => null);
    setBridge(bridge);
    useDictionaryLoader(async (code) => {
      if (code === "fr") throw new Error("chunk missing");
      return code === "en" ? ENGLISH : { "common.language": "Sprache" };
    });
    render(() => <LanguageSelect />, document.body);
    const select = document.querySelector("select")!;
    expect([...select.options].map((o) => `${o.value}:${o.textContent}:${o.lang}`)).toEqual([
      "en:English:en",
      "de:Deutsch:de",
      "fr:Français:fr",
      "it:Italiano:it",
      "es:Español:es",
      "pl:Polski:pl",
      "nl:Nederlands:nl",
      "ro:Română:ro",
    ]);
    select.value = "de";
    select.dispatchEvent(new Event("change"));
    await settle();
    expect(select.getAttribute("aria-label")).toBe("Sprache");
    expect(bridge.calls).toEqual([{ name: "set_ui_locale", args: { locale: "de" } }]);

    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    select.value = "fr";
    select.dispatchEvent(new Event("change"));
    await settle();
    expect(select.value).toBe("de");
    expect(bridge.calls).toHaveLength(1);
    warn.mockRestore();
  });
});
