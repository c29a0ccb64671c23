// The live Get Clips form: the configuration records in a store, the
// operations the page and its sections call, and (in the wizard) its copy in
// session storage.
import { createEffect, createSignal, on } from "solid-js";
import { createStore, reconcile, unwrap } from "solid-js/store";
import { invoke } from "../bridge";
import {
  changeRatio,
  defaultForm,
  defaultSections,
  effectiveQuality,
  fullHdOffered,
  normaliseSections,
  pipelineConfig,
  presetSlices,
  readStoredForm,
  sourceDimensions,
  type Sections,
  type Source,
  type WizardForm,
} from "./config";
import type { CaptionStyle } from "../styles/records";

export const WIZARD_KEY = "brolvek-getclips-wizard";
export const STEP_KEY = "brolvek-getclips-step";

export function readSession(key: string): string | null {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeSession(key: string, value: string | null): void {
  try {
    if (value === null) window.sessionStorage.removeItem(key);
    else window.sessionStorage.setItem(key, value);
  } catch {
    /* storage unavailable: the form lasts for this page only */
  }
}

export type GetClipsForm = ReturnType<typeof createGetClipsForm>;

/** `persist`: the wizard keeps its form in session storage; the rerun page does not. */
export function createGetClipsForm(persist: boolean) {
  const stored = persist ? readStoredForm(readSession(WIZARD_KEY)) : null;
  const [form, setForm] = createStore<WizardForm>(stored ?? defaultForm());
  const [rerunDimensions, setRerunDimensions] = createSignal<{ width: number; height: number } | null>(null);
  // The mode to come back to when a ratio that forces "fit" is left again.
  let rememberedMode: string | null = form.layout.mode;
  let modelGeneration = 0;

  const askDefaultModel = () => {
    const mine = ++modelGeneration;
    invoke("default_llm_model")
      .then((answer) => {
        const model = answer?.model;
        if (mine !== modelGeneration || !model?.model) return;
        setForm("model", { provider: model.provider === "openai" ? "openai" : "local", model: model.model });
      })
      .catch(() => {});
  };
  if (persist && !stored) askDefaultModel();

  if (persist) {
    createEffect(on(() => JSON.stringify(form), (json) => writeSession(WIZARD_KEY, json), { defer: true }));
  }

  const dimensions = () => sourceDimensions(form, rerunDimensions());
  const sourceHeight = () => dimensions()?.height ?? null;

  const applySections = (sections: Sections) => {
    setForm(reconcile({ ...unwrap(form), ...sections }));
    rememberedMode = sections.layout.mode;
  };

  return {
    form,
    dimensions,
    fullHdOffered: () => fullHdOffered(sourceHeight()),
    effectiveQuality: () => effectiveQuality(form.layout.quality, sourceHeight()),
    set<K extends keyof Sections>(section: K, patch: Partial<Sections[K]>) {
      if (section === "model") modelGeneration++;
      // A section is a plain record: merge the changed members into it.
      (setForm as (key: K, patch: Partial<Sections[K]>) => void)(section, patch);
    },
    setSource(source: Source | null) {
      setForm("source", source);
      setForm("range", source ? [0, source.duration_secs] : [0, 600]);
    },
    setRange(range: [number, number]) {
      setForm("range", range);
    },
    setRatio(ratio: string) {
      const next = changeRatio(form.layout, rememberedMode, ratio);
      rememberedMode = next.remembered;
      setForm("layout", next.layout);
    },
    setMode(mode: string) {
      rememberedMode = mode;
      setForm("layout", "mode", mode);
    },
    setCaptionStyle(style: CaptionStyle) {
      setForm("captions", "style", reconcile(structuredClone(style)));
    },
    /** A saved configuration: its sections replace the form's; source and range stay. */
    applyPreset(config: unknown) {
      modelGeneration++;
      applySections(normaliseSections(config, true));
    },
    /** A previous run: its range, then its sections. */
    seed(config: unknown) {
      const range = (config as { range?: unknown } | null)?.range;
      if (Array.isArray(range) && range.length === 2) setForm("range", [Number(range[0]), Number(range[1])]);
      applySections(normaliseSections(config, true));
    },
    reset() {
      const fresh = defaultForm();
      setForm(reconcile(fresh));
      rememberedMode = fresh.layout.mode;
      if (persist) askDefaultModel();
    },
    setRerunDimensions,
    config: () => pipelineConfig(form, sourceHeight()),
    slices: () => presetSlices(form),
    defaults: defaultSections,
  };
}
