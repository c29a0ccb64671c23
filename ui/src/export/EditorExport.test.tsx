import { beforeEach, describe, expect, it } from "vitest";
import { createRoot } from "solid-js";
import { render } from "solid-js/web";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { createClipExport } from "./clipExport";
import { EditorExport } from "./EditorExport";
import type { RenderPlan } from "./plan";

let bridge: MockBridge;
let sent: Record<string, unknown>[];
beforeEach(() => {
  bridge = createMockBridge();
  setBridge(bridge);
  sent = [];
  bridge.handle("plugin:dialog|save", () => "/home/me/clip");
  bridge.handle("export_clip", (args) => {
    sent.push(args as Record<string, unknown>);
    return null;
  });
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

const plan = { ratio: "9:16", segments: [] } as unknown as RenderPlan;

function mount(over: { quality: "hd" | "full_hd"; videoHeight: number | null; hasPreview?: boolean }) {
  const host = document.createElement("div");
  document.body.append(host);
  let paused = 0;
  const dispose = createRoot((done) => {
    const exporter = createClipExport();
    render(
      () => (
        <EditorExport exporter={exporter} clipId="c1" title="My clip" quality={over.quality} videoHeight={over.videoHeight}
          hasPreview={over.hasPreview ?? true} analysing={false} plan={() => plan} pause={() => paused++} />
      ),
      host,
    );
    return done;
  });
  const button = host.querySelector<HTMLButtonElement>("[data-testid=editor-export]")!;
  return { host, button, paused: () => paused, dispose };
}

describe("the editor's export button", () => {
  it.each([
    { what: "Full HD from a run on a tall video", quality: "full_hd", videoHeight: 1080, expected: "full_hd" },
    { what: "Full HD asked on a 720-pixel video exports HD", quality: "full_hd", videoHeight: 720, expected: "hd" },
    { what: "an unknown height offers Full HD", quality: "full_hd", videoHeight: null, expected: "full_hd" },
    { what: "HD stays HD", quality: "hd", videoHeight: 1080, expected: "hd" },
  ] as const)("$what", async ({ quality, videoHeight, expected }) => {
    const m = mount({ quality, videoHeight });
    m.button.click();
    await settle();
    expect(m.paused()).toBe(1);
    expect(sent).toEqual([{ clipId: "c1", outputPath: "/home/me/clip.mp4", plan, quality: expected }]);
    const fullHd = m.host.querySelector<HTMLButtonElement>("[data-testid=editor-export-quality-full_hd]")!;
    expect(fullHd.disabled).toBe(videoHeight !== null && videoHeight < 792);
    m.dispose();
  });

  it("is disabled without the preview file", () => {
    const m = mount({ quality: "hd", videoHeight: 1080, hasPreview: false });
    expect(m.button.disabled).toBe(true);
    m.dispose();
  });
});
