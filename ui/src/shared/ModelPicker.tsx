// The one model picker of the first-run setup and the Get Clips configuration:
// a card per provider (OpenAI first, when the list offers it), then the
// chosen provider's models when it has more than one. With the built-in model
// chosen, it says which model file the user still has to put where, when it
// is not there yet.
import { createResource, For, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { t } from "../i18n";
import { modelBlurb, providerDefault, type LlmModelInfo } from "../getclips/models";
import { ModelRow } from "../getclips/ModelRow";

export interface ModelChoice {
  provider: string;
  model: string;
}

const MODEL_GROUP_LABELS: Record<string, string> = {
  openai: "gate.modelPicker.openai.models",
  local: "gate.modelPicker.local.models",
};

/** The built-in model's file: its name, the folder it goes in, whether it is there. */

function LocalModelFileNote(): JSX.Element {
  // A backend that cannot tell leaves the note out rather than guessing.
  const [status] = createResource(() => invoke("local_model_status").catch(() => null));
  return (
    <Show when={status() && !status()!.present ? status() : null}>
      {(missing) => (
        <div role="note" class="alert alert-info alert-soft text-sm items-start" data-testid="local-model-missing">
          <span class="wrap-anywhere">{t("gate.modelPicker.local.missingFile", { file: missing().file, dir: missing().dir })}</span>
        </div>
      )}
    </Show>
  );
}

/** The choice made by picking a provider's card: that provider's default model, else its first. */
export function providerChoice(models: LlmModelInfo[], provider: string): ModelChoice | null {
  const model = providerDefault(models, provider);
  return model ? { provider, model: model.id } : null;
}

export function ModelPicker(props: {
  models: LlmModelInfo[];
  choice: ModelChoice | null;
  onChange: (choice: ModelChoice) => void;
  /** Shown under the OpenAI card while OpenAI is the chosen provider. */
  footer?: JSX.Element;
}): JSX.Element {
  const providers = () => (props.models.some((m) => m.provider === "openai") ? ["openai", "local"] : ["local"]);
  const chosenProvider = () => props.choice?.provider ?? null;
  const ofChosen = () => props.models.filter((m) => m.provider === chosenProvider());
  const localBlurb = () => {
    const model = providerDefault(props.models, "local");
    return model ? modelBlurb(model) : t("gate.modelPicker.local.description");
  };
  const pick = (provider: string) => {
    if (provider === chosenProvider()) return;
    const next = providerChoice(props.models, provider);
    if (next) props.onChange(next);
  };
  return (
    <div class="flex flex-col gap-3" data-testid="model-picker">
      <div class="grid gap-3 sm:grid-cols-2" role="radiogroup" aria-label={t("gate.modelPicker.providers")} data-tour="model-provider">
        <For each={providers()}>
          {(provider) => (
            <button
              type="button"
              role="radio"
              aria-checked={chosenProvider() === provider}
              data-tour={`provider-${provider}`}
              data-testid={`provider-${provider}`}
              class="flex flex-col gap-1 rounded-box border p-3 text-start"
              classList={{ "border-primary bg-primary/10 outline outline-primary": chosenProvider() === provider, "border-base-300": chosenProvider() !== provider }}
              onClick={() => pick(provider)}
            >
              <span class="flex items-center gap-2 font-semibold">
                {provider === "openai" ? "OpenAI" : t("gate.modelPicker.local.title")}
                <Show when={provider === "openai"}>
                  <span class="badge badge-sm badge-accent">{t("gate.modelPicker.recommended")}</span>
                </Show>
              </span>
              <span class="text-xs opacity-75">{provider === "openai" ? t("gate.modelPicker.openai.description") : localBlurb()}</span>
            </button>
          )}
        </For>
      </div>
      <Show when={ofChosen().length > 1}>
        <div class="flex flex-col gap-2" role="radiogroup" aria-label={t(MODEL_GROUP_LABELS[chosenProvider()!] ?? "gate.modelPicker.local.models")}>
          <For each={ofChosen()}>
            {(model) => (
              <ModelRow
                model={model}
                group="llm-model"
                checked={props.choice?.model === model.id}
                costKey="gate.modelPicker.costPerHour"
                onChoose={() => props.onChange({ provider: model.provider, model: model.id })}
              />
            )}
          </For>
        </div>
      </Show>
      <Show when={chosenProvider() === "local"}>
        <LocalModelFileNote />
      </Show>
      <Show when={chosenProvider() === "openai" && props.footer}>{props.footer}</Show>
    </div>
  );
}
