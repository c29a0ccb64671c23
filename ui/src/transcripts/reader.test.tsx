import { describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { createMemoryHistory, MemoryRouter, Route } from "@solidjs/router";
import { usePageTest } from "../test/page";
import { until } from "../test/until";
import type { TranscriptDetails, TranscriptEdits } from "./model";
import ReaderPage from "./ReaderPage";
import { placeMenu } from "./SpeakerMenu";
import { WINDOW_CHUNK, WINDOW_SIDE } from "./wordWindow";

const page = usePageTest("transcript-reader");

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
/** A transcript of `lines` lines of `perLine` words, two speakers taking turns. */
function details(lines: number, perLine: number, over: Partial<TranscriptDetails> = {}): TranscriptDetails {
  const segments = Array.from({ length: lines }, (_, s) => ({
    start_ms: s * 4000,
    end_ms: s * 4000 + 3500,
    text: `line ${s}`,
    words: Array.from({ length: perLine }, (_, w) => ({ word: ` w${s}_${w}`, start_ms: s * 4000 + w * 300 })),
  }));
  return {
    video: { id: "v1", title: "Plain", source_type: "file", media_kind: "audio", duration_secs: lines * 4, created_at: "2026-01-01 00:00:00" },
    origin: "transcribe",
    offset_ms: 0,
    media_path: null,
    transcript: { language: "english", segments },
    speakers: segments.map((_, s) => (s % 2) + 1),
    diarized: true,
    edits: { speaker_names: {}, segment_speakers: {}, word_edits: {} },
    edited_at: null,
    ...over,
  };
}

function open(answer: TranscriptDetails): void {
  page.bridge.handle("get_transcript_details", () => answer);
  const history = createMemoryHistory();
  history.set({ value: "/transcripts/v1" });
  page.dispose = render(
    () => (
      <MemoryRouter history={history}>
        <Route path="/transcripts/:id" component={ReaderPage} />
      </MemoryRouter>
    ),
    document.body,
  );
}

const q = <T extends Element = HTMLElement>(selector: string) => document.body.querySelector<T>(selector);

describe("transcript reader", () => {
  it("shows titles, words and speaker names that look like markup as text", async () => {
    const answer = details(2, 3, {
      video: { ...details(1, 1).video, title: "<img src=x onerror=alert(1)>" },
      edits: { speaker_names: { "1": "<b>Ana</b>" }, segment_speakers: {}, word_edits: { "1": "<i>so</i>" } },
      edited_at: "2026-01-01 00:00:00",
    });
    answer.transcript.segments[1]!.words[0]!.word = "<script>x</script>";
    open(answer);
    await until(() => q("[data-testid=reader]") !== null);
    expect(q("[data-testid=reader-title]")!.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(q("[data-testid=speaker-chip]")!.textContent).toBe("<b>Ana</b>");
    expect(q("[data-gi='1']")!.textContent).toBe("<i>so</i>");
    expect(q("[data-seg='1'] [data-words]")!.textContent).toBe("<script>x</script> w1_1 w1_2 ");
    expect(document.body.querySelectorAll("[data-testid=reader] img, [data-testid=reader] b, [data-testid=reader] i, [data-testid=reader] script")).toHaveLength(0);
    // Stored corrections were saved before: the header says so; without a recording the player says why it is idle.
    expect(q("[data-testid=save-state]")!.textContent).toContain("Saved");
    expect(q("[data-testid=player-unavailable]")).not.toBeNull();
    expect(q("[data-testid=reader-not-english]")).toBeNull();
  });

  it("says when the built-in English model heard another language, and where the model that hears it goes", async () => {
    page.bridge.handle("local_model_status", () => ({ file: "Qwen3.5-9B-UD-Q4_K_XL.gguf", dir: "/data/assets/models", present: true }));
    const answer = details(2, 3);
    answer.transcript = { ...answer.transcript, language: "unknown", notice: "not_english" };
    open(answer);
    await until(() => q("[data-testid=reader-not-english]") !== null);
    const note = q("[data-testid=reader-not-english]")!.textContent!;
    expect(note).toContain("does not sound like English");
    expect(note).toContain("ggml-large-v3-turbo-q5_0.bin");
    expect(note).toContain("/data/assets/models");
    // The transcript is still there to read, and no language is named for it.
    expect(q("[data-gi='0']")).not.toBeNull();
    expect(q("[data-testid=reader]")!.querySelector("header p")!.textContent).not.toMatch(/unknown/i);
  });

  it("corrects a word in place, saves the whole edits once, and undoes and redoes it", async () => {
    const saved: TranscriptEdits[] = [];
    page.bridge.handle("update_transcript_edits", (args) => {
      saved.push(args.edits as TranscriptEdits);
      return "2026-01-02 00:00:00";
    });
    open(details(3, 4));
    // By keyboard from the first word, which holds the Tab stop, to the sixth.
    await until(() => q("[data-gi='0'][tabindex='0']") !== null);
    for (let gi = 0; gi < 5; gi++) q(`[data-gi='${gi}']`)!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
    await until(() => q("[data-gi='5']") !== null);
    q("[data-gi='5']")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await until(() => q("[data-testid=word-field]") !== null);
    const field = q<HTMLInputElement>("[data-testid=word-field]")!;
    field.value = "  fixed   word ";
    field.dispatchEvent(new InputEvent("input", { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await until(() => q("[data-gi='5']")?.textContent === "fixed word");
    expect(q("[data-gi='5']")!.getAttribute("title")).toBe("Originally “w1_1”");
    expect(q("[data-testid=save-state]")!.dataset.state).toBe("saving");
    await until(() => saved.length === 1);
    expect(saved[0]).toEqual({ speaker_names: {}, segment_speakers: {}, word_edits: { "5": "fixed word" } });
    await until(() => q("[data-testid=save-state]")!.dataset.state === "saved");

    q<HTMLButtonElement>("[data-testid=undo]")!.click();
    expect(q("[data-gi='5']")!.textContent).toBe("w1_1");
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "z", ctrlKey: true, shiftKey: true }));
    expect(q("[data-gi='5']")!.textContent).toBe("fixed word");
    await until(() => saved.length === 2);
    expect(saved[1]).toEqual(saved[0]);
  });

  it("keeps a failed save in the page and sends it again from the error's button", async () => {
    let fail = true;
    const saved: TranscriptEdits[] = [];
    page.bridge.handle("update_transcript_edits", (args) => {
      if (fail) throw { message: "The disk is full.", support: true };
      saved.push(args.edits as TranscriptEdits);
      return "t";
    });
    open(details(2, 2));
    await until(() => q("[data-testid=speaker-name]") !== null);
    const name = q<HTMLInputElement>("[data-testid=speaker-name]")!;
    name.value = "Ana";
    name.dispatchEvent(new Event("change", { bubbles: true }));
    await until(() => q("[data-testid=save-state]")!.dataset.state === "error");
    expect(document.body.textContent).toContain("The disk is full.");
    expect(q("[data-testid=speaker-chip]")!.textContent).toBe("Ana");
    fail = false;
    [...document.body.querySelectorAll("button")].find((b) => b.textContent === "Save again")!.click();
    await until(() => saved.length === 1);
    expect(saved[0]!.speaker_names).toEqual({ "1": "Ana" });
    await until(() => q("[data-testid=save-state]")!.dataset.state === "saved");
  });

  it("puts only a window of a long transcript's words in the page, and every line of one without words", async () => {
    open(details(1000, 10));
    await until(() => q("[data-testid=reader]") !== null);
    // Ten words a line.
    const words = () => document.body.querySelectorAll("[data-testid=transcript-line]").length * 10;
    // The first stretch at once, the rest of the opening window frame by frame.
    expect(words()).toBeLessThanOrEqual(WINDOW_CHUNK + 10);
    await until(() => words() > WINDOW_SIDE, 10_000);
    await wait(100);
    expect(words()).toBeLessThanOrEqual(WINDOW_SIDE + 10);
    page.dispose?.();
    document.body.innerHTML = "";

    const wordless = details(300, 0);
    open(wordless);
    await until(() => q("[data-testid=reader]") !== null);
    expect(document.body.querySelectorAll("[data-testid=transcript-line]")).toHaveLength(300);
    expect(q("[data-testid=transcript-line]")!.textContent).toContain("line 0");
  }, 30_000);

  it("says why a transcript could not be opened, and opens it on retry", async () => {
    let fail = true;
    page.bridge.handle("get_transcript_details", () => {
      if (fail) throw "transcript task failed: boom";
      return details(1, 2);
    });
    const history = createMemoryHistory();
    history.set({ value: "/transcripts/v1" });
    page.dispose = render(
      () => (
        <MemoryRouter history={history}>
          <Route path="/transcripts/:id" component={ReaderPage} />
        </MemoryRouter>
      ),
      document.body,
    );
    await until(() => q("[data-testid=reader-failed]") !== null);
    expect(document.body.textContent).toContain("Brolvek couldn't load this transcript. Try again.");
    fail = false;
    [...document.body.querySelectorAll("button")].find((b) => b.textContent === "Try again")!.click();
    await until(() => q("[data-testid=reader]") !== null);
  });
});

describe("speaker menu placement", () => {
  const view = { width: 1000, height: 800 };
  it.each([
    ["below the chip", { top: 100, bottom: 120, left: 300 }, 3, { top: 126, left: 300 }],
    ["kept 8 px from the left edge", { top: 100, bottom: 120, left: 2 }, 3, { top: 126, left: 8 }],
    ["kept 8 px from the right edge", { top: 100, bottom: 120, left: 900 }, 3, { top: 126, left: 752 }],
    ["above the chip near the bottom", { top: 700, bottom: 720, left: 300 }, 4, { top: 694 - (56 + 36 * 4), left: 300 }],
    ["never above 8 px", { top: 100, bottom: 120, left: 300 }, 30, { top: 8, left: 300 }],
  ])("%s", (_name, chip, rows, place) => {
    expect(placeMenu(chip, rows, view)).toEqual(place);
  });
});
