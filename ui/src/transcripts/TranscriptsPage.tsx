// "/transcripts": transcribe a file or a link on its own, follow the run
// (transcriptionRun), and every transcript the application holds, searched
// and loaded page by page (TranscriptList).
import { createSignal, Match, onMount, Show, Switch, type JSX } from "solid-js";
import { A } from "@solidjs/router";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { t } from "../i18n";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";
import { JobProgressPanel } from "../getclips/JobViews";
import { createMediaIntake } from "../getclips/intake";
import { OfflineNotice } from "../shared/OfflineNotice";
import { Tour } from "../tour/Tour";
import { isTourSeen, markTourSeen } from "../tour/seen";
import { ConfirmDialog } from "../videos/ConfirmDialog";
import { shownTitle } from "../videos/records";
import { DropZone, PickedCard } from "./Intake";
import { MEDIA_EXTENSIONS, type PickedSource, type TranscriptListRow } from "./records";
import { createTranscriptList, TranscriptList } from "./TranscriptList";
import { createTranscriptionRun } from "./transcriptionRun";
import { PAGE_TOUR, PAGE_TOUR_ID } from "./tours";

interface Shown {
  error: ErrorPayload;
  context: string;
}

/** A transcription that stopped part way: resume it or throw it away. */
function InterruptedPanel(props: { busy: "resume" | "discard" | null; blocked: boolean; onResume: () => void; onDiscard: () => void }): JSX.Element {
  return (
    <section class="flex flex-col gap-3 rounded-box bg-base-200 p-4" data-testid="interrupted-panel">
      <h3 class="text-lg font-semibold">{t("transcripts.interrupted.title")}</h3>
      <p class="opacity-75">{t("transcripts.interrupted.body")}</p>
      <div class="flex gap-2">
        <button type="button" class="btn btn-primary" disabled={!!props.busy || props.blocked} onClick={() => props.onResume()}>
          <Show when={props.busy === "resume"}>
            <span class="loading loading-spinner loading-sm" />
          </Show>
          {t("transcripts.interrupted.resume")}
        </button>
        <button type="button" class="btn" disabled={!!props.busy} onClick={() => props.onDiscard()}>
          <Show when={props.busy === "discard"}>
            <span class="loading loading-spinner loading-sm" />
          </Show>
          {t("transcripts.interrupted.discard")}
        </button>
      </div>
    </section>
  );
}

export default function TranscriptsPage(): JSX.Element {
  const [picked, setPicked] = createSignal<PickedSource | null>(null);
  const [failure, setFailure] = createSignal<Shown | null>(null);
  const [deleting, setDeleting] = createSignal<TranscriptListRow | null>(null);

  const intake = createMediaIntake<PickedSource>({
    extensions: MEDIA_EXTENSIONS,
    filterKey: "transcripts.intake.dialogFilter",
    probeFile: async (path) => ({ type: "file", ...(await invoke("probe_media", { path })) }),
    probeLink: async (url) => ({ type: "url", ...(await invoke("probe_url", { url })) }),
    onStart: () => setFailure(null),
    onPicked: setPicked,
    fallbacks: { badFile: "transcripts.intake.badFile", badType: "transcripts.intake.badType", badLink: "transcripts.intake.badLink" },
  });

  const list = createTranscriptList();
  onMount(list.start);
  const run = createTranscriptionRun({
    refreshList: list.refresh,
    show: (shown) => setFailure(shown && { error: normaliseError(shown.caught, supportableError(shown.fallback)), context: t(shown.context) }),
  });

  const [tourEnded, setTourEnded] = createSignal(isTourSeen(PAGE_TOUR_ID));
  const tourOpen = () => !tourEnded() && !run.opening() && !list.list.loading() && !intake.loading() && !run.run() && !picked() && !deleting();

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

      <Show when={run.blocking()}>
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

      <Show when={!run.opening()}>
        <Switch>
          <Match when={run.run()?.status === "paused"}>
            <InterruptedPanel busy={run.interruptedBusy()} blocked={!!run.blocking()} onResume={() => void run.resume()} onDiscard={() => void run.discard()} />
          </Match>
          <Match when={run.run()}>
            {(held) => (
              <Show when={held().id} keyed>
                {(jobId) => (
                  <JobProgressPanel jobId={jobId} currentStage={held().current_stage} kind="transcribe" onDone={run.ended} onCancel={run.ended} />
                )}
              </Show>
            )}
          </Match>
          <Match when={picked()}>
            {(source) => (
              <PickedCard
                source={source()}
                blocked={!!run.blocking()}
                starting={run.starting()}
                onTranscribe={() => void run.transcribe(picked(), () => setPicked(null))}
                onForget={() => setPicked(null)}
              />
            )}
          </Match>
          <Match when={true}>
            <DropZone intake={intake} />
          </Match>
        </Switch>
      </Show>

      <TranscriptList state={list} live={run.live} interrupted={run.interrupted} onRetry={(row) => void run.retry(row)} onDelete={setDeleting} />

      <ConfirmDialog
        open={deleting() !== null}
        title={t("transcripts.delete.title")}
        body={t("transcripts.delete.message", { title: shownTitle(deleting()?.video.title) })}
        confirmLabel={t("common.delete")}
        failureKey="transcripts.delete.failed"
        onConfirm={async () => {
          await invoke("delete_transcription", { videoId: deleting()!.video.id });
          list.refresh();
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
