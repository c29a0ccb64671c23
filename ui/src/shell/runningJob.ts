// The running-job watcher: the job that holds the backend's single-operation
// slot, kept fresh by "pipeline://progress" and a slow poll.
import { createSignal, onCleanup, onMount, type Accessor } from "solid-js";
import { invoke, useEvent } from "../bridge";
import type { Job, PipelineProgress } from "../lib/types";

const POLL_MS = 4000;

export interface RunningJobWatcher {
  job: Accessor<Job | null>;
  refresh: () => Promise<void>;
}

export function useRunningJob(): RunningJobWatcher {
  const [job, setJob] = createSignal<Job | null>(null);
  let generation = 0;

  const refresh = async () => {
    const mine = ++generation;
    const next = await invoke<Job | null>("get_running_job").catch(() => null);
    if (mine === generation) setJob(next ?? null);
  };

  useEvent<PipelineProgress>("pipeline://progress", (progress) => {
    const held = job();
    if (progress?.status === "running") {
      if (progress.job_id !== held?.id) void refresh();
    } else if (held && progress?.job_id === held.id) {
      generation++;
      setJob(null);
    }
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
