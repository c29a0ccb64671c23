import { describe, expect, it } from "vitest";
import type { ModelWord } from "./model";
import { drawWords, liftWord, lowerWord } from "./wordRuns";

const line = (texts: string[], first = 10): ModelWord[] => texts.map((word, i) => ({ gi: first + i, seg: 0, word: { word: ` ${word}`, start_ms: i * 300 } }));

function drawn(words: ModelWord[], corrections: Array<string | undefined> = []): HTMLElement {
  const container = document.createElement("span");
  container.append(...drawWords(words, corrections));
  document.body.replaceChildren(container);
  return container;
}

describe("a line's words drawn as text", () => {
  it("draws plain words as text and corrected ones as marked spans, each word followed by a blank", () => {
    const container = drawn(line(["so", "we", "began", "again", "today"]), [undefined, "<i>they</i>", undefined, "", undefined]);
    expect(container.textContent).toBe("so <i>they</i> began again today ");
    expect([...container.querySelectorAll<HTMLElement>("[data-gi]")].map((el) => el.dataset.gi)).toEqual(["11", "13"]);
    const corrected = container.querySelector<HTMLElement>("[data-gi='11']")!;
    expect(corrected.title).toBe("Originally “we”");
    expect(corrected.className).toContain("underline");
    expect(container.querySelector("i")).toBeNull();
    // A word corrected to nothing shows the transcript's word, struck through.
    expect(container.querySelector<HTMLElement>("[data-gi='13']")!.className).toContain("line-through");
    expect(container.querySelector("[data-gi='13']")!.textContent).toBe("again");
  });

  it("writes Chinese and Japanese words together and keeps the blank beside words of other scripts", () => {
    const cases: Array<{ words: string[]; corrections?: Array<string | undefined>; text: string }> = [
      { words: ["我们", "今天", "做", "面包。"], text: "我们今天做面包。 " },
      { words: ["今日は", "OK", "です"], text: "今日は OK です " },
      // A correction joins by its own text: a Latin word corrected into Chinese is written together.
      { words: ["我们", "today", "做"], corrections: [undefined, "今天", undefined], text: "我们今天做 " },
      { words: ["我们", "今天", "做"], corrections: [undefined, "today", undefined], text: "我们 today 做 " },
    ];
    for (const { words, corrections = [], text } of cases) {
      const container = drawn(line(words), corrections);
      expect(container.textContent).toBe(text);
      // Every word is still found where it stands, and lifting it changes nothing.
      for (const [k, w] of line(words).entries()) {
        expect(liftWord(container, w.gi)!.textContent).toBe(corrections[k] || words[k]);
        expect(container.textContent).toBe(text);
      }
    }
  });

  it("lifts any word out of its run and puts it back, in any order, with the line's text unchanged", () => {
    const words = line(["one", "", "three", "four", "five"]);
    const text = "one  three four five ";
    const cases: Array<{ lift: number[]; corrections?: Array<string | undefined> }> = [
      { lift: [10] },
      { lift: [14] },
      { lift: [12, 13] },
      { lift: [13, 12, 14, 10] },
      { lift: [11, 12] },
      { lift: [14, 12], corrections: [undefined, undefined, undefined, "FOUR"] },
    ];
    for (const { lift, corrections = [] } of cases) {
      const container = drawn(words, corrections);
      const before = container.textContent;
      for (const gi of lift) {
        const el = liftWord(container, gi)!;
        expect(el.dataset.gi).toBe(String(gi));
        expect(el.textContent).toBe(words[gi - 10]!.word.word.trim());
        expect(liftWord(container, gi)).toBe(el);
        expect(container.textContent).toBe(before);
      }
      for (const gi of [...lift].reverse()) lowerWord(container.querySelector<HTMLElement>(`[data-gi='${gi}']`)!);
      expect(container.querySelectorAll("[data-lifted]")).toHaveLength(0);
      expect(container.textContent).toBe(corrections.length ? "one  three FOUR five " : text);
      // Put back, each word is found again where it is.
      for (const w of words) expect(liftWord(container, w.gi)!.textContent).toBe(corrections[w.gi - 10] ?? w.word.word.trim());
    }
  });

  it("keeps a lifted word while it is marked, and a selection elsewhere in the line where it was", () => {
    const container = drawn(line(["we", "read", "along", "with", "it"]));
    const run = container.firstChild as Text;
    // "along with" selected.
    const selection = window.getSelection()!;
    selection.removeAllRanges();
    const range = document.createRange();
    range.setStart(run, 8);
    range.setEnd(run, 18);
    selection.addRange(range);
    const playing = liftWord(container, 11)!;
    expect(selection.toString()).toBe("along with");

    playing.classList.add("bg-primary");
    lowerWord(playing);
    expect(playing.isConnected).toBe(true);
    playing.classList.remove("bg-primary");
    playing.setAttribute("tabindex", "0");
    lowerWord(playing);
    expect(playing.isConnected).toBe(true);
    playing.removeAttribute("tabindex");
    lowerWord(playing);
    expect(playing.isConnected).toBe(false);
    expect(selection.toString()).toBe("along with");
    expect(container.textContent).toBe("we read along with it ");
  });

  it("leaves a corrected word's span in place: only lifted ones go back into the text", () => {
    const container = drawn(line(["a", "b"]), ["c"]);
    const corrected = liftWord(container, 10)!;
    lowerWord(corrected);
    expect(container.querySelector("[data-gi='10']")).toBe(corrected);
  });
});
