// Mounts interface pieces that no page uses yet into the served page, so the
// end-to-end tests can drive them against the real backend. Bundled at test
// time by harness.ts and injected into the page.
import { createEffect, type JSX } from "solid-js";
import { render } from "solid-js/web";
import { listen } from "../src/bridge";
import type { Job, PipelineProgress } from "../src/lib/types";
import { useRunningJob } from "../src/shell/runningJob";
import { createTourSeen, Tour, type TourEndReason, type TourStep } from "../src/tour/Tour";

export interface HarnessLog {
  /** Every job the watcher held, in order; null when it let go. */
  held: Array<{ id: string; status: string } | null>;
  progress: PipelineProgress[];
  tourEnds: TourEndReason[];
  pageKeys: string[];
}

declare global {
  interface Window {
    harness: { mountWatcher(): Promise<void>; mountTour(tourId: string): void };
    harnessLog: HarnessLog;
  }
}

const log: HarnessLog = { held: [], progress: [], tourEnds: [], pageKeys: [] };
window.harnessLog = log;
// What a page's own key handling would see while a tour is open.
window.addEventListener("keydown", (e) => log.pageKeys.push(e.key));

function mountInto(testId: string, view: () => JSX.Element) {
  const host = document.createElement("div");
  host.dataset.testid = testId;
  document.body.append(host);
  render(view, host);
}

function Watcher(): JSX.Element {
  const { job } = useRunningJob();
  createEffect(() => {
    const held: Job | null = job();
    log.held.push(held ? { id: held.id, status: held.status } : null);
  });
  return <output data-job-id={job()?.id ?? ""}>{job()?.id ?? "none"}</output>;
}

const TOUR_STEPS: TourStep[] = [
  { id: "first", title: "shell.nav.videos", body: "shell.nav.videos", target: '[data-tour="harness-target"]' },
  { id: "second", title: "shell.nav.library", body: "shell.nav.library" },
  { id: "third", title: "shell.nav.help", body: "shell.nav.help" },
];

function TourHost(props: { tourId: string }): JSX.Element {
  const { seen, finish } = createTourSeen(props.tourId);
  return (
    <>
      <button type="button" data-tour="harness-target">
        target
      </button>
      <Tour
        open={!seen()}
        steps={TOUR_STEPS}
        onEnd={(reason) => {
          log.tourEnds.push(reason);
          finish();
        }}
      />
    </>
  );
}

window.harness = {
  async mountWatcher() {
    // Our own subscription first, so the log shows every event the watcher saw.
    await listen<PipelineProgress>("pipeline://progress", (p) => log.progress.push(p));
    mountInto("harness-watcher", () => <Watcher />);
  },
  mountTour(tourId) {
    mountInto("harness-tour", () => <TourHost tourId={tourId} />);
  },
};
