import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { setBridge } from "../bridge";
import { createMockBridge } from "../bridge/mock";
import { until } from "../test/until";
import { ConfigureForm } from "./ConfigureForm";
import { createGetClipsForm, type GetClipsForm } from "./form";

let stop: (() => void) | null = null;
let listed = 0;
beforeEach(() => {
  listed = 0;
  // The preview measures its frame; the test's document lays nothing out.
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  HTMLMediaElement.prototype.pause = () => {};
  const bridge = createMockBridge();
  bridge.handle("list_watermarks", () => {
    listed++;
    return ["/logos/kept.png"];
  });
  setBridge(bridge);
  sessionStorage.clear();
});
afterEach(() => {
  stop?.();
  stop = null;
  document.body.innerHTML = "";
  sessionStorage.clear();
});

function mount(): GetClipsForm {
  let form!: GetClipsForm;
  stop = render(() => {
    form = createGetClipsForm(false);
    return <ConfigureForm form={form} eyebrow="" title="" />;
  }, document.body.appendChild(document.createElement("div")));
  return form;
}

const logoBadge = () =>
  [...document.querySelectorAll(".collapse-title")].find((title) => title.textContent?.includes("Branding"))?.querySelector(".badge")?.textContent;

describe("the branding section", () => {
  it.each([
    ["a saved configuration", (f: GetClipsForm, path: string) => f.applyPreset({ branding: { watermark_path: path, size: 20 } })],
    ["an earlier run", (f: GetClipsForm, path: string) => f.seed({ range: [0, 60], branding: { watermark_path: path, size: 20 } })],
  ])("lets go of a logo from %s that is no longer saved, and keeps one that is", async (_from, bring) => {
    const form = mount();
    // The section's own load has answered: what comes in later meets a loaded list.
    await until(() => listed === 1 && document.querySelector('img[alt*="kept.png"]') !== null);
    await new Promise((r) => setTimeout(r, 0));
    bring(form, "/logos/deleted.png");
    await until(() => form.form.branding.watermark_path === null);
    expect(logoBadge()).toBe("No logo");
    bring(form, "/logos/kept.png");
    await new Promise((r) => setTimeout(r, 0));
    expect(form.form.branding.watermark_path).toBe("/logos/kept.png");
    expect(logoBadge()).toBe("Logo · 20%");
  });
});
