// Small controls the configuration form is built from.
import { Show, type JSX } from "solid-js";
import { t } from "../i18n";
import { Icon, type IconName } from "../components/Icon";

/** A collapsible card with an icon, a title, a one-line summary and a badge. */
export function SectionCard(props: {
  icon: IconName;
  title: string;
  summary: string;
  badge: string;
  open?: boolean;
  accent?: boolean;
  tour?: string;
  children: JSX.Element;
}): JSX.Element {
  return (
    <div
      class="collapse collapse-arrow rounded-box border bg-base-100"
      classList={{ "border-primary": props.accent, "border-base-300": !props.accent }}
      data-tour={props.tour}
    >
      <input type="checkbox" checked={props.open} aria-label={props.title} />
      <div class="collapse-title flex items-center gap-3 pe-12">
        <Icon name={props.icon} class="size-5 shrink-0 text-primary" />
        <div class="min-w-0 flex-1">
          <p class="font-semibold">{props.title}</p>
          <p class="text-xs opacity-70 truncate">{props.summary}</p>
        </div>
        <span class="badge badge-soft badge-primary shrink-0 max-w-48 truncate">{props.badge}</span>
      </div>
      <div class="collapse-content flex flex-col gap-4">{props.children}</div>
    </div>
  );
}

export function Toggle(props: {
  label: string;
  hint?: string;
  checked: boolean;
  disabled?: boolean;
  tour?: string;
  onChange: (value: boolean) => void;
}): JSX.Element {
  return (
    <label class="flex items-start gap-3 cursor-pointer" data-tour={props.tour}>
      <input
        type="checkbox"
        class="toggle toggle-primary mt-0.5"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.currentTarget.checked)}
      />
      <span class="flex flex-col">
        <span class="font-medium">{props.label}</span>
        <Show when={props.hint}>
          <span class="text-xs opacity-70">{props.hint}</span>
        </Show>
      </span>
    </label>
  );
}

/** Two thumbs on one track, at least one step apart. */
export function RangeSlider(props: {
  min: number;
  max: number;
  step: number;
  value: [number, number];
  label: string;
  format: (value: number) => string;
  disabled?: boolean;
  onChange: (value: [number, number]) => void;
}): JSX.Element {
  const setStart = (v: number) => props.onChange([Math.min(v, props.value[1] - props.step), props.value[1]]);
  const setEnd = (v: number) => props.onChange([props.value[0], Math.max(v, props.value[0] + props.step)]);
  const thumb = (which: 0 | 1, set: (v: number) => void) => (
    <input
      type="range"
      class="range range-primary range-sm"
      min={props.min}
      max={props.max}
      step={props.step}
      value={props.value[which]}
      disabled={props.disabled}
      aria-label={`${props.label} (${which + 1})`}
      onInput={(e) => set(Number(e.currentTarget.value))}
    />
  );
  return (
    <div class="flex flex-col gap-1">
      <div class="grid grid-cols-2 gap-3">
        {thumb(0, setStart)}
        {thumb(1, setEnd)}
      </div>
      <p class="text-sm tabular-nums opacity-80">
        {t("ui.rangeSlider.valueLabel", { start: props.format(props.value[0]), end: props.format(props.value[1]) })}
      </p>
    </div>
  );
}

export function Field(props: { label: string; hint?: string; children: JSX.Element }): JSX.Element {
  return (
    <div class="flex flex-col gap-2">
      <p class="text-sm font-semibold">{props.label}</p>
      {props.children}
      <Show when={props.hint}>
        <p class="text-xs opacity-70">{props.hint}</p>
      </Show>
    </div>
  );
}
