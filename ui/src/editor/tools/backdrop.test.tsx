import { afterEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { BUILT_IN_CAPTION_STYLES, BUILT_IN_TEXT_STYLES, type TextStyle } from "../../styles/records";
import type { OpenedClip } from "../open";
import type { Editor } from "../state";
import { tool as captionsTool } from "./captions";
import { tool as textTool } from "./text";

let dispose: (() => void) | null = null;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
});

// WCAG relative luminance and contrast of two #rrggbb colours.
function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}
function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}
// The colour of a fixed background class such as "bg-[#1f2328]".
function groundColour(el: HTMLElement): string | undefined {
  return el.className.match(/(?:^|\s)bg-\[(#[0-9a-fA-F]{6})\]/)?.[1];
}

// What makes a style visible: its letters, their outline, or a solid box behind them.
function inks(style: TextStyle): string[] {
  const out: string[] = [];
  if (style.fillOpacity !== 0) out.push(style.color);
  if (style.outline && style.outline.width > 0) out.push(style.outline.color);
  if (style.box && style.box.opacity >= 0.5) out.push(style.box.color);
  return out;
}

const editor = {
  selection: () => null,
  doc: () => ({ texts: [], caption: null, wordEdits: new Map(), censor: { terms: [], captions: false } }),
  spanTimes: () => [],
} as unknown as Editor;
const opened = { transcript: null, silences: [] } as unknown as OpenedClip;

describe("style samples in the tool menus", () => {
  it.each([
    ["text", textTool, BUILT_IN_TEXT_STYLES.map((b) => [b.id, b.style] as const)],
    ["caption", captionsTool, BUILT_IN_CAPTION_STYLES.map((b) => [b.id, b.style.base] as const)],
  ] as const)("stand every built-in %s style on a ground it reads on, whatever the theme", (kind, tool, styles) => {
    const Panel = tool.Panel;
    dispose = render(() => <Panel editor={editor} opened={opened} />, document.body);
    for (const [id, style] of styles) {
      const card = document.querySelector(`[data-testid="${kind}-card-${id}"]`);
      expect(card, id).not.toBeNull();
      const ground = card!.querySelector<HTMLElement>("[data-sample-ground]");
      expect(ground, `${id} has no ground of its own`).not.toBeNull();
      const background = groundColour(ground!);
      expect(background, `${id}'s ground has no fixed colour`).toBeDefined();
      const best = Math.max(...inks(style).map((ink) => contrast(ink, background!)));
      expect(best, `${id} on ${background}`).toBeGreaterThanOrEqual(3);
    }
  });
});
