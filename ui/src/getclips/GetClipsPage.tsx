// The Get Clips route: the wizard (source, configure, then the run it
// follows), or, with `rerun`, a new run of an existing video.
import { createEffect, createSignal, Match, on, onMount, Show, Switch, type JSX } from "solid-js";
import { A, useNavigate, useSearchParams } from "@solidjs/router";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";
import type { Job } from "../lib/types";
import type { VideoDetails } from "../videos/records";
import { readStorage, writeStorage } from "../lib/storage";
import { OfflineNotice } from "../shared/OfflineNotice";
import { loadStages, stageLabel, stageList } from "../shared/stages";
import { useRunningJob } from "../shell/runningJob";
import { modelReady, offlineNoticeKey, sourceStepError } from "./checks";
import { createModelWatch, ModelUnreadyNote } from "../shared/modelReadiness";
import { NOT_ENGLISH, NotEnglishNote } from "../shared/NotEnglishNote";
import { ConfigureForm } from "./ConfigureForm";
import { createGetClipsForm, readSession, STEP_KEY, WIZARD_KEY, writeSession } from "./form";
import { ProcessingView } from "./JobViews";
import { SourceStep } from "./SourceStep";
import { RerunPage } from "./RerunPage";
import { Tour } from "../tour/Tour";
import { isTourSeen, markTourSeen } from "../tour/seen";
import { configureTour, CONFIGURE_TOUR_ID, SOURCE_TOUR, SOURCE_TOUR_ID } from "./tours";

export const DISMISSED_JOB_KEY = "brolvek-getclips-dismissed-job";
const STEPS = [
  { id: "source", label: "getClips.steps.source" },
  { id: "configure", label: "getClips.steps.configure" },
] as const;

type View = "wizard" | "processing" | "finished" | "resume";

/** What a reopened wizard shows for the job `get_active_job` offers. */
export function viewForActiveJob(job: Pick<Job, "id" | "kind" | "status"> | null, dismissed: string | null): View {
  if (!job || job.kind === "rerun-get-clips") return "wizard";
  if (job.status === "completed") return job.id === dismissed ? "wizard" : "finished";
  return job.status === "running" ? "processing" : "resume";
}

/** What a finished run made: its clips (null when its video's details do not tell) and its notice. */
async function runResult(done: Job): Promise<{ clips: number | null; notice: string | null }> {
  try {
    const details = await invoke<VideoDetails | null>("get_video_details", { videoId: done.video_id });
    const held = details?.jobs.find((entry) => entry.job.id === done.id);
    return { clips: held?.clips.length ?? null, notice: held?.job.notice ?? null };
  } catch {
    return { clips: null, notice: null };
  }
}

function Wizard(): JSX.Element {
  const [params, setParams] = useSearchParams<{ step?: string }>();
  const navigate = useNavigate();
  const form = createGetClipsForm(true);
  const running = useRunningJob();
  const [view, setView] = createSignal<View>("wizard");
  const [restoring, setRestoring] = createSignal(true);
  const [job, setJob] = createSignal<Job | null>(null);
  const [stepError, setStepError] = createSignal<ErrorPayload | null>(null);
  const [starting, setStarting] = createSignal(false);
  const [resumeBusy, setResumeBusy] = createSignal<"resume" | "discard" | null>(null);
  const [resumeError, setResumeError] = createSignal<ErrorPayload | null>(null);

  const stepIndex = () => Math.max(0, STEPS.findIndex((s) => s.id === params.step));
  const goStep = (index: number) => {
    setStepError(null);
    setParams({ step: STEPS[index]!.id });
    writeSession(STEP_KEY, STEPS[index]!.id);
  };
  const [configureBuilt, setConfigureBuilt] = createSignal(false);
  createEffect(() => {
    if (stepIndex() === 1) setConfigureBuilt(true);
  });
  // The built-in model without its file cannot run: the last step says so and waits for it.
  const unready = createModelWatch(() =>
    view() === "wizard" && stepIndex() === 1 && form.form.model.provider !== "openai" ? form.form.model.provider : null,
  );
  const blocking = () => {
    const held = running.job();
    return held && held.id !== job()?.id ? held : null;
  };

  onMount(async () => {
    const storedStep = readSession(STEP_KEY);
    if (!params.step && STEPS.some((s) => s.id === storedStep)) setParams({ step: storedStep! }, { replace: true });
    try {
      const active = await invoke("get_active_job", { scope: "clips" });
      const next = viewForActiveJob(active, readStorage(DISMISSED_JOB_KEY));
      if (next !== "wizard" && active) {
        setJob(active);
        if (next === "resume") void loadStages(active.id);
        setView(next);
      }
    } catch {
      /* the wizard it is */
    }
    setRestoring(false);
  });

  const freshWizard = () => {
    writeSession(WIZARD_KEY, null);
    writeSession(STEP_KEY, null);
    form.reset();
    setJob(null);
    setStepError(null);
    setView("wizard");
    setParams({ step: undefined });
  };

  const next = () => {
    const problem = sourceStepError(form);
    if (problem) return setStepError(problem);
    goStep(1);
  };

  const generate = async () => {
    if (!form.form.source || starting() || blocking()) return;
    const problem = sourceStepError(form) ?? (await modelReady(form));
    if (problem) return setStepError(problem);
    setStarting(true);
    setStepError(null);
    try {
      const created = await invoke("create_job", { input: { source: form.form.source, pipeline_config: form.config() } });
      setJob(created);
      setView("processing");
      await invoke("start_pipeline", { jobId: created.id });
    } catch (caught) {
      setView("wizard");
      setStepError(normaliseError(caught, supportableError("getClips.start.failed")));
    } finally {
      setStarting(false);
    }
  };

  // How many clips the finished run made: a run that found none says so
  // rather than that its clips are ready. Unknown (null) reads as the usual;
  // a plain signal, so that the page never waits on it.
  const [finishedClips, setFinishedClips] = createSignal<number | null>(null);
  const [finishedNotice, setFinishedNotice] = createSignal<string | null>(null);
  createEffect(
    on(
      () => (view() === "finished" ? job() : null),
      (done) => {
        setFinishedClips(null);
        setFinishedNotice(null);
        if (!done) return;
        void runResult(done).then((result) => {
          if (job()?.id !== done.id) return;
          setFinishedClips(result.clips);
          setFinishedNotice(result.notice);
        });
      },
    ),
  );
  const foundNone = () => finishedClips() === 0;

  const acknowledge = () => {
    const done = job();
    if (done) writeStorage(DISMISSED_JOB_KEY, done.id);
  };

  const resume = async () => {
    const held = job();
    if (!held || resumeBusy()) return;
    setResumeBusy("resume");
    setResumeError(null);
    setView("processing");
    try {
      await invoke("start_pipeline", { jobId: held.id });
    } catch (caught) {
      setView("resume");
      setResumeError(normaliseError(caught, supportableError("getClips.resume.failed")));
    } finally {
      setResumeBusy(null);
    }
  };

  const startOver = async () => {
    const held = job();
    if (!held || resumeBusy()) return;
    setResumeBusy("discard");
    setResumeError(null);
    try {
      await invoke("discard_job", { jobId: held.id });
      freshWizard();
    } catch (caught) {
      setResumeError(normaliseError(caught, supportableError("getClips.resume.discardFailed")));
    } finally {
      setResumeBusy(null);
    }
  };

  // A tour ended, by finishing or skipping, is not offered again.
  const [toursSeen, setToursSeen] = createSignal(0);
  const tourOpen = (id: string, step: number, extra = true) => {
    toursSeen();
    return !restoring() && view() === "wizard" && stepIndex() === step && extra && !isTourSeen(id);
  };
  const endTour = (id: string) => {
    markTourSeen(id);
    setToursSeen((n) => n + 1);
  };

  const resumeStage = () => {
    const stages = stageList();
    const found = stages.findIndex((s) => s.id === job()?.current_stage);
    return { current: (found < 0 ? 0 : found) + 1, total: stages.length };
  };

  return (
    <Show when={!restoring()}>
      <Switch>
        <Match when={view() === "processing" && job()}>
          {(held) => (
            <ProcessingView
              jobId={held().id}
              currentStage={held().current_stage}
              onDone={() => setView("finished")}
              onCancel={freshWizard}
            />
          )}
        </Match>
        <Match when={view() === "finished"}>
          <section class="mx-auto flex max-w-xl flex-col items-center gap-4 text-center" data-testid="finished-view">
            <div class="rounded-full p-4" classList={{ "bg-success/15 text-success": !foundNone(), "bg-warning/15 text-warning": foundNone() }}>
              <Icon name="sparkles" class="size-8" />
            </div>
            <h2 class="text-2xl font-bold">{t(foundNone() ? "getClips.finished.none.title" : "getClips.finished.title")}</h2>
            <p class="opacity-75">{t(foundNone() ? "getClips.finished.none.body" : "getClips.finished.body")}</p>
            <Show when={finishedNotice() === NOT_ENGLISH}>
              <NotEnglishNote messageKey="ui.notice.notEnglishClips" testId="run-not-english" class="text-start" />
            </Show>
            <div class="flex gap-2">
              <button
                type="button"
                class="btn btn-primary"
                onClick={() => {
                  const videoId = job()?.video_id;
                  acknowledge();
                  freshWizard();
                  navigate(videoId ? `/videos/${videoId}` : "/videos");
                }}
              >
                {t("getClips.finished.viewClips")}
              </button>
              <button
                type="button"
                class="btn"
                onClick={() => {
                  acknowledge();
                  freshWizard();
                }}
              >
                {t("getClips.finished.startNew")}
              </button>
            </div>
          </section>
        </Match>
        <Match when={view() === "resume"}>
          <section class="mx-auto flex max-w-xl flex-col gap-4" data-testid="resume-view">
            <Icon name="render" class="size-8 text-primary" />
            <h2 class="text-2xl font-bold">{t("getClips.resume.title")}</h2>
            <p class="opacity-75">{t("getClips.resume.body")}</p>
            <div class="rounded-box bg-base-200 p-3 grid grid-cols-2 gap-2 text-sm">
              <span class="opacity-70">{t("getClips.resume.lastStep")}</span>
              <span>{stageLabel(job()?.current_stage)}</span>
              <span class="opacity-70">{t("getClips.resume.progress")}</span>
              <span>{t("getClips.resume.stepOf", resumeStage())}</span>
            </div>
            <Show when={resumeError()}>{(e) => <ErrorPanel error={e()} context={t("getClips.resume.errorContext")} />}</Show>
            <div class="flex gap-2">
              <button type="button" class="btn btn-primary" disabled={!!resumeBusy()} onClick={() => void resume()}>
                <Show when={resumeBusy() === "resume"}>
                  <span class="loading loading-spinner loading-sm" />
                </Show>
                {t("getClips.resume.resume")}
              </button>
              <button type="button" class="btn" disabled={!!resumeBusy()} onClick={() => void startOver()}>
                {t("getClips.resume.startOver")}
              </button>
            </div>
          </section>
        </Match>
        <Match when={view() === "wizard"}>
          <div class="flex flex-col gap-4">
            <Show when={blocking()}>
              {(held) => (
                <div role="status" class="alert alert-info alert-soft">
                  <span class="flex-1">
                    {held().kind === "transcribe" ? t("getClips.wizard.blocked.transcription") : t("getClips.wizard.blocked.rerun")}
                  </span>
                  <A class="btn btn-sm" href={held().kind === "transcribe" ? "/transcripts" : `/videos/${held().video_id ?? ""}`}>
                    {t("getClips.wizard.blocked.viewProgress")}
                  </A>
                </div>
              )}
            </Show>
            <OfflineNotice when={offlineNoticeKey(stepIndex(), form.form) !== null} message={t(offlineNoticeKey(stepIndex(), form.form) ?? "getClips.offline.link")} />
            <div classList={{ hidden: stepIndex() !== 0 }}>
              <SourceStep form={form} error={stepIndex() === 0 ? stepError() : null} onDismissError={() => setStepError(null)} />
            </div>
            {/* Built on its first visit and kept (hidden) after, so the first step shows at once. */}
            <Show when={configureBuilt()}>
              <div classList={{ hidden: stepIndex() !== 1 }}>
                <ConfigureForm form={form} eyebrow={t("getClips.configure.eyebrow")} title={t("getClips.configure.title")} />
              </div>
            </Show>
            <Show when={stepIndex() === 1 && stepError()}>
              {(e) => <ErrorPanel error={e()} context={t("getClips.wizard.startErrorContext")} onDismiss={() => setStepError(null)} />}
            </Show>
            <Tour open={tourOpen(SOURCE_TOUR_ID, 0, !form.form.source)} steps={SOURCE_TOUR} onEnd={() => endTour(SOURCE_TOUR_ID)} />
            <Tour open={tourOpen(CONFIGURE_TOUR_ID, 1)} steps={configureTour(form.form.model.provider)} onEnd={() => endTour(CONFIGURE_TOUR_ID)} />
            {/* What the chosen model still lacks stays in view beside the button it holds back. */}
            <div class="sticky bottom-0 z-10 -mx-4 bg-base-100">
              <Show when={stepIndex() === 1 && !stepError()}>
                <ModelUnreadyNote problem={unready()} class="mx-4 mb-2" />
              </Show>
              <footer class="flex items-center gap-3 border-t border-base-300 px-4 py-3">
                <button type="button" class="btn" disabled={stepIndex() === 0} onClick={() => goStep(0)}>
                  {t("getClips.footer.back")}
                </button>
                <span class="flex-1 text-center text-sm opacity-70" data-testid="step-counter">
                  {t("getClips.footer.stepCounter", { current: stepIndex() + 1, total: STEPS.length })}
                </span>
                <Show
                  when={stepIndex() === 1}
                  fallback={
                    <button type="button" class="btn btn-primary" onClick={next}>
                      {t("common.continue")}
                    </button>
                  }
                >
                  <button type="button" class="btn btn-primary" disabled={!!blocking() || starting() || !!unready()} onClick={() => void generate()}>
                    <Show when={starting()}>
                      <span class="loading loading-spinner loading-sm" />
                    </Show>
                    {t("getClips.footer.generate")}
                  </button>
                </Show>
              </footer>
            </div>
          </div>
        </Match>
      </Switch>
    </Show>
  );
}

export default function GetClipsPage(): JSX.Element {
  const [params] = useSearchParams<{ rerun?: string }>();
  return (
    <div class="p-4 lg:p-6">
      <Show when={params.rerun} keyed fallback={<Wizard />}>
        {(videoId) => <RerunPage videoId={videoId} />}
      </Show>
    </div>
  );
}
