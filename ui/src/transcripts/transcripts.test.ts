import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAutosave, type SaveState } from "./autosave";
import {
  assignSpeaker,
  buildModel,
  correctWord,
  emptyEdits,
  emptyHistory,
  lastAtOrBefore,
  mergeSpeakers,
  newSpeakerFor,
  nextSpeaker,
  recordChange,
  redoStep,
  renameSpeaker,
  restoreWord,
  ribbonRuns,
  roster,
  undoSpeakerChanges,
  undoStep,
  type ReadingModel,
  type TranscriptEdits,
} from "./model";
import { BLOCK_LINES, lineIndex, linesOf, startOf, stepToward, widen, windowAround, windowFor, WINDOW_CAP, type WordWindow } from "./wordWindow";
import {
  canRetry,
  languageName,
  originLabel,
  rowBadge,
  rowInterrupted,
  rowDurationMs,
  rowPreview,
  speakerColour,
  speakerDots,
  transcriptionSource,
  type TranscriptListRow,
} from "./records";

const edits = (over: Partial<TranscriptEdits> = {}): TranscriptEdits => ({ ...emptyEdits(), ...over });

describe("language names", () => {
  it.each([
    ["english", "en", "English"],
    ["  English ", "en", "English"],
    ["cantonese", "en", "Cantonese"],
    ["haitian creole", "en", "Haitian Creole"],
    ["hawaiian", "en", "Hawaiian"],
    ["german", "de", "Deutsch"],
    ["fr", "en", "French"],
    ["es", "fr", "Espagnol"],
    // Neither a recogniser name nor a code: shown as stored.
    ["klingon", "en", "Klingon"],
    // A code the platform cannot name comes back as itself: shown as stored.
    ["qqq", "en", "Qqq"],
    ["", "en", ""],
    // The recogniser could not name it: no word of English in another interface.
    ["unknown", "de", ""],
  ])("%j in %s is %j", (stored, locale, shown) => {
    expect(languageName(stored, locale)).toBe(shown);
  });
});

const row = (over: Partial<TranscriptListRow> = {}): TranscriptListRow => ({
  video: { id: "v1", title: "Talk", source_type: "file", media_kind: "video", duration_secs: 90, created_at: "2026-01-02 10:00:00" },
  origin: "transcribe",
  status: "completed",
  job_id: "j1",
  transcript: { language: "english", duration_ms: 61_000, word_count: 120, speaker_count: 2, preview: "Hello there" },
  ...over,
});

describe("list rows", () => {
  it.each([
    // over, live, badge, preview, retry
    [{}, false, null, { text: "Hello there" }, false],
    [{ status: "running", transcript: null }, false, "transcripts.card.status.transcribing", { key: "transcripts.card.preview.unfinished" }, true],
    [{ status: "queued", transcript: null }, true, "transcripts.card.status.transcribing", { key: "transcripts.card.preview.transcribing" }, false],
    [{ status: "cancelled", transcript: null }, false, "transcripts.card.status.cancelled", { key: "transcripts.card.preview.unfinished" }, true],
    [{ status: "failed", transcript: null }, false, "transcripts.card.status.unfinished", { key: "transcripts.card.preview.unfinished" }, true],
    [{ status: "failed", transcript: null, job_id: null }, false, "transcripts.card.status.unfinished", { key: "transcripts.card.preview.unfinished" }, false],
    [{ transcript: { ...row().transcript!, preview: "   " } }, false, null, { key: "transcripts.card.preview.noSpeech" }, false],
  ] as const)("%j (live %s): badge, preview and retry", (over, live, badge, preview, retry) => {
    const r = row(over as Partial<TranscriptListRow>);
    expect(rowBadge(r, live)).toBe(badge);
    expect(rowPreview(r, live)).toEqual(preview);
    expect(canRetry(r, live)).toBe(retry);
  });

  // A transcription an exit stopped waits for Resume: nothing is transcribing it.
  const transcribing = "transcripts.card.status.transcribing";
  const interrupted = "transcripts.card.status.interrupted";
  it.each([
    // over, the page's run, badge, preview
    [{ status: "paused" }, null, interrupted, { text: "Hello there" }],
    [{ status: "paused", transcript: null }, { video_id: "v1", status: "paused" }, interrupted, { key: "transcripts.card.preview.unfinished" }],
    // Resumed on the page: the row's status is older than the run's.
    [{ status: "paused", transcript: null }, { video_id: "v1", status: "running" }, transcribing, { key: "transcripts.card.preview.transcribing" }],
    [{ status: "running", transcript: null }, { video_id: "v1", status: "paused" }, interrupted, { key: "transcripts.card.preview.unfinished" }],
    [{ status: "paused" }, { video_id: "v2", status: "running" }, interrupted, { text: "Hello there" }],
    [{ status: "queued", transcript: null }, null, transcribing, { key: "transcripts.card.preview.unfinished" }],
  ] as const)("%j beside the run %j: %s", (over, run, badge, preview) => {
    const r = row(over as Partial<TranscriptListRow>);
    const live = run?.video_id === r.video.id;
    const stopped = rowInterrupted(r, run);
    expect(rowBadge(r, live, stopped)).toBe(badge);
    expect(rowPreview(r, live, stopped)).toEqual(preview);
  });

  it.each([
    [{ origin: "clips" as const }, "transcripts.common.fromGetClips"],
    [{ video: { ...row().video, source_type: "url" } }, "transcripts.card.origin.link"],
    [{ video: { ...row().video, media_kind: "audio" } }, "transcripts.card.origin.audio"],
    [{}, "transcripts.card.origin.video"],
  ])("origin of %j", (over, key) => {
    expect(originLabel(row(over)).key).toBe(key);
  });

  it("takes the transcript's length before the video's, and draws at most six speaker dots", () => {
    expect(rowDurationMs(row())).toBe(61_000);
    expect(rowDurationMs(row({ transcript: null }))).toBe(90_000);
    expect(rowDurationMs(row({ transcript: null, video: { ...row().video, duration_secs: null } }))).toBeNull();
    expect(speakerDots(9)).toEqual([1, 2, 3, 4, 5, 6]);
    expect(speakerDots(null)).toEqual([]);
    expect(speakerColour(1)).toBe("oklch(0.7 0.13 138)");
    expect(speakerColour(3)).toBe("oklch(0.7 0.13 53)");
  });

  it("sends only the fields of the picked source's type", () => {
    const file = { type: "file" as const, path: "/a.mp3", file_name: "a.mp3", duration_secs: 3, has_video: false, width: null, height: null, fps: null, file_size_bytes: 9, format_name: "mp3" };
    expect(transcriptionSource(file)).toEqual({ type: "file", path: "/a.mp3", file_name: "a.mp3", duration_secs: 3, has_video: false, width: null, height: null, fps: null, file_size_bytes: 9 });
  });
});

// Three lines: speaker 1 twice, then nobody; the middle one has no words.
const transcript = {
  language: "english",
  segments: [
    { start_ms: 0, end_ms: 2000, text: " Hello there ", words: [{ word: " Hello", start_ms: 0 }, { word: " there", start_ms: 600 }] },
    { start_ms: 2500, end_ms: 3000, text: "[music]", words: [] },
    { start_ms: 5000, end_ms: 6000, text: "Bye now", words: [{ word: "Bye", start_ms: 5000 }, { word: "now", start_ms: 5400 }] },
  ],
};
const diarised = [1, 1, null];
const model = buildModel(transcript);

describe("reading model", () => {
  it("numbers words across lines and places a wordless line at the last word so far", () => {
    expect(model.words.map((w) => [w.gi, w.seg])).toEqual([[0, 0], [1, 0], [2, 2], [3, 2]]);
    expect(model.segments.map((s) => s.firstGi)).toEqual([0, 1, 2]);
    expect(model.segments[0]!.text).toBe("Hello there");
    expect(model.endMs).toBe(6000);
    expect(buildModel({ language: "", segments: [{ start_ms: 0, end_ms: 1, text: "x", words: [] }] }).segments[0]!.firstGi).toBe(0);
  });

  it.each([
    [-1, -1],
    [0, 0],
    [599, 0],
    [600, 1],
    [4999, 1],
    [99_999, 3],
  ])("the playing word at %i ms is %i", (position, index) => {
    expect(lastAtOrBefore(model.wordStarts, position)).toBe(index);
  });
});

describe("edit operations", () => {
  it.each([
    ["rename", renameSpeaker(edits(), 1, "  Ana "), { speaker_names: { "1": "Ana" } }],
    ["rename to blank removes the name", renameSpeaker(edits({ speaker_names: { "1": "Ana" } }), 1, "  "), {}],
    ["assign a line to another speaker", assignSpeaker(edits(), diarised, 0, 2), { segment_speakers: { "0": 2 } }],
    ["assign back to the diarised speaker", assignSpeaker(edits({ segment_speakers: { "0": 2 } }), diarised, 0, 1), {}],
    ["no speaker where the diarisation has one", assignSpeaker(edits(), diarised, 0, 0), { segment_speakers: { "0": 0 } }],
    ["no speaker where the diarisation has none", assignSpeaker(edits({ segment_speakers: { "2": 1 } }), diarised, 2, 0), {}],
    ["a new speaker above every number, names included", newSpeakerFor(edits({ speaker_names: { "7": "Guest" } }), diarised, 2), { speaker_names: { "7": "Guest" }, segment_speakers: { "2": 8 } }],
    ["correct a word, blanks squeezed", correctWord(edits(), 1, " there", "  over   here "), { word_edits: { "1": "over here" } }],
    ["correct a word back to its own text", correctWord(edits({ word_edits: { "1": "x" } }), 1, " there", "there  "), {}],
    ["remove a word", correctWord(edits(), 0, " Hello", "   "), { word_edits: { "0": "" } }],
    ["restore a word", restoreWord(edits({ word_edits: { "0": "" } }), 0), {}],
    ["undo speaker changes, words kept", undoSpeakerChanges(edits({ speaker_names: { "1": "Ana" }, segment_speakers: { "0": 2 }, word_edits: { "2": "x" } })), { word_edits: { "2": "x" } }],
  ])("%s", (_name, result, expected) => {
    expect(result).toEqual(edits(expected as Partial<TranscriptEdits>));
  });

  it.each([
    ["same name", renameSpeaker(edits({ speaker_names: { "1": "Ana" } }), 1, "Ana ")],
    ["own speaker", assignSpeaker(edits(), diarised, 0, 1)],
    ["own word", correctWord(edits(), 3, "now", " now ")],
    ["restore an unedited word", restoreWord(edits(), 3)],
    ["undo speaker changes with only words changed", undoSpeakerChanges(edits({ word_edits: { "2": "x" } }))],
    ["merge into itself", mergeSpeakers(edits(), diarised, 3, 1, 1)],
  ])("%s changes nothing", (_name, result) => {
    expect(result).toBeNull();
  });

  it("merges a speaker: its name goes and every line it says moves, by the assignment rule", () => {
    const start = edits({ speaker_names: { "1": "Ana", "2": "Bo" }, segment_speakers: { "2": 1 } });
    expect(mergeSpeakers(start, diarised, 3, 1, 2)).toEqual(edits({ speaker_names: { "2": "Bo" }, segment_speakers: { "0": 2, "1": 2, "2": 2 } }));
    // Lines moved back onto their diarised speaker lose their key.
    expect(mergeSpeakers(edits({ segment_speakers: { "0": 2, "1": 2 } }), diarised, 3, 2, 1)).toEqual(edits());
  });

  it("counts the next speaker from the diarisation, the assignments and the names", () => {
    expect(nextSpeaker(edits(), [])).toBe(1);
    expect(nextSpeaker(edits(), diarised)).toBe(2);
    expect(nextSpeaker(edits({ segment_speakers: { "0": 4 } }), diarised)).toBe(5);
    expect(nextSpeaker(edits({ speaker_names: { "9": "Only a name" } }), diarised)).toBe(10);
  });
});

describe("speaker roster", () => {
  it.each([
    ["as diarised", edits(), [{ id: 1, name: null, talkMs: 2500, lines: 2 }]],
    [
      "a line moved, a name given, a named speaker without lines",
      edits({ segment_speakers: { "2": 3 }, speaker_names: { "3": " Cy ", "5": "Eve", "4": "  " } }),
      [
        { id: 1, name: null, talkMs: 2500, lines: 2 },
        { id: 3, name: "Cy", talkMs: 1000, lines: 1 },
        { id: 5, name: "Eve", talkMs: 0, lines: 0 },
      ],
    ],
    ["every line given to nobody", edits({ segment_speakers: { "0": 0, "1": 0 } }), []],
  ])("%s", (_name, e, expected) => {
    expect(roster(model, e, diarised)).toEqual(expected);
  });

  it("joins a speaker's lines on the ribbon across gaps of up to 1.5 s, and never negative durations", () => {
    expect(ribbonRuns(model, edits(), diarised)).toEqual([
      { speaker: 1, start_ms: 0, end_ms: 3000 },
      { speaker: null, start_ms: 5000, end_ms: 6000 },
    ]);
    const backwards = buildModel({ language: "", segments: [{ start_ms: 500, end_ms: 100, text: "x", words: [] }] });
    expect(roster(backwards, edits(), [1])[0]!.talkMs).toBe(0);
  });
});

describe("undo history", () => {
  const step = (n: number) => edits({ word_edits: { "0": String(n) } });

  it("drops the oldest step past 100 and empties redo on a new change", () => {
    let history = emptyHistory();
    for (let n = 0; n <= 100; n++) history = recordChange(history, step(n));
    expect(history.undo).toHaveLength(100);
    expect(history.undo[0]).toEqual(step(1));

    const undone = undoStep(history, step(101))!;
    expect(undone.edits).toEqual(step(100));
    expect(undone.history.redo).toEqual([step(101)]);
    const redone = redoStep(undone.history, undone.edits)!;
    expect(redone.edits).toEqual(step(101));
    expect(redone.history.undo).toHaveLength(100);

    expect(recordChange(undone.history, step(7)).redo).toEqual([]);
    expect(undoStep(emptyHistory(), step(0))).toBeNull();
    expect(redoStep(emptyHistory(), step(0))).toBeNull();
  });
});

describe("autosave", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function harness(save: (value: number) => Promise<string>) {
    let value = 0;
    const states: SaveState[] = [];
    const autosave = createAutosave<number>({ save, current: () => value, onState: (s) => states.push(s) });
    return {
      autosave,
      states,
      change(next: number) {
        value = next;
        autosave.changed();
      },
    };
  }

  it("sends three quick changes as one save of the newest value", async () => {
    const sent: number[] = [];
    const h = harness(async (v) => {
      sent.push(v);
      return "2026-01-01 00:00:00";
    });
    h.change(1);
    await vi.advanceTimersByTimeAsync(300);
    h.change(2);
    await vi.advanceTimersByTimeAsync(300);
    h.change(3);
    await vi.advanceTimersByTimeAsync(599);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([3]);
    expect(h.states.at(-1)).toBe("saved");
  });

  it("sends a change made during a save in a second save, and says saved only after it", async () => {
    const sent: number[] = [];
    const replies: Array<(at: string) => void> = [];
    const h = harness((v) => {
      sent.push(v);
      return new Promise((resolve) => replies.push(resolve));
    });
    h.change(1);
    await vi.advanceTimersByTimeAsync(600);
    h.change(2);
    await vi.advanceTimersByTimeAsync(600);
    // The second save waits for the first.
    expect(sent).toEqual([1]);
    replies[0]!("t1");
    await vi.advanceTimersByTimeAsync(0);
    expect(h.states.at(-1)).toBe("saving");
    expect(sent).toEqual([1, 2]);
    replies[1]!("t2");
    await vi.advanceTimersByTimeAsync(0);
    expect(h.states.at(-1)).toBe("saved");
  });

  it("keeps a failed save pending, and a flush sends it again at once", async () => {
    const sent: number[] = [];
    let fail = true;
    const h = harness(async (v) => {
      sent.push(v);
      if (fail) throw { message: "disk full", support: true };
      return "t";
    });
    h.change(5);
    await vi.advanceTimersByTimeAsync(600);
    expect(h.states.at(-1)).toBe("error");
    expect(h.autosave.pending()).toBe(true);
    fail = false;
    await h.autosave.flush();
    expect(sent).toEqual([5, 5]);
    expect(h.states.at(-1)).toBe("saved");
    expect(h.autosave.pending()).toBe(false);
  });

  it("flushes a pending change before the timer, and a flush with nothing pending sends nothing", async () => {
    const sent: number[] = [];
    const h = harness(async (v) => {
      sent.push(v);
      return "t";
    });
    await h.autosave.flush();
    expect(sent).toEqual([]);
    h.change(9);
    await h.autosave.flush();
    expect(sent).toEqual([9]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent).toEqual([9]);
  });
});

describe("word window", () => {
  const total = 20_000;

  it.each([
    ["opens around a word", windowAround(5000, total), { from: 4400, to: 5601 }],
    ["opens at the start, clipped", windowAround(10, total), { from: 0, to: 611 }],
    ["jumps to a word outside", windowFor({ from: 0, to: 601 }, 9000, total), { from: 8400, to: 9601 }],
    ["widens the end a word nears", windowFor({ from: 4400, to: 5601 }, 5500, total), { from: 4400, to: 6401 }],
    ["widens the start a word nears", windowFor({ from: 4400, to: 5601 }, 4500, total), { from: 3600, to: 5601 }],
    ["leaves a word well inside alone", windowFor({ from: 4400, to: 5601 }, 5000, total), { from: 4400, to: 5601 }],
    ["widens at the bottom up to the end", widen({ from: 19_000, to: 19_900 }, "bottom", total), { from: 19_000, to: 20_000 }],
    ["gives up the top past the cap", widen({ from: 0, to: WINDOW_CAP }, "bottom", total), { from: 800, to: WINDOW_CAP + 800 }],
    ["gives up the bottom past the cap", widen({ from: 5000, to: 5000 + WINDOW_CAP }, "top", total), { from: 4200, to: 4200 + WINDOW_CAP }],
    ["starts a jump with a stretch around the word", startOf({ from: 8400, to: 9601 }, 9000), { from: 8800, to: 9201 }],
  ])("%s", (_name, win, expected) => {
    expect(win).toEqual(expected);
  });

  // Ten words a line, so a block is 160 words.
  const tenALine = lineIndex({ segments: Array.from({ length: 2000 }, (_, i) => ({ firstGi: i * 10, words: Array.from({ length: 10 }) })) } as unknown as ReadingModel);
  const both = { top: true, bottom: true };
  it.each([
    ["grows each end by the next block, finishing a block begun", stepToward({ from: 8800, to: 9201 }, { from: 8400, to: 9601 }, tenALine, both), { from: 8640, to: 9440 }],
    ["finishes a block begun at the top with the one above", stepToward({ from: 8850, to: 9280 }, { from: 8400, to: 9601 }, tenALine, { top: true, bottom: false }), { from: 8640, to: 9280 }],
    ["grows no further than the goal", stepToward({ from: 8640, to: 9280 }, { from: 8600, to: 9300 }, tenALine, both), { from: 8600, to: 9300 }],
    ["gives up the top to the next block's start", stepToward({ from: 0, to: 4000 }, { from: 800, to: 4400 }, tenALine, both), { from: 160, to: 4160 }],
    ["gives up the bottom to the last block's start", stepToward({ from: 4200, to: 7000 }, { from: 3400, to: 6200 }, tenALine, { top: false, bottom: true }), { from: 4200, to: 6880 }],
    ["moves only the ends asked", stepToward({ from: 0, to: 4000 }, { from: 800, to: 4400 }, tenALine, { top: false, bottom: true }), { from: 0, to: 4160 }],
    ["stands still when no end may move", stepToward({ from: 0, to: 4000 }, { from: 800, to: 4400 }, tenALine, { top: false, bottom: false }), { from: 0, to: 4000 }],
  ])("%s", (_name, win, expected) => {
    expect(win).toEqual(expected);
  });

  it.each([
    ["out from a jump", { from: 8800, to: 9201 }, windowAround(9000, total)],
    ["down past the cap", { from: 0, to: WINDOW_CAP }, widen({ from: 0, to: WINDOW_CAP }, "bottom", total)],
    ["up past the cap", { from: 5005, to: 5005 + WINDOW_CAP }, widen({ from: 5005, to: 5005 + WINDOW_CAP }, "top", total)],
  ])("reaches the goal %s a block a frame at most at each end", (_name, start: WordWindow, goal: WordWindow) => {
    const blocksOf = (w: WordWindow) => linesOf(tenALine, w).map((line) => Math.floor(line / BLOCK_LINES));
    let win = start;
    for (let frame = 0; frame < 50 && (win.from !== goal.from || win.to !== goal.to); frame++) {
      const next = stepToward(win, goal, tenALine, both);
      const [[a0, a1], [b0, b1]] = [blocksOf(win), blocksOf(next)];
      expect(Math.abs(b0! - a0!)).toBeLessThanOrEqual(1);
      expect(Math.abs(b1! - a1!)).toBeLessThanOrEqual(1);
      win = next;
    }
    expect(win).toEqual(goal);
  });

  it("shows whole lines, a wordless line with the word it stands at", () => {
    // Lines of 2, 0 and 2 words: words 0-1, (at 1), 2-3.
    const index = lineIndex(model);
    expect(linesOf(index, { from: 0, to: 1 })).toEqual([0, 0]);
    expect(linesOf(index, { from: 1, to: 2 })).toEqual([0, 1]);
    expect(linesOf(index, { from: 2, to: 4 })).toEqual([2, 2]);
    expect(linesOf(index, { from: 0, to: 4 })).toEqual([0, 2]);
  });
});
