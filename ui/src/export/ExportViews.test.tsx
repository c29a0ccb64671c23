import { afterEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import type { ClipExport, ExportState } from "./clipExport";
import { ExportOutcome } from "./ExportViews";

let dispose: (() => void) | null = null;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
});

function outcome(state: ExportState): HTMLElement {
  const exporter: ClipExport = { state: () => state, busy: () => false, start: async () => {}, cancel: () => {}, dismiss: () => {} };
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <ExportOutcome export={exporter} />, root);
  return root.querySelector<HTMLElement>('[data-testid="export-done"]')!;
}

describe("export outcome", () => {
  it.each([
    [["Gone Sans"], "alert-warning", ["Exported to /c/mine.mp4", "The font “Gone Sans” isn't installed any more, so its text was drawn in Noto Sans instead. Add the font in the Library, then export again."]],
    [[], "alert-success", ["Exported to /c/mine.mp4"]],
  ])("with the fonts %j missing it reads as %s", (missingFonts, tone, text) => {
    const done = outcome({ phase: "done", clipId: "c1", path: "/c/mine.mp4", hdFallback: false, missingFonts });
    expect(done.classList.contains(tone)).toBe(true);
    expect([...done.querySelectorAll("span > span")].map((line) => line.textContent)).toEqual(text);
  });
});
