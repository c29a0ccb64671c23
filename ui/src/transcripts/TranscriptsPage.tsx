// "/transcripts": transcribe a file or a link on its own, follow the run, and
// every transcript the application holds, searched and loaded page by page.
import { createEffect, createSignal, For, Match, onCleanup, onMount, Show, Switch, type JSX } from "solid-js";
import { A } from "@solidjs/router";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { formatNumber, t } from "../i18n";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";
import type { Job } from "../lib/types";
import { JobProgressPanel } from "../getclips/JobViews";
import { createMediaIntake } from "../getclips/intake";
import { OfflineNotice } from "../shared/OfflineNotice";
import { createPagedList } from "../shared/pagedList";
import { PagedListFooter } from "../shared/PagedListFooter";
import { useRunningJob } from "../shell/runningJob";
import { Tour } from "../tour/Tour";
import { isTourSeen, markTourSeen } from "../tour/seen";
import { ConfirmDialog } from "../videos/ConfirmDialog";
import { shownTitle } from "../videos/records";
import { DropZone, PickedCard } from "./Intake";
import { MEDIA_EXTENSIONS, transcriptionSource, type MediaProbe, type PickedSource, type TranscriptListRow, type UrlProbe } from "./records";
import { TranscriptRow } from "./TranscriptRow";
import { PAGE_TOUR, PAGE_TOUR_ID } from "./tours";

export const PAGE_SIZE = 24;
export const SEARCH_QUIET_MS = 250;

interface Shown {
  error: ErrorPayload;
  context: string;
}

export default function TranscriptsPage(): JSX.Element {
  const running = useRunningJob();
  const [picked, setPicked] = createSignal<PickedSource | null>(null);
  const [starting, setStarting] = createSignal(false);
  const [run, setRun] = createSignal<Job | null>(null);
  const [opening, setOpening] = createSignal(true);
  const [failure, setFailure] = createSignal<Shown | null>(null);
  const [interruptedBusy, setInterruptedBusy] = createSignal<"resume" | "discard" | null>(null);
  const [search, setSearch] = createSignal("");
  const [query, setQuery] = createSignal<string | null>(null);
  const [count, setCount] = createSignal<number | null>(null);
  const [deleting, setDeleting] = createSignal<TranscriptListRow | null>(null);

  const intake = createMediaIntake<PickedSource>({
    extensions: MEDIA_EXTENSIONS,
    filterKey: "transcripts.intake.dialogFilter",
    probeFile: async (path) => ({ type: "file", ...(await invoke<MediaProbe>("probe_media", { path })) }),
    probeLink: async (url) => ({ type: "url", ...(await invoke<UrlProbe>("probe_url", { url })) }),
    onStart: () => setFailure(null),
    onPicked: setPicked,
    fallbacks: { badFile: "transcripts.intake.badFile", badType: "transcripts.intake.badType", badLink: "transcripts.intake.badLink" },
  });

  const list = createPagedList<TranscriptListRow>(
    (offset, limit) => invoke("list_transcripts", { offset, limit, query: query() }),
    PAGE_SIZE,
    query,
  );
  let countGeneration = 0;
  const loadCount = () => {
    const mine = ++countGeneration;
    invoke<number>("count_transcripts", { query: query() })
      .then((n) => {
        if (mine === countGeneration) setCount(n);
      })
      .catch(() => {});
  };
  const refreshList = () => {
    void list.refresh();
    loadCount();
  };

  // The search applies once typing pauses.
  let searchTimer: ReturnType<typeof setTimeout> | undefined;
  const applySearch = (text: string) => {
    const trimmed = text.trim();
    const next = trimmed === "" ? null : trimmed;
    if (next !== query()) {
      setQuery(next);
      loadCount();
    }
  };
  const onSearch = (text: string) => {
    setSearch(text);
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => applySearch(text), SEARCH_QUIET_MS);
  };
  const clearSearch = () => {
    clearTimeout(searchTimer);
    setSearch("");
    applySearch("");
  };
  onCleanup(() => clearTimeout(searchTimer));

  onMount(async () => {
    loadCount();
    void list.loadMore();
    try {
      const active = await invoke<Job | null>("get_active_job", { scope: "transcribe" });
      if (active && (active.status === "running" || active.status === "paused") && !run()) setRun(active);
    } catch {
      /* nothing to resume, as far as the page can tell */
    }
    setOpening(false);
  });

  // A transcription started elsewhere (another window, a retry) is shown here too.
  createEffect(() => {
    const held = running.job();
    if (held && held.kind === "transcribe" && held.id !== run()?.id) setRun({ ...held, status: "running" });
  });

  const blocking = () => {
    const held = running.job();
    return held && held.kind !== "transcribe" ? held : null;
  };

  const runEnded = () => {
    setRun(null);
    refreshList();
    void running.refresh();
  };

  const show = (caught: unknown, fallback: string, context: string) =>
    setFailure({ error: normaliseError(caught, supportableError(fallback)), context: t(context) });

  const transcribe = async () => {
    const source = picked();
    if (!source || starting() || blocking()) return;
    setStarting(true);
    setFailure(null);
    try {
      const job = await invoke<Job>("create_transcription", { input: { source: transcriptionSource(source) } });
      setRun({ ...job, status: "running" });
      setPicked(null);
      refreshList();
      await invoke("start_pipeline", { jobId: job.id });
    } catch (caught) {
      setRun(null);
      refreshList();
      show(caught, "transcripts.intake.startFailed", "transcripts.intake.errorContext");
    } finally {
      setStarting(false);
    }
  };

  const resume = async () => {
    const held = run();
    if (!held || interruptedBusy() || blocking()) return;
    setInterruptedBusy("resume");
    setFailure(null);
    try {
      await invoke("start_pipeline", { jobId: held.id });
      setRun({ ...held, status: "running" });
    } catch (caught) {
      show(caught, "transcripts.interrupted.resumeFailed", "transcripts.interrupted.errorContext");
    } finally {
      setInterruptedBusy(null);
    }
  };

  const discard = async () => {
    const held = run();
    if (!held || interruptedBusy()) return;
    setInterruptedBusy("discard");
    setFailure(null);
    try {
      await invoke("discard_job", { jobId: held.id });
      setRun(null);
      refreshList();
    } catch (caught) {
      show(caught, "transcripts.interrupted.discardFailed", "transcripts.interrupted.errorContext");
    } finally {
      setInterruptedBusy(null);
    }
  };

  const retry = async (row: TranscriptListRow) => {
    if (!row.job_id) return;
    setFailure(null);
    try {
      await invoke("start_pipeline", { jobId: row.job_id });
      void running.refresh();
      refreshList();
    } catch (caught) {
      show(caught, "transcripts.list.retryFailed", "transcripts.list.retryErrorContext");
    }
  };

  const live = (row: TranscriptListRow) => {
    const held = run();
    return held !== null && held.video_id === row.video.id;
  };

  const [tourEnded, setTourEnded] = createSignal(isTourSeen(PAGE_TOUR_ID));
  const tourOpen = () => !tourEnded() && !opening() && !list.loading() && !intake.loading() && !run() && !picked() && !deleting();

  const shownError = () => {
    const own = failure();
    if (own) return own;
    const probe = intake.error();
    return probe ? { error: probe, context: t("transcripts.intake.errorContext") } : null;
  };

  return (
    <div class="mx-auto flex w-full max-w-5xl flex-col gap-6 p-4 lg:p-6">
      <header>
        <p class="text-xs font-semibold uppercase tracking-wide text-primary">{t("transcripts.page.eyebrow")}</p>
        <h2 class="text-2xl font-bold">{t("transcripts.page.title")}</h2>
        <p class="max-w-2xl opacity-75">{t("transcripts.page.intro")}</p>
      </header>

      <Show when={blocking()}>
        {(held) => (
          <div role="status" class="alert alert-info alert-soft" data-testid="blocked-banner">
            <span class="flex-1">{t(held().kind === "rerun-get-clips" ? "transcripts.blocked.rerun" : "transcripts.blocked.getClips")}</span>
            <A class="btn btn-sm" href={held().kind === "get-clips" ? "/get-clips" : `/videos/${held().video_id ?? ""}`}>
              {t("transcripts.blocked.viewProgress")}
            </A>
          </div>
        )}
      </Show>
      <OfflineNotice when={picked()?.type === "url"} message={t("transcripts.page.offline")} />
      <Show when={shownError()}>
        {(shown) => (
          <ErrorPanel
            error={shown().error}
            context={shown().context}
            onDismiss={() => {
              setFailure(null);
              intake.clearError();
            }}
          />
        )}
      </Show>

      <Show when={!opening()}>
        <Switch>
          <Match when={run()?.status === "paused"}>
            {
              <section class="flex flex-col gap-3 rounded-box bg-base-200 p-4" data-testid="interrupted-panel">
                <h3 class="text-lg font-semibold">{t("transcripts.interrupted.title")}</h3>
                <p class="opacity-75">{t("transcripts.interrupted.body")}</p>
                <div class="flex gap-2">
                  <button type="button" class="btn btn-primary" disabled={!!interruptedBusy() || !!blocking()} onClick={() => void resume()}>
                    <Show when={interruptedBusy() === "resume"}>
                      <span class="loading loading-spinner loading-sm" />
                    </Show>
                    {t("transcripts.interrupted.resume")}
                  </button>
                  <button type="button" class="btn" disabled={!!interruptedBusy()} onClick={() => void discard()}>
                    <Show when={interruptedBusy() === "discard"}>
                      <span class="loading loading-spinner loading-sm" />
                    </Show>
                    {t("transcripts.interrupted.discard")}
                  </button>
                </div>
              </section>
            }
          </Match>
          <Match when={run()}>
            {(held) => (
              <Show when={held().id} keyed>
                {(jobId) => (
                  <JobProgressPanel jobId={jobId} currentStage={held().current_stage} kind="transcribe" onDone={runEnded} onCancel={runEnded} />
                )}
              </Show>
            )}
          </Match>
          <Match when={picked()}>
            {(source) => (
              <PickedCard
                source={source()}
                blocked={!!blocking()}
                starting={starting()}
                onTranscribe={() => void transcribe()}
                onForget={() => setPicked(null)}
              />
            )}
          </Match>
          <Match when={true}>
            <DropZone intake={intake} />
          </Match>
        </Switch>
      </Show>

      <section class="flex flex-col gap-3" data-tour="transcripts-list">
        <div class="flex flex-wrap items-end justify-between gap-3">
          <h3 class="flex items-baseline gap-2 text-lg font-semibold">
            {t("transcripts.list.title")}
            <Show when={count() !== null}>
              <span class="badge badge-sm badge-ghost tabular-nums" data-testid="transcript-count">{formatNumber(count()!)}</span>
            </Show>
          </h3>
          <label class="input input-sm w-full sm:w-64">
            <Icon name="search" class="size-4 opacity-60" />
            <input
              type="search"
              class="grow"
              placeholder={t("transcripts.list.search")}
              aria-label={t("transcripts.list.search")}
              value={search()}
              data-testid="transcript-search"
              onInput={(e) => onSearch(e.currentTarget.value)}
            />
          </label>
        </div>
        <Show
          when={list.items().length > 0}
          fallback={
            <Show when={!list.loading()} fallback={<p class="opacity-70">{t("transcripts.list.loading")}</p>}>
              <Show
                when={list.error()}
                fallback={
                  <Show
                    when={query()}
                    fallback={
                      <div class="flex flex-col items-center gap-2 rounded-box bg-base-200 p-8 text-center" data-testid="transcripts-empty">
                        <Icon name="document" class="size-9 text-primary" />
                        <p class="font-semibold">{t("transcripts.list.empty.title")}</p>
                        <p class="text-sm opacity-75">{t("transcripts.list.empty.body")}</p>
                      </div>
                    }
                  >
                    {(q) => (
                      <div class="flex flex-col items-center gap-3 rounded-box bg-base-200 p-8 text-center" data-testid="transcripts-no-match">
                        <p class="font-semibold">{t("transcripts.list.noMatch.title", { query: q() })}</p>
                        <button type="button" class="btn btn-sm" onClick={clearSearch}>
                          {t("transcripts.list.noMatch.clear")}
                        </button>
                      </div>
                    )}
                  </Show>
                }
              >
                {(e) => <ErrorPanel error={e()} context={t("transcripts.list.loadErrorContext")} onRetry={() => void list.retry()} />}
              </Show>
            </Show>
          }
        >
          <ul class="flex flex-col gap-2" data-testid="transcript-list">
            <For each={list.items()}>
              {(row) => <TranscriptRow row={row} live={live(row)} onRetry={() => void retry(row)} onDelete={() => setDeleting(row)} />}
            </For>
          </ul>
        </Show>
        <PagedListFooter list={list} />
      </section>

      <ConfirmDialog
        open={deleting() !== null}
        title={t("transcripts.delete.title")}
        body={t("transcripts.delete.message", { title: shownTitle(deleting()?.video.title) })}
        confirmLabel={t("common.delete")}
        failureKey="transcripts.delete.failed"
        onConfirm={async () => {
          await invoke("delete_transcription", { videoId: deleting()!.video.id });
          refreshList();
        }}
        onClose={() => setDeleting(null)}
      />
      <Tour
        open={tourOpen()}
        steps={PAGE_TOUR}
        onEnd={() => {
          markTourSeen(PAGE_TOUR_ID);
          setTourEnded(true);
        }}
      />
    </div>
  );
}
