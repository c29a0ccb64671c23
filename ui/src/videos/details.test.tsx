import { describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { createMemoryHistory, MemoryRouter, Route } from "@solidjs/router";
import { usePageTest } from "../test/page";
import { until } from "../test/until";
import type { ErrorPayload } from "../lib/errors";
import VideoDetails from "./VideoDetails";

const page = usePageTest("video-details");

/** Opens the page of a video with one run, whose stored status and error the backend answers at each load. */
function openRun(run: () => { status: string; error: ErrorPayload | null; current_stage?: string; clips?: unknown[] }): void {
  page.bridge.handle("get_video_details", () => ({
    video: { id: "v1", title: "Talk", source_type: "file", local_path: null, duration_secs: 120, created_at: "2026-01-01 00:00:00", preview: null },
    jobs: [
      {
        job: { id: "j1", video_id: "v1", kind: "get-clips", status: run().status, current_stage: run().current_stage ?? "detect", pipeline_config: null, error_message: run().error, started_at: "2026-01-01 00:00:01", created_at: "2026-01-01 00:00:00" },
        clips: run().clips ?? [],
      },
    ],
  }));
  page.bridge.handle("get_running_job", () => null);
  const history = createMemoryHistory();
  history.set({ value: "/videos/v1" });
  page.dispose = render(
    () => (
      <MemoryRouter history={history}>
        <Route path="/videos/:id" component={VideoDetails} />
      </MemoryRouter>
    ),
    document.body,
  );
}

const alertText = () => document.body.querySelector("[role=alert]")?.textContent ?? null;

describe("a failed run on the video's page", () => {
  it.each([
    ["the stored reason, without the support hint it does not ask for", { message: "The built-in AI model needs llama-server.", support: false }, "The built-in AI model needs llama-server.", false],
    ["the stored reason with the support hint", { message: "Disk full.", support: true }, "Disk full. If this keeps happening, contact support.", true],
    ["the generic error when nothing was stored", null, "Something went wrong. Try again. If this keeps happening, contact support.", true],
  ] as const)("shows %s", async (_, error, text, support) => {
    openRun(() => ({ status: "failed", error }));
    await until(() => alertText() !== null);
    expect(alertText()).toContain(text);
    expect(document.body.querySelector("[role=alert]")!.textContent!.includes("Contact support")).toBe(support);
  });
});

describe("a run that fails while its page is open", () => {
  const runCard = () => document.body.querySelector<HTMLElement>("[data-testid=run-card]");
  const runAgain = () => [...document.body.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === "Run again");
  const panel = () => document.body.querySelector<HTMLElement>("[data-testid=job-progress]");

  it("shows the run failed and lets it run again, the panel keeping the error and Retry", async () => {
    const run = { status: "running", error: null as ErrorPayload | null };
    openRun(() => run);
    await until(() => panel() !== null);
    expect(runCard()!.textContent).toContain("Processing");
    expect(runAgain()!.disabled).toBe(true);

    run.status = "failed";
    run.error = { message: "Disk full.", support: true };
    page.bridge.emit("pipeline://progress", {
      job_id: "j1", stage: "render", stage_label: "Rendering", stage_index: 8, total_stages: 10, progress: 0.8, status: "failed", error: run.error,
    });

    await until(() => runCard()!.textContent!.includes("This run failed before any clips were made."));
    expect(runCard()!.textContent).toContain("Failed");
    expect(runCard()!.textContent).not.toContain("Processing");
    expect(runAgain()!.disabled).toBe(false);
    expect(panel()!.textContent).toContain("Disk full.");
    const retry = [...panel()!.querySelectorAll("button")].find((b) => b.textContent?.trim() === "Retry")!;

    // Retry runs the same job again: the panel follows it on, the card shows it running.
    page.bridge.handle("start_pipeline", () => {
      run.status = "running";
      run.error = null;
      page.bridge.emit("pipeline://progress", {
        job_id: "j1", stage: "render", stage_label: "Rendering", stage_index: 8, total_stages: 10, progress: 0.8, status: "running", error: null,
      });
      return null;
    });
    retry.click();
    await until(() => runCard()!.textContent!.includes("Processing"));
    expect(runAgain()!.disabled).toBe(true);
    expect(panel()!.textContent).not.toContain("Disk full.");
  });
});

function clip(id: string, title: string, output_path: string | null) {
  return { id, title, hook: null, description: "", score: 0.9, segments: [{ start_ms: 0, end_ms: 30000 }], output_path, quality: output_path ? "hd" : null, edit: null };
}

describe("the clips of a run", () => {
  const card = (title: string) =>
    [...document.body.querySelectorAll<HTMLElement>("[data-testid=clip-card]")].find((c) => c.querySelector("[data-testid=clip-title]")?.textContent === title)!;

  it.each([
    ["a run that failed rendering marks the clip it could not render", "failed", "render", "Couldn't be rendered"],
    ["a run that failed elsewhere leaves its clip merely unrendered", "failed", "cleanup", "Not rendered"],
    ["a running run's clip is not rendered yet", "running", "render", "Not rendered"],
  ] as const)("%s", async (_, status, stage, text) => {
    const reason = { message: "Brolvek couldn't process the video. Try again.", support: true };
    openRun(() => ({ status, current_stage: stage, error: status === "failed" ? reason : null, clips: [clip("c1", "Rendered one", "/clips/v1/c1.mp4"), clip("c2", "Broken one", null)] }));
    await until(() => document.body.querySelectorAll("[data-testid=clip-card]").length === 2);
    expect(card("Broken one").textContent).toContain(text);
    expect(card("Broken one").querySelector("[data-testid=clip-render-failed]") !== null).toBe(text === "Couldn't be rendered");
    expect(card("Rendered one").querySelector("video")).not.toBeNull();
    expect(card("Rendered one").querySelector("[data-testid=clip-render-failed]")).toBeNull();
    if (status === "failed") expect(alertText()).toContain(reason.message);
  });

  it("shows each clip that could not be rendered with its own reason", async () => {
    const full = { message: "Your disk is full. Free up some space, then try again.", support: false };
    const broken = { message: "Brolvek couldn't process the video. Try again.", support: true };
    const failed = (id: string, title: string, reason: ErrorPayload | null) => ({ ...clip(id, title, null), render_error: reason });
    openRun(() => ({
      status: "failed",
      current_stage: "render",
      error: full,
      clips: [clip("c1", "Rendered one", "/clips/v1/c1.mp4"), failed("c2", "Out of space", full), failed("c3", "Broken one", broken), failed("c4", "Older one", null)],
    }));
    await until(() => document.body.querySelectorAll("[data-testid=clip-card]").length === 4);
    const reason = (title: string) => card(title).querySelector("[data-testid=clip-render-reason]")?.textContent ?? null;
    expect(reason("Out of space")).toBe(full.message);
    expect(reason("Broken one")).toBe(broken.message);
    // A clip failed before clips kept their reason: marked, the run's error says why.
    expect(card("Older one").querySelector("[data-testid=clip-render-failed]")).not.toBeNull();
    expect(reason("Older one")).toBeNull();
    expect(reason("Rendered one")).toBeNull();
  });

  it.each([
    ["a run at work on the clip: it may still render", "running", false],
    ["a later run cancelled before the clip rendered: the reason it last failed for", "cancelled", true],
  ] as const)("a clip's kept reason with %s", async (_, status, shown) => {
    const broken = { message: "Brolvek couldn't process the video. Try again.", support: true };
    openRun(() => ({ status, current_stage: "render", error: null, clips: [{ ...clip("c2", "Broken one", null), render_error: broken }] }));
    await until(() => document.body.querySelectorAll("[data-testid=clip-card]").length === 1);
    expect(card("Broken one").querySelector("[data-testid=clip-render-reason]")?.textContent ?? null).toBe(shown ? broken.message : null);
    expect(card("Broken one").textContent).toContain(shown ? "Couldn't be rendered" : "Not rendered");
  });

  it("shows an interrupted run as interrupted, not processing", async () => {
    openRun(() => ({ status: "paused", error: null }));
    const runCard = () => document.body.querySelector<HTMLElement>("[data-testid=run-card]");
    await until(() => runCard() !== null);
    expect(runCard()!.textContent).toContain("Interrupted");
    expect(runCard()!.textContent).not.toContain("Processing");
    expect(runCard()!.textContent).toContain("This run was interrupted before it finished.");
  });
});
