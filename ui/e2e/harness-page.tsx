// Mounts interface pieces that no page uses yet into the served page, so the
// end-to-end tests can drive them against the real backend. Bundled at test
// time by harness.ts and injected into the page.
import { createEffect, createSignal, For, Show, type JSX } from "solid-js";
import { render } from "solid-js/web";
import { listen } from "../src/bridge";
import { Modal } from "../src/components/Modal";
import { createPagedList } from "../src/shared/pagedList";
import { PagedListFooter } from "../src/shared/PagedListFooter";
import type { Job, PipelineProgress } from "../src/lib/types";
import { useRunningJob } from "../src/shell/runningJob";
import { defaultCaptionStyle, BUILT_IN_TEXT_STYLES } from "../src/styles/records";
import { CaptionSample, TextSample } from "../src/styles/Sample";
import { createTourSeen, Tour, type TourEndReason, type TourStep } from "../src/tour/Tour";

export interface HarnessLog {
  /** Every job the watcher held, in order; null when it let go. */
  held: Array<{ id: string; status: string } | null>;
  progress: PipelineProgress[];
  tourEnds: TourEndReason[];
  pageKeys: string[];
  /** The offsets the paged list asked for, in order. */
  pageOffsets: number[];
  modalCloses: number;
}

export interface PagedListOptions {
  total: number;
  pageSize: number;
  rowHeight: number;
  /** How long a page takes to arrive, as a backend call would. */
  delayMs: number;
}

declare global {
  interface Window {
    harness: {
      mountWatcher(): Promise<void>;
      mountTour(tourId: string, targetDelayMs?: number): void;
      mountPagedList(options: PagedListOptions): void;
      mountModal(dismissable: boolean): void;
      mountSamples(words: string[], text: string): void;
    };
    harnessLog: HarnessLog;
  }
}

const log: HarnessLog = { held: [], progress: [], tourEnds: [], pageKeys: [], pageOffsets: [], modalCloses: 0 };
window.harnessLog = log;
// What a page's own key handling would see while a tour is open.
window.addEventListener("keydown", (e) => log.pageKeys.push(e.key));

function mountInto(testId: string, view: () => JSX.Element, parent: Element = document.body) {
  const host = document.createElement("div");
  host.dataset.testid = testId;
  parent.append(host);
  render(view, host);
}

// Element styles are set through the style object, which the page's policy
// allows; a style attribute in markup it refuses.
const styled = (css: Partial<CSSStyleDeclaration>) => (el: HTMLElement) => Object.assign(el.style, css);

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

function TourHost(props: { tourId: string; targetDelayMs: number }): JSX.Element {
  const { seen, finish } = createTourSeen(props.tourId);
  const [targetShown, setTargetShown] = createSignal(props.targetDelayMs === 0);
  if (props.targetDelayMs > 0) setTimeout(() => setTargetShown(true), props.targetDelayMs);
  return (
    <>
      <Show when={targetShown()}>
        <button
          type="button"
          data-tour="harness-target"
          ref={styled({ position: "fixed", top: "300px", left: "500px", width: "120px", height: "40px" })}
        >
          target
        </button>
      </Show>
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

function PagedRows(props: PagedListOptions): JSX.Element {
  const list = createPagedList<number>(async (offset, limit) => {
    log.pageOffsets.push(offset);
    await new Promise((arrived) => setTimeout(arrived, props.delayMs));
    const end = Math.min(offset + limit, props.total);
    return Array.from({ length: Math.max(0, end - offset) }, (_, i) => offset + i);
  }, props.pageSize);
  void list.loadMore();
  return (
    <>
      <ul>
        <For each={list.items()}>
          {(n) => (
            <li data-row={n} ref={styled({ height: `${props.rowHeight}px` })}>
              row {n + 1}
            </li>
          )}
        </For>
      </ul>
      <PagedListFooter list={list} />
    </>
  );
}

window.harness = {
  async mountWatcher() {
    // Our own subscription first, so the log shows every event the watcher saw.
    await listen("pipeline://progress", (p) => log.progress.push(p));
    mountInto("harness-watcher", () => <Watcher />);
  },
  mountTour(tourId, targetDelayMs = 0) {
    mountInto("harness-tour", () => <TourHost tourId={tourId} targetDelayMs={targetDelayMs} />);
  },
  // Into the shell's scrolling main area, where the pages put their lists.
  mountPagedList(options) {
    const main = document.querySelector("main");
    if (!main) throw new Error("the shell has no main area");
    // The list stands in for the page: what the route shows is hidden.
    for (const child of main.children) (child as HTMLElement).hidden = true;
    mountInto("harness-list", () => <PagedRows {...options} />, main);
  },
  // A caption of `words` and a text, each in the built-in look the editor starts with.
  mountSamples(words, text) {
    mountInto("harness-samples", () => (
      <div ref={styled({ fontSize: "32px", display: "flex", flexDirection: "column", alignItems: "center", gap: "16px" })}>
        <span data-testid="harness-caption">
          <CaptionSample style={defaultCaptionStyle()} words={words} active={-1} />
        </span>
        <span data-testid="harness-text">
          <TextSample text={text} style={structuredClone(BUILT_IN_TEXT_STYLES[0]!.style)} />
        </span>
      </div>
    ));
  },
  mountModal(dismissable) {
    mountInto("harness-modal", () => (
      <Modal open dismissable={dismissable} onClose={() => log.modalCloses++}>
        <p>modal</p>
      </Modal>
    ));
  },
};
