// Following one job's run: the stage it is on, its failure, retry and cancel.
import { createSignal, onCleanup } from "solid-js";
import { invoke, useEvent } from "../bridge";
import { eventError, normaliseError, plainError, supportableError, type ErrorPayload } from "../lib/errors";
import { createModelWatch } from "../shared/modelReadiness";
import { loadStages, stageList } from "../shared/stages";

const DONE_DELAY_MS = 500;

export interface TrackerOptions {
  jobId: string;
  currentStage?: string | null;
  onDone: () => void;
  onCancel: () => void;
  /** Told when the run fails; the tracker keeps its error and Retry. */
  onFailed?: () => void;
}

export function overallPercent(index: number, stageCount: number): number {
  return Math.round((index / Math.max(stageCount, 1)) * 100);
}

/** A run's failure as the event carries it: a text, an error record, or nothing. */
export function runError(error: unknown): ErrorPayload {
  return eventError(error, supportableError("errors.job.stopped"));
}

/** The failure stored on a job and the provider of its model; null when the job cannot be read. */
async function storedFailure(jobId: string): Promise<{ error: ErrorPayload | null; provider: string | null } | null> {
  try {
    const job = await invoke("get_job", { jobId });
    if (!job) return null;
    const error = job.error_message ? normaliseError(job.error_message, supportableError("errors.job.stopped")) : null;
    // A clip run without a model section runs the default, the built-in model.
    const provider = job.pipeline_config ? (job.pipeline_config.model?.provider ?? "local") : null;
    return { error, provider };
  } catch {
    return null;
  }
}

export function createProgressTracker(options: TrackerOptions) {
  const indexOf = (stage: string | null | undefined) => {
    const found = stage ? stageList().findIndex((s) => s.id === stage) : -1;
    return found < 0 ? 0 : found;
  };
  const [index, setIndex] = createSignal(indexOf(options.currentStage));
  const [error, setError] = createSignal<ErrorPayload | null>(null);
  const [cancelError, setCancelError] = createSignal<ErrorPayload | null>(null);
  const [ended, setEnded] = createSignal<string | null>(null);
  // After a failure, whether the job's model can serve it now: while it
  // cannot, Retry could only fail again, so the page says what is missing.
  const [failedProvider, setFailedProvider] = createSignal<string | null>(null);
  const unready = createModelWatch(() => (ended() === "failed" ? failedProvider() : null));
  let doneTimer: ReturnType<typeof setTimeout> | undefined;
  // Until the job speaks, its place comes from its stored stage in its own list.
  let heard = false;

  void loadStages(options.jobId).then(() => {
    if (!heard) setIndex(indexOf(options.currentStage));
  });

  useEvent("pipeline://progress", (p) => {
    if (!p || p.job_id !== options.jobId) return;
    heard = true;
    if (p.status === "completed") {
      setEnded("completed");
      setIndex(stageList().length);
      clearTimeout(doneTimer);
      doneTimer = setTimeout(options.onDone, DONE_DELAY_MS);
    } else if (p.status === "failed") {
      setEnded("failed");
      setError(runError(p.error));
      options.onFailed?.();
      // The event carries the failure's text alone; the stored failure also
      // says whether support can help (a file without sound, a full disk).
      void storedFailure(options.jobId).then((stored) => {
        if (!stored || ended() !== "failed") return;
        if (stored.error) setError(stored.error);
        setFailedProvider(stored.provider);
      });
    } else if (p.status === "cancelled") {
      // A cancel ends the run as surely as a failure or the end: the tracker stops here.
      setEnded("cancelled");
      options.onCancel();
    } else if (typeof p.stage_index === "number") {
      setEnded(null);
      setIndex(p.stage_index);
    }
  });
  onCleanup(() => clearTimeout(doneTimer));

  return {
    index,
    error: () => (error() ? (unready() ?? error()) : null),
    /** The failure is the model's: no Retry until it is ready. */
    modelUnready: () => error() !== null && unready() !== null,
    cancelError,
    ended,
    clearCancelError: () => setCancelError(null),
    percent: () => overallPercent(index(), stageList().length),
    async retry() {
      setError(null);
      setEnded(null);
      setFailedProvider(null);
      try {
        await invoke("start_pipeline", { jobId: options.jobId });
      } catch (caught) {
        setError(normaliseError(caught, supportableError("errors.job.restart")));
      }
    },
    async cancel() {
      setCancelError(null);
      try {
        await invoke("cancel_pipeline", { jobId: options.jobId });
        options.onCancel();
      } catch (caught) {
        setCancelError(normaliseError(caught, plainError("errors.job.cancel")));
      }
    },
  };
}
