import { describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { createMemoryHistory, MemoryRouter, Route } from "@solidjs/router";
import { usePageTest } from "../test/page";
import { until } from "../test/until";
import type { ErrorPayload } from "../lib/errors";
import VideoDetails from "./VideoDetails";

const page = usePageTest("video-details");

function openFailedRun(error: ErrorPayload | null): void {
  page.bridge.handle("get_video_details", () => ({
    video: { id: "v1", title: "Talk", source_type: "file", local_path: null, duration_secs: 120, created_at: "2026-01-01 00:00:00", preview: null },
    jobs: [
      {
        job: { id: "j1", video_id: "v1", kind: "get-clips", status: "failed", current_stage: "detect", pipeline_config: null, error_message: error, started_at: "2026-01-01 00:00:01", created_at: "2026-01-01 00:00:00" },
        clips: [],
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
    openFailedRun(error);
    await until(() => alertText() !== null);
    expect(alertText()).toContain(text);
    expect(document.body.querySelector("[role=alert]")!.textContent!.includes("Contact support")).toBe(support);
  });
});
