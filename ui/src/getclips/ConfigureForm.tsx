// Step 2 of the wizard and the body of the rerun page: the six sections of a
// run's configuration beside a live preview of the output frame.
import { createEffect, createResource, createSignal, For, onMount, Show, type JSX } from "solid-js";
import { A } from "@solidjs/router";
import { fileSrc, invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { formatUsd, t } from "../i18n";
import { Rich } from "../i18n/Rich";
import { normaliseError, supportableError } from "../lib/errors";
import { ConfigPresetButtons, genreLabel } from "../presets/ConfigPresets";
import { SavedPromptsDialog } from "../presets/SavedPrompts";
import { captionPresets } from "../presets/store";
import { checkOnline, online } from "../shared/online";
import { CaptionSample } from "../styles/Sample";
import { BUILT_IN_CAPTION_STYLES, builtInCaptionId, captionStyleName, type CaptionStyle } from "../styles/records";
import { allowsModeChoice, COLOR_EFFECTS, formatClock, GENRES, MODES, RATIOS } from "./config";
import { Field, RangeSlider, SectionCard, Toggle } from "./controls";
import type { GetClipsForm } from "./form";
import { logos, logosFailure, refreshLogos } from "../library/logos";
import { Preview } from "./Preview";
import { libraryIds, PoolDialog, POOL_KINDS, poolCount, type PoolKind } from "./PoolDialog";
import { ModelPicker, type ModelChoice } from "../shared/ModelPicker";
import { OpenAiKeyField } from "../shared/OpenAiKeyField";
import { modelLabel, providerDefault, type LlmModelInfo } from "./models";

const CLIP_LENGTH_PRESETS: Array<[number, number]> = [
  [15, 30],
  [30, 60],
  [0, 90],
];

const chip = (active: boolean) => `btn btn-sm ${active ? "btn-primary" : "btn-outline"}`;

function ModelSection(props: { form: GetClipsForm }): JSX.Element {
  const f = props.form;
  const [models] = createResource(async () => {
    const list = await invoke("list_llm_models").catch(() => [] as LlmModelInfo[]);
    if (list.length > 0 && !list.some((m) => m.id === f.form.model.model)) {
      const fallback = providerDefault(list, f.form.model.provider) ?? list[0]!;
      f.set("model", { provider: fallback.provider, model: fallback.id });
    }
    return list;
  });
  const list = () => models() ?? [];
  const chosen = () => list().find((m) => m.id === f.form.model.model);
  const choose = (next: ModelChoice) => {
    f.set("model", next);
    if (next.provider === "openai") void checkOnline();
  };
  const estimate = () => {
    const cost = chosen()?.est_cost_per_hour_usd;
    let seconds = f.form.range[1] - f.form.range[0];
    if (!Number.isFinite(seconds) || seconds <= 0) seconds = 0;
    if (f.form.source) seconds = Math.min(seconds, f.form.source.duration_secs);
    if (f.form.model.provider !== "openai" || !cost || cost <= 0 || seconds <= 0) return null;
    return { cost: (cost * seconds) / 3600, seconds };
  };
  return (
    <SectionCard
      icon="sparkles"
      title={t("getClips.configure.model.title")}
      summary={t("getClips.configure.model.summary")}
      badge={chosen() ? modelLabel(chosen()!) : t("getClips.configure.model.builtInBadge")}
      open
    >
      <ModelPicker
        models={list()}
        choice={list().length > 0 ? f.form.model : null}
        onChange={choose}
        footer={
          <div data-tour="openai-key">
            <Field label={t("getClips.configure.model.apiKey")} hint={t("getClips.configure.model.apiKeyHint")}>
              <OpenAiKeyField label={t("getClips.configure.model.apiKey")} />
            </Field>
          </div>
        }
      />
      <Show when={estimate()}>
        {(e) => (
          <div class="rounded-box bg-base-200 p-3 text-sm">
            <p class="font-semibold">{t("getClips.configure.model.estimateTitle", { cost: formatUsd(e().cost) })}</p>
            <p class="opacity-75">
              {t("getClips.configure.model.estimateBasis", { model: modelLabel(chosen()!), duration: formatClock(e().seconds) })}
            </p>
          </div>
        )}
      </Show>
      <Show when={f.form.model.provider === "openai" && !online()}>
        <p class="text-sm text-warning">{t("getClips.configure.model.offline")}</p>
      </Show>
    </SectionCard>
  );
}

function PromptField(props: {
  label: string;
  help: string;
  kind: "detect" | "edit";
  value: string;
  disabled?: boolean;
  onChange: (value: string) => void;
}): JSX.Element {
  const [fallback] = createResource(async () => {
    const text = await invoke("default_prompt", { kind: props.kind }).catch(() => null);
    if (typeof text === "string" && props.value.trim() === "") props.onChange(text);
    return typeof text === "string" ? text : null;
  });
  const [dialog, setDialog] = createSignal(false);
  return (
    <Field label={props.label} hint={`${props.help} ${t("getClips.configure.promptLanguageNote")}`}>
      <textarea
        class="textarea w-full font-mono text-xs h-40"
        value={props.value}
        disabled={props.disabled}
        aria-label={props.label}
        onInput={(e) => props.onChange(e.currentTarget.value)}
      />
      <div class="flex gap-2">
        <button type="button" class="btn btn-xs" disabled={props.disabled || !fallback()} onClick={() => props.onChange(fallback() ?? "")}>
          {t("getClips.configure.resetPrompt")}
        </button>
        <button type="button" class="btn btn-xs" disabled={props.disabled} onClick={() => setDialog(true)}>
          {t("getClips.configure.savedPromptsButton")}
        </button>
      </div>
      <SavedPromptsDialog open={dialog()} kind={props.kind} current={props.value} onUse={props.onChange} onClose={() => setDialog(false)} />
    </Field>
  );
}

function DetectionSection(props: { form: GetClipsForm }): JSX.Element {
  const f = props.form;
  const d = () => f.form.detection;
  const genreShown = () => (d().genre === "custom" ? d().custom_genre.trim() || t("presets.genre.custom") : genreLabel(d().genre));
  const lengthText = (range: [number, number]) =>
    range[0] === 0
      ? t("getClips.configure.detection.clipLengthUpTo", { count: range[1] })
      : t("getClips.configure.detection.clipLengthRange", { min: range[0], max: range[1] });
  return (
    <SectionCard
      icon="star"
      title={t("getClips.configure.detection.title")}
      summary={t("getClips.configure.detection.summary")}
      badge={t("getClips.configure.detection.badge", { genre: genreShown(), length: lengthText(d().clip_length) })}
      open
      accent
      tour="detection"
    >
      <Field label={t("getClips.configure.detection.contentType")}>
        <div class="flex flex-wrap gap-2">
          <For each={GENRES}>
            {(genre) => (
              <button type="button" class={chip(d().genre === genre)} aria-pressed={d().genre === genre} onClick={() => f.set("detection", { genre })}>
                {t(`presets.genre.${genre}`)}
              </button>
            )}
          </For>
        </div>
        <Show when={d().genre === "custom"}>
          <input
            class="input w-full"
            value={d().custom_genre}
            placeholder={t("getClips.configure.detection.customPlaceholder")}
            aria-label={t("presets.genre.custom")}
            onInput={(e) => f.set("detection", { custom_genre: e.currentTarget.value })}
          />
        </Show>
      </Field>
      <PromptField
        label={t("getClips.configure.detection.prompt")}
        help={t("getClips.configure.detection.promptHelp")}
        kind="detect"
        value={d().prompt}
        onChange={(prompt) => f.set("detection", { prompt })}
      />
      <Field label={t("getClips.configure.detection.clipLength")}>
        <div class="flex flex-wrap gap-2">
          <For each={CLIP_LENGTH_PRESETS}>
            {(range) => {
              const active = () => d().clip_length[0] === range[0] && d().clip_length[1] === range[1];
              return (
                <button type="button" class={chip(active())} aria-pressed={active()} onClick={() => f.set("detection", { clip_length: [...range] })}>
                  {lengthText(range)}
                </button>
              );
            }}
          </For>
        </div>
        <RangeSlider
          min={0}
          max={120}
          step={5}
          value={d().clip_length}
          label={t("getClips.configure.detection.clipLength")}
          format={(value) => t("getClips.configure.detection.seconds", { value })}
          onChange={(clip_length) => f.set("detection", { clip_length })}
        />
      </Field>
      <Field
        label={t("getClips.configure.detection.maxClips")}
        hint={
          d().max_clips === null
            ? t("getClips.configure.detection.maxClipsAuto")
            : t("getClips.configure.detection.maxClipsUpTo", { count: d().max_clips! })
        }
      >
        <Toggle
          label={t("getClips.configure.detection.maxClipsAutoBody")}
          checked={d().max_clips === null}
          onChange={(auto) => f.set("detection", { max_clips: auto ? null : 10 })}
        />
        <Show when={d().max_clips !== null}>
          <div class="flex items-center gap-3">
            <span class="text-xs">1</span>
            <input
              type="range"
              class="range range-primary range-sm flex-1"
              min={1}
              max={100}
              value={d().max_clips ?? 10}
              aria-label={t("getClips.configure.detection.maxClips")}
              onInput={(e) => f.set("detection", { max_clips: Number(e.currentTarget.value) })}
            />
            <span class="text-xs">100</span>
          </div>
          <p class="text-xs opacity-70">{t("getClips.configure.detection.maxClipsCeiling")}</p>
        </Show>
        <p class="text-xs text-warning">{t("getClips.configure.detection.maxClipsSlower")}</p>
      </Field>
    </SectionCard>
  );
}

function StyleCard(props: { name: string; style: CaptionStyle; selected: boolean; onPick: () => void }): JSX.Element {
  return (
    <button
      type="button"
      class="rounded-box border-2 bg-neutral p-3 text-[15px] min-h-20 flex flex-col items-center justify-center gap-2"
      classList={{ "border-primary": props.selected, "border-transparent": !props.selected }}
      aria-pressed={props.selected}
      aria-label={t("getClips.configure.captions.cardLabel", { name: props.name })}
      onClick={props.onPick}
    >
      <CaptionSample style={props.style} />
      <span class="text-xs text-neutral-content opacity-80">{props.name}</span>
    </button>
  );
}

function CaptionsSection(props: { form: GetClipsForm }): JSX.Element {
  const f = props.form;
  const current = () => builtInCaptionId(f.form.captions.style);
  return (
    <SectionCard
      icon="text"
      title={t("getClips.configure.captions.title")}
      summary={t("getClips.configure.captions.summary")}
      badge={f.form.captions.enabled ? captionStyleName(f.form.captions.style) : t("getClips.configure.captions.off")}
    >
      <Toggle label={t("getClips.configure.captions.burn")} checked={f.form.captions.enabled} onChange={(enabled) => f.set("captions", { enabled })} />
      <Show when={f.form.captions.enabled}>
        <div class="grid grid-cols-2 gap-2 md:grid-cols-3">
          <For each={BUILT_IN_CAPTION_STYLES}>
            {(b) => (
              <StyleCard name={t(`presets.caption.${b.id}`)} style={b.style} selected={current() === b.id} onPick={() => f.setCaptionStyle(b.style)} />
            )}
          </For>
        </div>
        <Show when={captionPresets().length > 0}>
          <p class="text-sm font-semibold">{t("getClips.configure.captions.yourStyles")}</p>
          <div class="grid grid-cols-2 gap-2 md:grid-cols-3">
            <For each={captionPresets()}>
              {(p) => <StyleCard name={p.label} style={p.style} selected={false} onPick={() => f.setCaptionStyle(p.style)} />}
            </For>
          </div>
        </Show>
      </Show>
    </SectionCard>
  );
}

function BrandingSection(props: { form: GetClipsForm }): JSX.Element {
  const f = props.form;
  const b = () => f.form.branding;
  // A chosen logo that is no longer saved is let go, also one that a saved
  // configuration or an earlier run brings in after the list has loaded.
  onMount(() => void refreshLogos());
  createEffect(() => {
    const list = logos();
    const chosen = f.form.branding.watermark_path;
    if (list && chosen && !list.includes(chosen)) f.set("branding", { watermark_path: null });
  });
  const baseName = (path: string) => path.split(/[/\\]/).pop() ?? path;
  return (
    <SectionCard
      icon="layers"
      title={t("getClips.configure.branding.title")}
      summary={t("getClips.configure.branding.summary")}
      badge={b().watermark_path ? t("getClips.configure.branding.badge", { size: `${b().size}%` }) : t("getClips.configure.branding.noLogo")}
    >
      <Show when={!logosFailure()} fallback={
        <ErrorPanel
          error={normaliseError(logosFailure()?.error, supportableError("getClips.configure.branding.loadFailed"))}
          context={t("getClips.configure.branding.errorContext")}
          onRetry={() => void refreshLogos()}
        />
      }>
        <Show when={(logos() ?? []).length > 0} fallback={
          <Show when={logos()}>
            <p class="text-sm">
              <Rich key="getClips.configure.branding.empty" tags={{ link: (c) => <A class="link" href="/library?tab=watermarks">{c}</A> }} />
            </p>
          </Show>
        }>
          <Field label={t("getClips.configure.branding.logo")} hint={t("getClips.configure.branding.logoHint")}>
            <div class="flex flex-wrap gap-2">
              <For each={logos()}>
                {(path) => (
                  <button
                    type="button"
                    class="size-16 rounded-box border-2 bg-base-200 p-1"
                    classList={{ "border-primary": b().watermark_path === path, "border-transparent": b().watermark_path !== path }}
                    aria-pressed={b().watermark_path === path}
                    onClick={() => f.set("branding", { watermark_path: b().watermark_path === path ? null : path })}
                  >
                    <img src={fileSrc(path)} alt={t("getClips.configure.branding.logoAlt", { name: baseName(path) })} class="size-full object-contain" />
                  </button>
                )}
              </For>
            </div>
          </Field>
        </Show>
      </Show>
      <Show when={b().watermark_path}>
        <p class="text-xs opacity-70">{t("getClips.configure.branding.dragHint")}</p>
        <Field label={t("getClips.configure.branding.size")} hint={`${b().size}%`}>
          <div class="flex items-center gap-2 text-xs">
            {t("getClips.configure.branding.small")}
            <input type="range" class="range range-sm range-primary flex-1" min={4} max={40} value={b().size}
              aria-label={t("getClips.configure.branding.sizeAria")} onInput={(e) => f.set("branding", { size: Number(e.currentTarget.value) })} />
            {t("getClips.configure.branding.large")}
          </div>
        </Field>
        <Field label={t("getClips.configure.branding.opacity")} hint={`${b().opacity}%`}>
          <div class="flex items-center gap-2 text-xs">
            {t("getClips.configure.branding.faint")}
            <input type="range" class="range range-sm range-primary flex-1" min={0} max={100} value={b().opacity}
              aria-label={t("getClips.configure.branding.opacityAria")} onInput={(e) => f.set("branding", { opacity: Number(e.currentTarget.value) })} />
            {t("getClips.configure.branding.solid")}
          </div>
        </Field>
      </Show>
    </SectionCard>
  );
}

const ratioLabel = (ratio: string) => (ratio === "none" ? t("presets.ratio.none") : ratio);

function LayoutSection(props: { form: GetClipsForm }): JSX.Element {
  const f = props.form;
  const l = () => f.form.layout;
  const badge = () => {
    const layout = l().ratio === "none" ? ratioLabel("none") : t("getClips.configure.layout.badge", { ratio: l().ratio, mode: t(`presets.reframe.${l().mode}`) });
    return f.effectiveQuality() === "full_hd" ? t("getClips.configure.layout.badgeQuality", { layout }) : layout;
  };
  const modes = () => (l().ratio === "9:16" ? MODES : (["fit"] as const));
  return (
    <SectionCard icon="film" title={t("getClips.configure.layout.title")} summary={t("getClips.configure.layout.summary")} badge={badge()}>
      <Field label={t("getClips.configure.layout.ratio")}>
        <div class="flex flex-wrap gap-2">
          <For each={RATIOS}>
            {(ratio) => (
              <button type="button" class={chip(l().ratio === ratio)} aria-pressed={l().ratio === ratio} onClick={() => f.setRatio(ratio)}>
                {ratioLabel(ratio)}
              </button>
            )}
          </For>
        </div>
      </Field>
      <Show when={l().ratio !== "none"}>
        <Field label={t("getClips.configure.layout.mode")}>
          <div class="grid gap-2 sm:grid-cols-2">
            <For each={modes()}>
              {(mode) => (
                <button
                  type="button"
                  class="rounded-box border p-2 text-start"
                  classList={{ "border-primary bg-primary/10": l().mode === mode, "border-base-300": l().mode !== mode }}
                  aria-pressed={l().mode === mode}
                  disabled={!allowsModeChoice(l().ratio) && mode !== "fit"}
                  onClick={() => f.setMode(mode)}
                >
                  <span class="font-medium block">{t(`presets.reframe.${mode}`)}</span>
                  <span class="text-xs opacity-75">{t(`getClips.configure.layout.modes.${mode}`)}</span>
                </button>
              )}
            </For>
          </div>
        </Field>
      </Show>
      <Field label={t("getClips.configure.layout.quality")} hint={f.fullHdOffered() ? undefined : t("presets.qualityUnavailable")}>
        <div class="flex gap-2">
          <For each={["hd", "full_hd"]}>
            {(quality) => (
              <button
                type="button"
                class={chip(f.effectiveQuality() === quality)}
                aria-pressed={f.effectiveQuality() === quality}
                disabled={quality === "full_hd" && !f.fullHdOffered()}
                onClick={() => f.set("layout", { quality })}
              >
                {t(`presets.quality.${quality}`)}
              </button>
            )}
          </For>
        </div>
      </Field>
    </SectionCard>
  );
}

function EditingSection(props: { form: GetClipsForm }): JSX.Element {
  const f = props.form;
  const e = () => f.form.editing_style;
  const off = () => !e().enabled;
  const [pool, setPool] = createSignal<PoolKind | null>(null);
  const [counts, { refetch: refetchCounts }] = createResource(async () => {
    const [songs, broll] = await Promise.all([libraryIds(POOL_KINDS.music), libraryIds(POOL_KINDS.broll)]);
    return { songs, broll };
  });
  const songs = () => (counts.error ? undefined : counts()?.songs);
  const broll = () => (counts.error ? undefined : counts()?.broll);
  const badge = () => {
    if (off()) return t("getClips.configure.editing.badge.off");
    const music = e().music === "Auto";
    const key = music ? (e().broll ? "musicBroll" : "music") : e().broll ? "noMusicBroll" : "noMusic";
    return t(`getClips.configure.editing.badge.${key}`);
  };
  return (
    <SectionCard icon="scissors" title={t("getClips.configure.editing.title")} summary={t("getClips.configure.editing.summary")} badge={badge()} tour="editing">
      <Toggle label={t("getClips.configure.editing.enable")} hint={t("getClips.configure.editing.enableBody")} checked={e().enabled}
        onChange={(enabled) => f.set("editing_style", { enabled })} />
      <Toggle label={t("getClips.configure.editing.music")} hint={t("getClips.configure.editing.musicBody")} checked={e().music === "Auto"} disabled={off()}
        onChange={(on) => f.set("editing_style", { music: on ? "Auto" : "None" })} />
      <Show when={e().music === "Auto"}>
        <PoolButton count={poolCount(e().music_pool, songs())} disabled={off()} onClick={() => setPool("music")} />
      </Show>
      <Show when={songs()?.size === 0}>
        <p class="text-sm text-warning">
          <Rich key="getClips.configure.editing.noSongs" tags={{ link: (c) => <A class="link" href="/library?tab=songs">{c}</A> }} />
        </p>
      </Show>
      <PromptField
        label={t("getClips.configure.editing.prompt")}
        help={t("getClips.configure.editing.promptHelp")}
        kind="edit"
        value={e().prompt}
        disabled={off()}
        onChange={(prompt) => f.set("editing_style", { prompt })}
      />
      <Field label={t("getClips.configure.editing.color")} hint={t("getClips.configure.editing.colorHint")}>
        <Toggle label={t("getClips.configure.editing.colorAuto")} hint={t("getClips.configure.editing.colorAutoBody")} checked={e().color_effect_auto}
          disabled={off()} onChange={(color_effect_auto) => f.set("editing_style", { color_effect_auto })} />
        <div class="grid grid-cols-4 gap-2" classList={{ "opacity-50": e().color_effect_auto || off() }}>
          <For each={Object.entries(COLOR_EFFECTS)}>
            {([value, filter]) => (
              <button
                type="button"
                class="rounded-box border-2 p-1 flex flex-col items-center gap-1 text-xs"
                classList={{ "border-primary": e().color_effect === value, "border-transparent": e().color_effect !== value }}
                aria-pressed={e().color_effect === value}
                disabled={e().color_effect_auto || off()}
                onClick={() => f.set("editing_style", { color_effect: value })}
              >
                <span class="block h-10 w-full rounded sample-photo" style={{ filter }} />
                {t(`presets.color.${value}`)}
              </button>
            )}
          </For>
        </div>
      </Field>
      <Toggle label={t("getClips.configure.editing.broll")} hint={t("getClips.configure.editing.brollBody")} checked={e().broll} disabled={off()}
        tour="broll" onChange={(broll) => f.set("editing_style", { broll })} />
      <Show when={e().broll}>
        <PoolButton count={poolCount(e().broll_pool, broll())} disabled={off()} onClick={() => setPool("broll")} />
      </Show>
      <Show when={broll()?.size === 0}>
        <p class="text-sm text-warning">
          <Rich key="getClips.configure.editing.noBroll" tags={{ link: (c) => <A class="link" href="/library?tab=footage">{c}</A> }} />
        </p>
      </Show>
      <PoolDialog
        open={pool() !== null}
        kind={pool() ?? "music"}
        pool={pool() === "broll" ? e().broll_pool : e().music_pool}
        onApply={(ids) => {
          f.set("editing_style", pool() === "broll" ? { broll_pool: ids } : { music_pool: ids });
          void refetchCounts();
        }}
        onClose={() => setPool(null)}
      />
    </SectionCard>
  );
}

function PoolButton(props: { count: number; disabled: boolean; onClick: () => void }): JSX.Element {
  return (
    <button type="button" class="btn btn-sm self-start" disabled={props.disabled} onClick={props.onClick}>
      {t("getClips.configure.editing.filter")}
      <span class="badge badge-sm">{props.count > 0 ? props.count : t("getClips.configure.editing.filterAll")}</span>
    </button>
  );
}

export function ConfigureForm(props: { form: GetClipsForm; eyebrow: string; title: string; body?: string }): JSX.Element {
  return (
    <div class="flex flex-col gap-4">
      <div class="flex flex-wrap items-end justify-between gap-3">
        <div>
          <p class="text-xs font-semibold uppercase tracking-wide text-primary">{props.eyebrow}</p>
          <h2 class="text-2xl font-bold">{props.title}</h2>
          <Show when={props.body}>
            <p class="opacity-75">{props.body}</p>
          </Show>
        </div>
        <ConfigPresetButtons form={props.form} />
      </div>
      <div class="grid gap-4 lg:grid-cols-[minmax(0,1fr)_auto]">
        <div class="order-2 lg:order-1 flex flex-col gap-3 min-w-0">
          <ModelSection form={props.form} />
          <DetectionSection form={props.form} />
          <CaptionsSection form={props.form} />
          <BrandingSection form={props.form} />
          <LayoutSection form={props.form} />
          <EditingSection form={props.form} />
        </div>
        <div class="order-1 lg:order-2 lg:sticky lg:top-4 self-start">
          <Preview form={props.form} />
        </div>
      </div>
    </div>
  );
}
