// One language model to choose, with its blurb and, for cloud models, its cost.
import { Show, type JSX } from "solid-js";
import { formatUsd, t } from "../i18n";
import { modelBlurb, modelLabel, type LlmModelInfo } from "./models";

export function ModelRow(props: { model: LlmModelInfo; group: string; checked: boolean; costKey: string; onChoose: () => void }): JSX.Element {
  return (
    <label class="flex items-start gap-3 rounded-box bg-base-200 p-2 cursor-pointer">
      <input type="radio" class="radio radio-primary radio-sm mt-1" name={props.group} checked={props.checked} onChange={props.onChoose} />
      <span class="flex flex-col">
        <span class="font-medium">{modelLabel(props.model)}</span>
        <span class="text-xs opacity-75">{modelBlurb(props.model)}</span>
        <Show when={props.model.est_cost_per_hour_usd}>
          {(cost) => <span class="text-xs">{t(props.costKey, { cost: formatUsd(cost()) })}</span>}
        </Show>
      </span>
    </label>
  );
}
