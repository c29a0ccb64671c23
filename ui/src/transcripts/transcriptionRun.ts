// The Transcripts page's own run: a transcription started here, found still
// going (or interrupted) when the page opens, or started elsewhere and shown
// here too; resumed, discarded or retried from its row. Another kind of job
// holding the slot blocks starting one.
import { createEffect, createSignal, onMount } from "solid-js";
import { invoke } from "../bridge";
import type { Job } from "../lib/types";
import { useRunningJob } from "../shell/runningJob";
import { rowInterrupted, transcriptionSource, type PickedSource, type TranscriptListRow } from "./records";

export function createTranscriptionRun(options: {
  /** The list and its count load again: a row came, went or changed. */
  refreshList: () => void;
  /** Shows a failure with its fallback text and context keys; `null` clears it. */
  show: (failure: { caught: unknown; fallback: string; context: string } | null) => void;
}) {
  const running = useRunningJob();
  const [run, setRun] = createSignal<Job | null>(null);
  const [opening, setOpening] = createSignal(true);
  const [starting, setStarting] = createSignal(false);
  const [interruptedBusy, setInterruptedBusy] = createSignal<"resume" | "discard" | null>(null);

  onMount(async () => {
    try {
      const active = await invoke("get_active_job", { scope: "transcribe" });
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

  const ended = () => {
    setRun(null);
    options.refreshList();
    void running.refresh();
  };

  /** Starts transcribing `source`; `started` runs once the job exists. */
  const transcribe = async (source: PickedSource | null, started: () => void) => {
    if (!source || starting() || blocking()) return;
    setStarting(true);
    options.show(null);
    try {
      const job = await invoke("create_transcription", { input: { source: transcriptionSource(source) } });
      setRun({ ...job, status: "running" });
      started();
      options.refreshList();
      await invoke("start_pipeline", { jobId: job.id });
    } catch (caught) {
      setRun(null);
      options.refreshList();
      options.show({ caught, fallback: "transcripts.intake.startFailed", context: "transcripts.intake.errorContext" });
    } finally {
      setStarting(false);
    }
  };

  const resume = async () => {
    const held = run();
    if (!held || interruptedBusy() || blocking()) return;
    setInterruptedBusy("resume");
    options.show(null);
    try {
      await invoke("start_pipeline", { jobId: held.id });
      setRun({ ...held, status: "running" });
    } catch (caught) {
      options.show({ caught, fallback: "transcripts.interrupted.resumeFailed", context: "transcripts.interrupted.errorContext" });
    } finally {
      setInterruptedBusy(null);
    }
  };

  const discard = async () => {
    const held = run();
    if (!held || interruptedBusy()) return;
    setInterruptedBusy("discard");
    options.show(null);
    try {
      await invoke("discard_job", { jobId: held.id });
      setRun(null);
      options.refreshList();
    } catch (caught) {
      options.show({ caught, fallback: "transcripts.interrupted.discardFailed", context: "transcripts.interrupted.errorContext" });
    } finally {
      setInterruptedBusy(null);
    }
  };

  const retry = async (row: TranscriptListRow) => {
    if (!row.job_id) return;
    options.show(null);
    try {
      await invoke("start_pipeline", { jobId: row.job_id });
      void running.refresh();
      options.refreshList();
    } catch (caught) {
      options.show({ caught, fallback: "transcripts.list.retryFailed", context: "transcripts.list.retryErrorContext" });
    }
  };

  /** The row of the video this run transcribes. */
  const live = (row: TranscriptListRow) => {
    const held = run();
    return held !== null && held.video_id === row.video.id;
  };
  /** The row of a transcription an exit stopped, waiting for Resume. */
  const interrupted = (row: TranscriptListRow) => rowInterrupted(row, run());

  return { run, opening, starting, interruptedBusy, blocking, ended, transcribe, resume, discard, retry, live, interrupted };
}
