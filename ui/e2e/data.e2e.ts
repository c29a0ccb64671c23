import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { invokeIn, launchBrowser, openPage, startApp, type RunningApp } from "./support";

// Data and settings commands called from the served page, as the interface calls them.
describe("data and settings commands from the page", () => {
  let app: RunningApp;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    app = await startApp({ DBUS_SESSION_BUS_ADDRESS: "", BROLVEK_OPENAI_API_KEY: "" });
    browser = await launchBrowser();
    page = await openPage(browser, app);
  });
  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  const invoke = (name: string, args: unknown = {}) => invokeIn<any>(page, name, args);

  it("switches the interface language", async () => {
    expect(await invoke("get_ui_locale")).toEqual({ status: 200, value: "en" });
    expect(await invoke("set_ui_locale", { locale: "pl" })).toEqual({ status: 200, value: null });
    expect(await invoke("get_ui_locale")).toEqual({ status: 200, value: "pl" });
    const refused = await invoke("set_ui_locale", { locale: "PL" });
    expect(refused.status).toBe(400);
    expect(typeof refused.value).toBe("string");
  });

  it("saves presets and lists them back", async () => {
    const saved = await invoke("save_style_preset", { input: { name: "Loud", kind: "caption", style: { size: 9 } } });
    expect(saved.status).toBe(200);
    expect(saved.value).toMatchObject({ name: "Loud", kind: "caption", style: { size: 9 } });
    const again = await invoke("save_style_preset", { input: { name: "LOUD", kind: "caption", style: {} } });
    expect(again.value.id).toBe(saved.value.id);
    const listed = await invoke("list_style_presets", { kind: "caption" });
    expect(listed.value).toHaveLength(1);
    expect((await invoke("remember_censor_words", { words: ["Darn", "darn"] })).value).toBeNull();
    expect(await invoke("list_censor_words")).toEqual({ status: 200, value: ["darn"] });
  });

  it("answers the model choice and the key hint, never the key", async () => {
    expect((await invoke("list_llm_models")).value).toHaveLength(4);
    expect((await invoke("set_default_llm_model", { model: { provider: " OpenAI", model: "x" } })).value).toEqual({
      chosen: true,
      model: { provider: "openai", model: "openai-luna" },
    });
    const set = await invoke("set_openai_api_key", { key: " sk-page-test-WXYZ " });
    expect(set).toEqual({ status: 200, value: { present: true, hint: "WXYZ" } });
    expect(JSON.stringify(await invoke("openai_key_status"))).not.toContain("sk-page");
  });

  it("answers null for missing artifacts and for ids that would leave the artifacts tree", async () => {
    expect(await invoke("get_transcript", { videoId: "nothing-here" })).toEqual({ status: 200, value: null });
    expect(await invoke("get_peaks", { videoId: "../.." })).toEqual({ status: 200, value: null });
    expect(await invoke("list_videos", { offset: 0, limit: 20 })).toEqual({ status: 200, value: [] });
  });
});
