// The built-in English speech model heard another language: say so, and name
// the model file that would hear it and the folder it goes in. The reader
// says it of a transcript; a run's clips, the video's page and the editor say
// it of clips chosen from that transcript.
import { createResource, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { Icon } from "../components/Icon";
import { t } from "../i18n";

/** The speech model file that hears languages other than English. */
export const MULTILINGUAL_SPEECH_MODEL = "ggml-large-v3-turbo-q5_0.bin";

/** What a transcript, a run or a job tells the user of its speech. */
export const NOT_ENGLISH = "not_english";

export function NotEnglishNote(props: { messageKey: string; testId: string; class?: string; onDismiss?: () => void }): JSX.Element {
  // The speech model goes in the same models folder as the language model's file.
  const [status] = createResource(() => invoke("local_model_status").catch(() => null));
  return (
    <Show when={!status.loading}>
      <div role="note" class={`alert alert-warning alert-soft text-sm items-start ${props.class ?? ""}`} data-testid={props.testId}>
        <Icon name="languages" class="size-4 shrink-0" />
        <span class="wrap-anywhere flex-1">{t(props.messageKey, { file: MULTILINGUAL_SPEECH_MODEL, dir: status()?.dir ?? "assets/models" })}</span>
        <Show when={props.onDismiss}>
          <button type="button" class="btn btn-ghost btn-xs btn-square" aria-label={t("common.dismiss")} title={t("common.dismiss")} onClick={() => props.onDismiss?.()}>
            <Icon name="close" class="size-4" />
          </button>
        </Show>
      </div>
    </Show>
  );
}
