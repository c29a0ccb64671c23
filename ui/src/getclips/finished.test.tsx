import { describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { createMemoryHistory, MemoryRouter, Route } from "@solidjs/router";
import { usePageTest } from "../test/page";
import { until } from "../test/until";
import GetClipsPage from "./GetClipsPage";

const page = usePageTest("get-clips");

const job = { id: "j1", video_id: "v1", kind: "get-clips", status: "completed", current_stage: "cleanup", pipeline_config: null, error_message: null, started_at: "2026-01-01 00:00:01", created_at: "2026-01-01 00:00:00" };
const clip = (id: string) => ({ id, title: id, hook: null, description: "", score: 0.8, segments: [], output_path: `/${id}.mp4`, quality: "hd", edit: null });

// The wizard reopened on a run that has just finished with `clips` clips.
function openFinishedRun(clips: number): void {
  page.bridge.handle("get_active_job", () => job);
  page.bridge.handle("get_running_job", () => null);
  page.bridge.handle("get_video_details", () => ({
    video: { id: "v1", title: "Quiet room", source_type: "file", local_path: null, duration_secs: 216, created_at: "2026-01-01 00:00:00", preview: null },
    jobs: [{ job, clips: Array.from({ length: clips }, (_, i) => clip(`c${i}`)) }],
  }));
  const history = createMemoryHistory();
  history.set({ value: "/get-clips" });
  page.dispose = render(
    () => (
      <MemoryRouter history={history}>
        <Route path="/get-clips" component={GetClipsPage} />
      </MemoryRouter>
    ),
    document.body,
  );
}

const finished = () => document.body.querySelector("[data-testid=finished-view]");

describe("the finished run", () => {
  it.each([
    ["a run that made clips says they are ready", 2, "Your clips are ready", "Your clips are ready to watch, edit and download."],
    ["a run that found no clip says so, not that clips are ready", 0, "No clips this time", "didn't find a moment worth clipping"],
  ] as const)("%s", async (_, clips, title, body) => {
    openFinishedRun(clips);
    await until(() => finished()?.querySelector("h2")?.textContent === title);
    expect(finished()!.textContent).toContain(body);
  });
});
