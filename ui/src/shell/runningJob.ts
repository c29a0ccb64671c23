// The running-job watcher: the job that holds the backend's single-operation
// slot, kept fresh by "pipeline://progress" and a slow poll.
import { createSignal, onCleanup, onMount, type Accessor } from "solid-js";
import { invoke, RESYNC_EVENT, useEvent } from "../bridge";
import type { Job } from "../lib/types";

const POLL_MS = 4000;

export interface RunningJobWatcher {
  job: Accessor<Job | null>;
  refresh: () => Promise<void>;
}

export function useRunningJob(): RunningJobWatcher {
  const [job, setJob] = createSignal<Job | null>(null);
  let generation = 0;
  // Jobs whose final event has arrived. An answer to a refresh asked while
  // such a job was still running can land after that event (the reply and
  // the event travel on different connections); it must not bring the job back.
  const ended = new Set<string>();

  const refresh = async () => {
    const mine = ++generation;
    const next = await invoke("get_running_job").catch(() => null);
    if (mine !== generation) return;
    setJob(next && !ended.has(next.id) ? next : null);
  };

  useEvent("pipeline://progress", (progress) => {
    if (!progress) return;
    const held = job();
    if (progress.status === "running") {
      ended.delete(progress.job_id);
      if (progress.job_id !== held?.id) void refresh();
      return;
    }
    ended.add(progress.job_id);
    if (held && progress.job_id === held.id) {
      generation++;
      setJob(null);
    }
  });

  // Events were missed: what they said is unknown, so ask again.
  useEvent(RESYNC_EVENT, () => {
    ended.clear();
    void refresh();
  });

  onMount(() => {
    void refresh();
    const timer = setInterval(() => {
      if (job()) void refresh();
    }, POLL_MS);
    onCleanup(() => clearInterval(timer));
  });

  return { job, refresh };
}
