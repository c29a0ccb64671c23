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

/** Where a key moves a thumb: a step per arrow, ten per page key, Home and End to its limits. */
export function keyedValue(key: string, value: number, low: number, high: number, step: number): number | null {
  const moves: Record<string, number> = {
    ArrowRight: value + step,
    ArrowUp: value + step,
    ArrowLeft: value - step,
    ArrowDown: value - step,
    PageUp: value + 10 * step,
    PageDown: value - 10 * step,
    Home: low,
    End: high,
  };
  return key in moves ? Math.min(high, Math.max(low, moves[key]!)) : null;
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
  let track: HTMLDivElement | undefined;
  let dragging: 0 | 1 | null = null;
  // Each thumb's reach: the start stays a step below the end, and the reverse.
  const limits = (which: 0 | 1): [number, number] =>
    which === 0 ? [props.min, props.value[1] - props.step] : [props.value[0] + props.step, props.max];
  const set = (which: 0 | 1, v: number) => {
    const [low, high] = limits(which);
    const next = Math.min(high, Math.max(low, v));
    if (next === props.value[which]) return;
    props.onChange(which === 0 ? [next, props.value[1]] : [props.value[0], next]);
  };
  const percent = (v: number) => {
    const span = props.max - props.min;
    return span > 0 ? ((Math.min(props.max, Math.max(props.min, v)) - props.min) / span) * 100 : 0;
  };
  // A pointer position as a value on the step grid; the far end is the maximum itself.
  const valueAt = (clientX: number) => {
    const box = track!.getBoundingClientRect();
    const fraction = box.width > 0 ? Math.min(1, Math.max(0, (clientX - box.left) / box.width)) : 0;
    if (fraction >= 1) return props.max;
    return Math.min(props.max, props.min + Math.round((fraction * (props.max - props.min)) / props.step) * props.step);
  };
  const nearest = (v: number): 0 | 1 => {
    const [start, end] = props.value;
    if (v <= start) return 0;
    if (v >= end) return 1;
    return v - start <= end - v ? 0 : 1;
  };
  const thumb = (which: 0 | 1) => (
    <div
      role="slider"
      tabindex={props.disabled ? -1 : 0}
      aria-label={`${props.label} (${which + 1})`}
      aria-valuemin={limits(which)[0]}
      aria-valuemax={limits(which)[1]}
      aria-valuenow={props.value[which]}
      aria-valuetext={props.format(props.value[which])}
      aria-disabled={props.disabled ? "true" : undefined}
      data-thumb={which === 0 ? "start" : "end"}
      class="absolute top-1/2 size-5 -translate-x-1/2 -translate-y-1/2 rounded-full border-2 border-primary bg-base-100 shadow focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-primary"
      classList={{ "cursor-grab": !props.disabled }}
      style={{ left: `${percent(props.value[which])}%` }}
      onPointerDown={(e) => {
        if (props.disabled || e.button !== 0) return;
        e.stopPropagation();
        dragging = which;
        track?.setPointerCapture?.(e.pointerId);
        e.currentTarget.focus();
      }}
      onKeyDown={(e) => {
        if (props.disabled) return;
        const [low, high] = limits(which);
        const next = keyedValue(e.key, props.value[which], low, high, props.step);
        if (next === null) return;
        e.preventDefault();
        set(which, next);
      }}
    />
  );
  return (
    <div class="flex flex-col gap-1">
      <div
        ref={track}
        class="relative mx-2.5 h-6 touch-none select-none"
        classList={{ "cursor-pointer": !props.disabled, "opacity-50": props.disabled }}
        data-testid="range-track"
        onPointerDown={(e) => {
          if (props.disabled || e.button !== 0) return;
          const v = valueAt(e.clientX);
          dragging = nearest(v);
          track!.setPointerCapture?.(e.pointerId);
          set(dragging, v);
          track!.querySelectorAll<HTMLElement>('[role="slider"]')[dragging]?.focus();
        }}
        onPointerMove={(e) => {
          if (dragging !== null) set(dragging, valueAt(e.clientX));
        }}
        onPointerUp={() => (dragging = null)}
        onPointerCancel={() => (dragging = null)}
      >
        <div class="absolute inset-x-0 top-1/2 h-1.5 -translate-y-1/2 rounded-full bg-base-300" />
        <div
          class="absolute top-1/2 h-1.5 -translate-y-1/2 rounded-full bg-primary"
          data-testid="range-fill"
          style={{ left: `${percent(props.value[0])}%`, width: `${Math.max(0, percent(props.value[1]) - percent(props.value[0]))}%` }}
        />
        {thumb(0)}
        {thumb(1)}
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
