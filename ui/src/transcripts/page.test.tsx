import { describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { createMemoryHistory, MemoryRouter, Route } from "@solidjs/router";
import { usePageTest } from "../test/page";
import { until } from "../test/until";
import type { TranscriptListRow } from "./records";
import TranscriptsPage from "./TranscriptsPage";

const page = usePageTest("transcripts");

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
const row = (id: string, over: Partial<TranscriptListRow> = {}): TranscriptListRow => ({
  video: { id, title: `Talk ${id}`, source_type: "file", media_kind: "video", duration_secs: 60, created_at: "2026-01-01 00:00:00" },
  origin: "transcribe",
  status: "completed",
  job_id: `job-${id}`,
  transcript: { language: "english", duration_ms: 60_000, word_count: 10, speaker_count: 1, preview: "Hi" },
  ...over,
});

function open(rows: TranscriptListRow[], running: unknown = null, active: unknown = null): void {
  page.bridge.handle("list_transcripts", (args) => {
    const query = (args.query as string | null) ?? "";
    return rows.filter((r) => r.video.title.includes(query)).slice(args.offset as number, (args.offset as number) + (args.limit as number));
  });
  page.bridge.handle("count_transcripts", (args) => rows.filter((r) => r.video.title.includes((args.query as string | null) ?? "")).length);
  page.bridge.handle("get_active_job", () => active);
  page.bridge.handle("get_running_job", () => running);
  page.bridge.handle("check_online", () => true);
  const history = createMemoryHistory();
  history.set({ value: "/transcripts" });
  page.dispose = render(
    () => (
      <MemoryRouter history={history}>
        <Route path="/transcripts" component={TranscriptsPage} />
      </MemoryRouter>
    ),
    document.body,
  );
}

const rowEl = (id: string) => document.body.querySelector<HTMLElement>(`[data-video-id="${id}"]`);
const buttonsOf = (el: HTMLElement) => [...el.querySelectorAll("button")].map((b) => `${b.textContent}${b.disabled ? " (disabled)" : ""}`);

describe("transcripts page", () => {
  it("lists rows with their titles as text, a link only where a transcript exists, and the actions each allows", async () => {
    open([
      row("a", { video: { ...row("a").video, title: "<b>Bold</b> talk" } }),
      row("b", { origin: "clips" }),
      row("c", { status: "cancelled", transcript: null }),
    ]);
    await until(() => rowEl("c") !== null);
    expect(document.body.querySelector("[data-testid=transcript-count]")!.textContent).toBe("3");
    expect(rowEl("a")!.querySelector("a")!.textContent).toBe("<b>Bold</b> talk");
    expect(rowEl("a")!.querySelector("b")).toBeNull();
    expect(rowEl("c")!.querySelector("a")).toBeNull();
    expect(rowEl("c")!.querySelector("[data-testid=row-badge]")!.textContent).toBe("Cancelled");
    expect(buttonsOf(rowEl("a")!)).toEqual(["Delete"]);
    expect([...rowEl("b")!.querySelectorAll("a")].map((a) => a.textContent)).toContain("Open in Videos");
    expect(buttonsOf(rowEl("b")!)).toEqual([]);
    expect(buttonsOf(rowEl("c")!)).toEqual(["Retry", "Delete"]);

    page.bridge.handle("start_pipeline", () => null);
    rowEl("c")!.querySelector<HTMLButtonElement>("button")!.click();
    await until(() => page.bridge.calls.some((c) => c.name === "start_pipeline"));
    expect(page.bridge.calls.find((c) => c.name === "start_pipeline")!.args).toEqual({ jobId: "job-c" });
  });

  it("searches once typing pauses, with the trimmed query, and offers to clear a search that finds nothing", async () => {
    open([row("a"), row("b")]);
    await until(() => rowEl("b") !== null);
    const field = document.body.querySelector<HTMLInputElement>("[data-testid=transcript-search]")!;
    const queries = () => page.bridge.calls.filter((c) => c.name === "list_transcripts").map((c) => c.args.query);
    for (const text of ["T", "Ta", "  Talk a "]) {
      field.value = text;
      field.dispatchEvent(new InputEvent("input", { bubbles: true }));
      await wait(50);
    }
    expect(queries()).toEqual([null]);
    await until(() => queries().length === 2);
    expect(queries()[1]).toBe("Talk a");
    await until(() => rowEl("b") === null && rowEl("a") !== null);
    expect(document.body.querySelector("[data-testid=transcript-count]")!.textContent).toBe("1");

    field.value = "zzz";
    field.dispatchEvent(new InputEvent("input", { bubbles: true }));
    await until(() => document.body.querySelector("[data-testid=transcripts-no-match]") !== null);
    expect(document.body.textContent).toContain("No transcripts match “zzz”.");
    document.body.querySelector<HTMLButtonElement>("[data-testid=transcripts-no-match] button")!.click();
    await until(() => rowEl("b") !== null);
    expect(field.value).toBe("");
  });

  it("shows a picked file while a Get Clips run holds the slot, but does not start it", async () => {
    open([], { id: "clips-job", kind: "get-clips", status: "running", video_id: "v9" });
    page.bridge.handle("probe_media", () => ({ path: "/m/talk.mp3", file_name: "talk.mp3", duration_secs: 75, has_video: false, width: null, height: null, fps: null, file_size_bytes: 2048 }));
    await until(() => document.body.querySelector("[data-testid=blocked-banner]") !== null);
    expect(document.body.querySelector("[data-testid=blocked-banner]")!.textContent).toContain("Get Clips is running.");
    expect(document.body.querySelector("[data-testid=blocked-banner] a")!.getAttribute("href")).toBe("/get-clips");

    const field = document.body.querySelector<HTMLInputElement>("[data-testid=link-field]")!;
    field.value = "/m/talk.mp3";
    field.dispatchEvent(new InputEvent("input", { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await until(() => document.body.querySelector("[data-testid=picked-card]") !== null);
    expect(document.body.querySelector("[data-testid=picked-detail]")!.textContent).toBe("Audio file · 1:15 · 2.0 kB");
    expect(document.body.textContent).toContain("Another job is running.");
    const transcribe = document.body.querySelector<HTMLButtonElement>("[data-testid=transcribe]")!;
    expect(transcribe.disabled).toBe(true);
    transcribe.click();
    await wait(20);
    expect(page.bridge.calls.some((c) => c.name === "create_transcription")).toBe(false);
  });

  it("shows a transcription the exit interrupted as interrupted, and as transcribing once resumed", async () => {
    const paused = row("p", { status: "paused", transcript: null });
    open([row("a"), paused], null, { id: "job-p", kind: "transcribe", status: "paused", video_id: "p" });
    await until(() => rowEl("p") !== null && document.body.textContent!.includes("Unfinished transcription"));
    const badge = () => rowEl("p")!.querySelector("[data-testid=row-badge]")!.textContent;
    expect(badge()).toBe("Interrupted");
    expect(rowEl("p")!.querySelector("[data-testid=row-preview]")!.textContent).toBe("This transcription didn't finish.");
    expect(rowEl("a")!.querySelector("[data-testid=row-badge]")).toBeNull();

    page.bridge.handle("start_pipeline", () => null);
    [...document.body.querySelectorAll("button")].find((b) => b.textContent === "Resume")!.click();
    await until(() => badge() === "Transcribing");
    expect(page.bridge.calls.find((c) => c.name === "start_pipeline")!.args).toEqual({ jobId: "job-p" });
    expect(rowEl("p")!.querySelector("[data-testid=row-preview]")!.textContent).toBe("Transcribing…");
  });
});
