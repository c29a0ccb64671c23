// Following one job's run: the stage it is on, its failure, retry and cancel.
import { createSignal, onCleanup } from "solid-js";
import { invoke, useEvent } from "../bridge";
import { eventError, normaliseError, plainError, supportableError, type ErrorPayload } from "../lib/errors";
import type { PipelineProgress } from "../lib/types";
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

/** The failure stored on a job, as its row gives it; null when there is none or it cannot be read. */
async function storedFailure(jobId: string): Promise<ErrorPayload | null> {
  try {
    const job = await invoke<{ error_message?: unknown } | null>("get_job", { jobId });
    return job?.error_message ? normaliseError(job.error_message, supportableError("errors.job.stopped")) : null;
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
  let doneTimer: ReturnType<typeof setTimeout> | undefined;
  // Until the job speaks, its place comes from its stored stage in its own list.
  let heard = false;

  void loadStages(options.jobId).then(() => {
    if (!heard) setIndex(indexOf(options.currentStage));
  });

  useEvent<PipelineProgress & { stage_index?: number; error?: unknown }>("pipeline://progress", (p) => {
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
        if (stored && ended() === "failed") setError(stored);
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
    error,
    cancelError,
    ended,
    clearCancelError: () => setCancelError(null),
    percent: () => overallPercent(index(), stageList().length),
    async retry() {
      setError(null);
      setEnded(null);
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
