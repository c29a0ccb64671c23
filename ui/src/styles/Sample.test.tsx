import { afterEach, describe, expect, it } from "vitest";
import { createSignal } from "solid-js";
import { render } from "solid-js/web";
import fallbackFamilies from "./fallback-fonts.json";
import { BUILT_IN_TEXT_STYLES, defaultCaptionStyle } from "./records";
import { CaptionSample, TextSample } from "./Sample";

let dispose: (() => void) | null = null;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
});

/** The spans that draw letters, with the shadows they cast. */
function drawn(id: string): { textShadow: string; filter: string }[] {
  const style = BUILT_IN_TEXT_STYLES.find((s) => s.id === id)!.style;
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <TextSample text="Hollow" style={style} />, root);
  return [...root.querySelectorAll<HTMLElement>("span")]
    .filter((s) => s.children.length === 0)
    .map((s) => ({ textShadow: s.style.textShadow, filter: s.style.filter }));
}

describe("text samples", () => {
  it("cast a hollow text's shadow from its outline, never from the empty letters", () => {
    const spans = drawn("hollow");
    expect(spans).toHaveLength(1);
    expect(spans[0]!.textShadow).toBe("");
    expect(spans[0]!.filter).toMatch(/^drop-shadow\(/);
  });

  it("keep a filled text's shadow under its letters", () => {
    const filled = BUILT_IN_TEXT_STYLES.find((s) => s.style.shadow && !s.style.outline && (s.style.fillOpacity ?? 1) === 1);
    expect(filled).toBeDefined();
    expect(drawn(filled!.id).some((s) => s.textShadow !== "")).toBe(true);
  });

  it("fall back to the renderer's families, in its order, for letters the style's font lacks", () => {
    const style = BUILT_IN_TEXT_STYLES[0]!.style;
    const root = document.createElement("div");
    document.body.append(root);
    dispose = render(() => <TextSample text="你好 नमस्ते 🎉" style={style} />, root);
    const families = root.querySelector<HTMLElement>("span")!.style.fontFamily.split(",").map((f) => f.trim().replace(/^"|"$/g, ""));
    const renderers = families.filter((f) => fallbackFamilies.includes(f));
    expect(renderers).toEqual(fallbackFamilies);
    expect(families.indexOf(fallbackFamilies[0]!)).toBeLessThan(families.indexOf("sans-serif"));
  });
});

describe("caption samples", () => {
  it("take each page's direction from its own first letter, not from the page before", () => {
    const root = document.createElement("div");
    document.body.append(root);
    const [words, setWords] = createSignal(["مرحبا", "بكم"]);
    const [text, setText] = createSignal("שלום עולם");
    dispose = render(
      () => (
        <>
          <CaptionSample style={defaultCaptionStyle()} words={words()} active={0} />
          <TextSample text={text()} style={BUILT_IN_TEXT_STYLES[0]!.style} />
        </>
      ),
      root,
    );
    const dirs = () => [...root.children].map((el) => el.getAttribute("dir"));
    expect(dirs()).toEqual(["rtl", "rtl"]);
    setWords(["for", "them."]);
    setText("😀 hi");
    expect(dirs()).toEqual(["ltr", "ltr"]);
    setWords(["🎉", "2024"]);
    expect(dirs()).toEqual(["ltr", "ltr"]);
  });

  it("write Chinese and Japanese words together, as the export does, and others with a space", () => {
    const root = document.createElement("div");
    document.body.append(root);
    dispose = render(() => <CaptionSample style={defaultCaptionStyle()} words={["今天", "我们", "ok", "です。"]} active={1} />, root);
    // The gaps between the word boxes: one after "我们" and one after "ok", none between the Chinese words.
    const gaps = [...root.firstElementChild!.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent !== "");
    expect(gaps.map((n) => n.textContent)).toEqual([" ", " "]);
  });
});
