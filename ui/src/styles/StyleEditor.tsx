// The layered style editor, the style preset picker and the caption style dialog.
import { createEffect, createResource, createSignal, For, Show, type JSX } from "solid-js";
import { Modal } from "../components/Modal";
import { t } from "../i18n";
import { captionPresets, deleteStylePreset, saveStylePreset, textPresets, type StyleKind, type StylePresetEntry } from "../presets/store";
import { familyWeights, formatSliderValue, mergeActive, nearestWeight, setBlur, setHollow, setLayer, WEIGHT_NAMES } from "./edit";
import { listFonts, loadFamily, missingFamilies, type FontEntry } from "./fonts";
import { BUILT_IN_CAPTION_STYLES, BUILT_IN_TEXT_STYLES, sampleWords, type BuiltInStyle, type CaptionStyle, type TextStyle } from "./records";
import { CaptionSample } from "./Sample";
import { blockStyle } from "./textBlock";

const FILL_SWATCHES = ["#ffffff", "#ffedd5", "#facc15", "#22d3ee", "#f43f5e", "#0b0f14"];
const SHADOW_SWATCHES = ["#000000", "#141414", "#0b0f14", "#1e293b", "#ffffff"];
const BOX_SWATCHES = ["#000000", "#0b0f14", "#ffffff", "#facc15", "#22d3ee", "#f43f5e"];

function Slider(props: { label: string; min: number; max: number; step: number; value: number; shown?: string; onChange: (v: number) => void }): JSX.Element {
  return (
    <label class="flex flex-col gap-1 text-sm">
      <span class="flex justify-between">
        <span>{props.label}</span>
        <span class="tabular-nums opacity-70">{props.shown ?? formatSliderValue(props.value, props.step)}</span>
      </span>
      <input type="range" class="range range-xs range-primary" min={props.min} max={props.max} step={props.step} value={props.value}
        onInput={(e) => props.onChange(Number(e.currentTarget.value))} />
    </label>
  );
}

function Swatches(props: { colours: string[]; value: string | undefined; label: string; onChange: (c: string) => void }): JSX.Element {
  return (
    <div class="flex flex-wrap items-center gap-2" role="group" aria-label={props.label}>
      <For each={props.colours}>
        {(c) => (
          <button type="button" class="size-7 rounded-full border-2" aria-label={c} aria-pressed={props.value === c}
            classList={{ "border-primary": props.value === c, "border-base-300": props.value !== c }}
            style={{ background: c }} onClick={() => props.onChange(c)} />
        )}
      </For>
      <input type="color" class="size-8 cursor-pointer" aria-label={props.label} value={props.value ?? "#ffffff"} onInput={(e) => props.onChange(e.currentTarget.value)} />
    </div>
  );
}

function LayerSwitch(props: { title: string; hint: string; on: boolean; onChange: (on: boolean) => void }): JSX.Element {
  return (
    <label class="flex items-start gap-3 cursor-pointer">
      <input type="checkbox" class="toggle toggle-primary toggle-sm mt-0.5" checked={props.on} onChange={(e) => props.onChange(e.currentTarget.checked)} />
      <span class="flex flex-col">
        <span class="font-medium text-sm">{props.title}</span>
        <span class="text-xs opacity-70">{props.hint}</span>
      </span>
    </label>
  );
}

export function FontPicker(props: { family: string; weight: number; onFamily: (f: string) => void; onWeight: (w: number) => void }): JSX.Element {
  const [fonts] = createResource(() => listFonts().catch(() => [] as FontEntry[]));
  const [loading, setLoading] = createSignal(false);
  const entry = () => (fonts() ?? []).find((f) => f.family === props.family);
  const weights = () => familyWeights(entry());
  createEffect(() => {
    const family = props.family;
    setLoading(true);
    void loadFamily(family).finally(() => setLoading(false));
  });
  createEffect(() => {
    if (!fonts()) return;
    const offered = weights();
    if (!offered.includes(props.weight)) props.onWeight(nearestWeight(offered, props.weight));
  });
  return (
    <div class="grid grid-cols-2 gap-2">
      <label class="flex flex-col gap-1 text-sm">
        {t("ui.fontPicker.family")}
        <select class="select select-sm" value={props.family} onChange={(e) => props.onFamily(e.currentTarget.value)}>
          <Show when={!entry()}>
            <option value={props.family}>{t("ui.fontPicker.missing", { name: props.family })}</option>
          </Show>
          <For each={fonts() ?? []}>
            {(f) => <option value={f.family}>{f.is_builtin ? f.family : t("ui.fontPicker.custom", { name: f.family })}</option>}
          </For>
        </select>
      </label>
      <label class="flex flex-col gap-1 text-sm">
        {t("ui.fontPicker.weight")}
        <select class="select select-sm" value={String(props.weight)} disabled={weights().length <= 1}
          title={weights().length <= 1 ? t("ui.fontPicker.singleWeight") : undefined} onChange={(e) => props.onWeight(Number(e.currentTarget.value))}>
          <For each={weights()}>
            {(w) => <option value={String(w)}>{t("ui.fontPicker.weightOption", { name: WEIGHT_NAMES[w] ?? String(w), weight: w })}</option>}
          </For>
        </select>
      </label>
      <Show when={loading()}>
        <p class="col-span-2 text-xs opacity-70">{t("ui.fontPicker.loading")}</p>
      </Show>
    </div>
  );
}

export interface ExtraTab {
  id: string;
  label: string;
  on: () => boolean;
  panel: () => JSX.Element;
}

export function LayerEditor(props: { style: TextStyle; onStyle: (s: TextStyle) => void; size: number; onSize: (n: number) => void; extraTabs?: ExtraTab[] }): JSX.Element {
  const [tab, setTab] = createSignal("text");
  const s = () => props.style;
  const set = (patch: Partial<TextStyle>) => props.onStyle({ ...s(), ...patch });
  const tabs = (): Array<{ id: string; label: string; on: boolean }> => [
    { id: "text", label: t("ui.styleLayers.tab.text"), on: false },
    { id: "fill", label: t("ui.styleLayers.tab.fill"), on: false },
    { id: "outline", label: t("ui.styleLayers.tab.outline"), on: !!s().outline },
    { id: "glow", label: t("ui.styleLayers.tab.glow"), on: !!s().blur },
    { id: "shadow", label: t("ui.styleLayers.tab.shadow"), on: !!s().shadow },
    { id: "background", label: t("ui.styleLayers.tab.background"), on: !!s().box },
    ...(props.extraTabs ?? []).map((x) => ({ id: x.id, label: x.label, on: x.on() })),
  ];
  return (
    <div class="flex flex-col gap-3">
      <div role="tablist" class="tabs tabs-box tabs-sm flex-wrap">
        <For each={tabs()}>
          {(x) => (
            <button type="button" role="tab" class="tab gap-1" classList={{ "tab-active": tab() === x.id }} aria-selected={tab() === x.id} onClick={() => setTab(x.id)}>
              {x.label}
              <Show when={x.on}>
                <span class="status status-primary" aria-hidden="true" />
              </Show>
            </button>
          )}
        </For>
      </div>
      <Show when={tab() === "text"}>
        <FontPicker family={s().font} weight={s().weight} onFamily={(font) => set({ font })} onWeight={(weight) => set({ weight })} />
        <label class="flex items-center gap-2 text-sm">
          <input type="checkbox" class="toggle toggle-sm toggle-primary" checked={!!s().uppercase} onChange={(e) => set({ uppercase: e.currentTarget.checked })} />
          {t("ui.styleLayers.uppercase")}
        </label>
        <Slider label={t("ui.styleLayers.size")} min={10} max={100} step={1} value={props.size} onChange={props.onSize} />
        <Slider label={t("ui.styleLayers.letterSpacing")} min={-0.05} max={0.4} step={0.01} value={s().tracking ?? 0} onChange={(tracking) => set({ tracking })} />
        <Slider label={t("ui.styleLayers.rotation")} min={-15} max={15} step={1} value={s().rotation ?? 0}
          shown={t("ui.styleLayers.rotationValue", { degrees: s().rotation ?? 0 })} onChange={(rotation) => set({ rotation })} />
      </Show>
      <Show when={tab() === "fill"}>
        <Swatches colours={FILL_SWATCHES} value={s().color} label={t("ui.styleLayers.tab.fill")} onChange={(color) => set({ color })} />
        <label class="flex items-center gap-2 text-sm">
          <input type="checkbox" class="toggle toggle-sm toggle-primary" checked={(s().fillOpacity ?? 1) < 1} onChange={(e) => props.onStyle(setHollow(s(), e.currentTarget.checked))} />
          {t("ui.styleLayers.hollow")}
        </label>
      </Show>
      <Show when={tab() === "outline"}>
        <LayerSwitch title={t("ui.styleLayers.outline.title")} hint={t("ui.styleLayers.outline.hint")} on={!!s().outline} onChange={(on) => props.onStyle(setLayer(s(), "outline", on))} />
        <Show when={s().outline}>
          {(o) => (
            <>
              <Slider label={t("ui.styleLayers.outline.width")} min={0.01} max={0.14} step={0.005} value={o().width} onChange={(width) => set({ outline: { ...o(), width } })} />
              <Swatches colours={FILL_SWATCHES} value={o().color} label={t("ui.styleLayers.outline.title")} onChange={(color) => set({ outline: { ...o(), color } })} />
            </>
          )}
        </Show>
      </Show>
      <Show when={tab() === "glow"}>
        <p class="text-xs opacity-70">{t("ui.styleLayers.glow.hint")}</p>
        <Slider label={t("ui.styleLayers.glow.softness")} min={0} max={0.2} step={0.01} value={s().blur ?? 0} onChange={(blur) => props.onStyle(setBlur(s(), blur))} />
      </Show>
      <Show when={tab() === "shadow"}>
        <LayerSwitch title={t("ui.styleLayers.shadow.title")} hint={t("ui.styleLayers.shadow.hint")} on={!!s().shadow} onChange={(on) => props.onStyle(setLayer(s(), "shadow", on))} />
        <Show when={s().shadow}>
          {(sh) => (
            <>
              <Slider label={t("ui.styleLayers.shadow.distance")} min={0.01} max={0.12} step={0.005} value={sh().offset} onChange={(offset) => set({ shadow: { ...sh(), offset } })} />
              <Slider label={t("ui.styleLayers.shadow.opacity")} min={0.1} max={1} step={0.05} value={sh().opacity} onChange={(opacity) => set({ shadow: { ...sh(), opacity } })} />
              <Swatches colours={SHADOW_SWATCHES} value={sh().color} label={t("ui.styleLayers.shadow.title")} onChange={(color) => set({ shadow: { ...sh(), color } })} />
            </>
          )}
        </Show>
      </Show>
      <Show when={tab() === "background"}>
        <LayerSwitch title={t("ui.styleLayers.background.title")} hint={t("ui.styleLayers.background.hint")} on={!!s().box} onChange={(on) => props.onStyle(setLayer(s(), "box", on))} />
        <Show when={s().box}>
          {(b) => (
            <>
              <Swatches colours={BOX_SWATCHES} value={b().color} label={t("ui.styleLayers.background.title")} onChange={(color) => set({ box: { ...b(), color } })} />
              <Slider label={t("ui.styleLayers.background.opacity")} min={0.1} max={1} step={0.05} value={b().opacity} onChange={(opacity) => set({ box: { ...b(), opacity } })} />
              <Slider label={t("ui.styleLayers.background.padding")} min={0.05} max={0.7} step={0.01} value={b().padX} onChange={(padX) => set({ box: { ...b(), padX, padY: padX / 2 } })} />
              <Slider label={t("ui.styleLayers.background.radius")} min={0} max={0.6} step={0.02} value={b().radius} onChange={(radius) => set({ box: { ...b(), radius } })} />
            </>
          )}
        </Show>
      </Show>
      <For each={props.extraTabs ?? []}>{(x) => <Show when={tab() === x.id}>{x.panel()}</Show>}</For>
    </div>
  );
}

/** The family a style is drawn in: a caption's base look, or the text look itself. */
function fontOf(style: CaptionStyle | TextStyle): string {
  return "base" in style ? style.base.font : style.font;
}

/** The built-in and saved styles of one kind (captions unless told), with saving and deleting. */
export function StylePresetPicker<S extends CaptionStyle | TextStyle = CaptionStyle>(props: { onPick: (style: S) => void; current: S; kind?: StyleKind }): JSX.Element {
  const kind = (): StyleKind => props.kind ?? "caption";
  const builtIns = () => (kind() === "caption" ? BUILT_IN_CAPTION_STYLES : BUILT_IN_TEXT_STYLES) as readonly BuiltInStyle<S>[];
  const saved = () => (kind() === "caption" ? captionPresets() : textPresets()) as StylePresetEntry<S>[];
  const [naming, setNaming] = createSignal(false);
  const [name, setName] = createSignal("");
  // A saved style whose font has since been deleted still draws, in a standard font: say so.
  const [missingList] = createResource(() => saved().map((p) => fontOf(p.style)), (families) => missingFamilies(families));
  const missing = () => new Set(missingList() ?? []);
  let field!: HTMLInputElement;
  const open = () => {
    setName(t("ui.stylePresetPicker.defaultName", { n: saved().length + 1 }));
    setNaming(true);
    queueMicrotask(() => field?.select());
  };
  const save = async () => {
    await saveStylePreset(kind(), name(), props.current);
    setNaming(false);
  };
  return (
    <div class="flex flex-col gap-2">
      <p class="text-sm font-semibold">{t("ui.stylePresetPicker.presets")}</p>
      <div class="flex flex-wrap gap-1">
        <For each={builtIns()}>
          {(b) => <button type="button" class="btn btn-xs" onClick={() => props.onPick(structuredClone(b.style))}>{t(`presets.${kind()}.${b.id}`)}</button>}
        </For>
      </div>
      <Show when={saved().length > 0}>
        <p class="text-sm font-semibold">{t("ui.stylePresetPicker.saved")}</p>
        <div class="flex flex-wrap gap-1">
          <For each={saved()}>
            {(p) => (
              <span class="join">
                <button type="button" class="btn btn-xs join-item" classList={{ "btn-warning btn-soft": missing().has(fontOf(p.style)) }}
                  title={missing().has(fontOf(p.style)) ? t("ui.fontPicker.missing", { name: fontOf(p.style) }) : undefined}
                  onClick={() => props.onPick(structuredClone(p.style))}>
                  {p.label}
                  <Show when={missing().has(fontOf(p.style))}>
                    <span class="opacity-80" data-testid="preset-font-missing">{t("ui.fontPicker.missing", { name: fontOf(p.style) })}</span>
                  </Show>
                </button>
                <button type="button" class="btn btn-xs join-item" aria-label={t("ui.stylePresetPicker.delete")} title={t("ui.stylePresetPicker.delete")}
                  onClick={() => void deleteStylePreset(kind(), p.id)}>×</button>
              </span>
            )}
          </For>
        </div>
      </Show>
      <Show when={naming()} fallback={<button type="button" class="btn btn-xs self-start" onClick={open}>{t("ui.stylePresetPicker.save")}</button>}>
        <div class="join">
          <input ref={field} class="input input-sm join-item" value={name()} aria-label={t("ui.stylePresetPicker.nameLabel")} placeholder={t("ui.stylePresetPicker.namePlaceholder")}
            onInput={(e) => setName(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void save();
              if (e.key === "Escape") {
                // Closes the field only, not the dialog around it.
                e.preventDefault();
                e.stopPropagation();
                setNaming(false);
              }
            }} />
          <button type="button" class="btn btn-sm btn-primary join-item" onClick={() => void save()}>{t("common.save")}</button>
          <button type="button" class="btn btn-sm join-item" onClick={() => setNaming(false)}>{t("common.cancel")}</button>
        </div>
      </Show>
    </div>
  );
}

export function CaptionStyleDialog(props: {
  open: boolean;
  style: CaptionStyle;
  size: number;
  /** The words shown in the sample and the one being spoken; the sample text without them. */
  words?: string[];
  activeWord?: number;
  onStyle: (s: CaptionStyle) => void;
  onSize: (n: number) => void;
  onClose: () => void;
}): JSX.Element {
  const active = () => props.style.active;
  const activeTab: ExtraTab = {
    id: "active",
    label: t("ui.captionStyleDialog.activeWord.tab"),
    on: () => !!active(),
    panel: () => (
      <div class="flex flex-col gap-3">
        <LayerSwitch title={t("ui.captionStyleDialog.activeWord.title")} hint={t("ui.captionStyleDialog.activeWord.hint")} on={!!active()}
          onChange={(on) => props.onStyle(on ? { ...props.style, active: { color: "#facc15" } } : { base: props.style.base })} />
        <Show when={active()}>
          <Swatches colours={FILL_SWATCHES} value={active()!.color ?? props.style.base.color} label={t("ui.captionStyleDialog.activeWord.tab")}
            onChange={(color) => props.onStyle(mergeActive(props.style, { color }))} />
          <LayerSwitch title={t("ui.captionStyleDialog.highlightBox.title")} hint={t("ui.captionStyleDialog.highlightBox.hint")} on={!!active()!.box}
            onChange={(on) => props.onStyle(mergeActive(props.style, { box: on ? { color: "#f59e0b", opacity: 1, padX: 0.28, padY: 0.16, radius: 0.24 } : undefined }))} />
          <Show when={active()!.box}>
            {(box) => (
              <>
                <Swatches colours={BOX_SWATCHES} value={box().color} label={t("ui.captionStyleDialog.highlightBox.title")}
                  onChange={(color) => props.onStyle(mergeActive(props.style, { box: { ...box(), color } }))} />
                <Slider label={t("ui.captionStyleDialog.highlightBox.radius")} min={0} max={0.6} step={0.02} value={box().radius}
                  onChange={(radius) => props.onStyle(mergeActive(props.style, { box: { ...box(), radius } }))} />
              </>
            )}
          </Show>
          <Slider label={t("ui.captionStyleDialog.sizeBump.label")} min={1} max={1.3} step={0.01} value={active()!.sizeScale ?? 1}
            onChange={(sizeScale) => props.onStyle(mergeActive(props.style, { sizeScale }))} />
        </Show>
      </div>
    ),
  };
  const frame = { width: 216, height: 384 };
  return (
    <Modal open={props.open} onClose={props.onClose} boxClass="max-w-4xl">
      <h3 class="text-lg font-semibold">{t("ui.captionStyleDialog.title")}</h3>
      <div class="mt-3 grid gap-4 md:grid-cols-[auto_1fr]">
        <div class="flex flex-col gap-3">
          <div class="sample-photo relative flex items-end justify-center overflow-hidden rounded-box pb-12" style={{ width: `${frame.width}px`, height: `${frame.height}px` }}>
            <span class="text-center" style={blockStyle(props.size, frame, props.style.base.box)}>
              <CaptionSample style={props.style} words={props.words ?? sampleWords().words} active={props.words ? (props.activeWord ?? -1) : sampleWords().active} />
            </span>
          </div>
          <StylePresetPicker current={props.style} onPick={props.onStyle} />
        </div>
        <LayerEditor style={props.style.base} onStyle={(base) => props.onStyle({ ...props.style, base })} size={props.size} onSize={props.onSize} extraTabs={[activeTab]} />
      </div>
      <div class="modal-action">
        <button type="button" class="btn btn-primary" onClick={props.onClose}>{t("ui.captionStyleDialog.done")}</button>
      </div>
    </Modal>
  );
}
