// Whether the chosen language model can serve a run: the built-in model's
// file is in place, or an OpenAI key is stored. The backend refuses to create
// or start a run without them; the pages say what is missing before, and a
// run that failed on it offers no Retry until it is there.
import { createEffect, createSignal, on, onCleanup, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { plainError, type ErrorPayload } from "../lib/errors";

/** How often a missing model is looked for again while a page waits for it. */
export const RECHECK_MS = 3000;

/** What keeps the provider's model from a run, as the message the user reads; null when nothing does. */
export async function modelProblem(provider: string): Promise<ErrorPayload | null> {
  if (provider === "openai") {
    const key = await invoke("openai_key_status").catch(() => ({ present: false }));
    return key?.present ? null : plainError("getClips.validation.openaiNoKey");
  }
  // A backend that cannot tell leaves the run to the backend's own check.
  const status = await invoke("local_model_status").catch(() => null);
  if (!status || status.present) return null;
  return plainError("getClips.validation.localModelMissing", { file: status.file, dir: status.dir });
}

/**
 * The problem of the provider `watched` names (null: none watched), asked when
 * it changes, whenever the window comes back into focus, and every few seconds
 * while there is one, so that a file put in place or a key saved elsewhere is
 * seen without a reload.
 */
export function createModelWatch(watched: () => string | null): () => ErrorPayload | null {
  const [problem, setProblem] = createSignal<ErrorPayload | null>(null);
  let timer: ReturnType<typeof setTimeout> | undefined;
  let asked = 0;
  const ask = async () => {
    clearTimeout(timer);
    const provider = watched();
    const mine = ++asked;
    if (provider === null) return setProblem(null);
    const found = await modelProblem(provider);
    if (mine !== asked) return;
    setProblem(found);
    if (found) timer = setTimeout(() => void ask(), RECHECK_MS);
  };
  createEffect(on(watched, () => void ask()));
  const onFocus = () => void ask();
  window.addEventListener("focus", onFocus);
  onCleanup(() => {
    clearTimeout(timer);
    asked += 1;
    window.removeEventListener("focus", onFocus);
  });
  return problem;
}

/** Beside a run's start button: what the chosen model still lacks. */
export function ModelUnreadyNote(props: { problem: ErrorPayload | null; class?: string }): JSX.Element {
  return (
    <Show when={props.problem}>
      {(problem) => (
        <div role="status" class={`alert alert-warning alert-soft text-sm items-start ${props.class ?? ""}`} data-testid="model-unready">
          <span class="wrap-anywhere">{problem().message}</span>
        </div>
      )}
    </Show>
  );
}
