// Which words this clip censors and how: masked in the captions, silenced or
// covered by a sound effect in the sound. The dialog works on its own copy
// and changes the document once, on Apply.
import { A } from "@solidjs/router";
import { createEffect, createSignal, For, Show, type JSX } from "solid-js";
import { ErrorPanel } from "../../components/ErrorPanel";
import { Icon } from "../../components/Icon";
import { Modal } from "../../components/Modal";
import { t } from "../../i18n";
import { Rich } from "../../i18n/Rich";
import { plainError } from "../../lib/errors";
import { censorWords, forgetCensorWord, rememberCensorWords } from "../../presets/store";
import { TagInput } from "../../shared/TagInput";
import type { Editor } from "../state";
import { maskWord } from "./censor";
import type { SfxList } from "./sfx";

/** The terms as they are kept: trimmed, empty ones dropped. */
export function cleanTerms(terms: readonly string[]): string[] {
  return terms.map((term) => term.trim()).filter((term) => term !== "");
}

export function CensorDialog(props: { editor: Editor; sfx: SfxList; onClose: () => void }): JSX.Element {
  const ed = props.editor;
  const start = ed.doc().censor;
  const [terms, setTerms] = createSignal<string[]>([...start.terms]);
  const [captions, setCaptions] = createSignal(start.captions);
  const [audio, setAudio] = createSignal(start.audio);
  // Without a chosen sound the choice starts on the first effect, once the list is here.
  const [sfxId, setSfxId] = createSignal<string | null>(start.sfxId);
  let defaulted = start.sfxId !== null;
  createEffect(() => {
    const first = props.sfx.items()?.[0];
    if (!defaulted && first) {
      defaulted = true;
      setSfxId(first.id);
    }
  });

  const suggestions = () => {
    const held = new Set(terms().map((term) => term.toLowerCase()));
    return censorWords().filter((word) => !held.has(word.toLowerCase()));
  };

  const close = () => {
    props.sfx.stopPreview();
    props.onClose();
  };

  const apply = () => {
    const kept = cleanTerms(terms());
    ed.change({ ...ed.doc(), censor: { terms: kept, captions: captions(), audio: audio(), sfxId: sfxId() } });
    if (kept.length > 0) void rememberCensorWords(kept);
    close();
  };

  const toggle = (label: string, hint: string, value: () => boolean, set: (on: boolean) => void, testid: string) => (
    <label class="flex cursor-pointer items-start gap-3">
      <input type="checkbox" class="toggle toggle-primary mt-0.5" checked={value()} onChange={(e) => set(e.currentTarget.checked)} data-testid={testid} />
      <span>
        <span class="font-medium">{label}</span>
        <span class="block text-sm opacity-70">{hint}</span>
      </span>
    </label>
  );

  const sfxOption = (id: string | null, name: string, description: string, preview?: JSX.Element) => (
    <label class="flex cursor-pointer items-center gap-3 rounded-box px-2 py-1.5 hover:bg-base-200" data-testid="censor-sfx-option">
      <input type="radio" name="censor-sfx" class="radio radio-primary radio-sm" checked={sfxId() === id} onChange={() => setSfxId(id)} />
      <span class="min-w-0 flex-1">
        <span class="font-medium">{name}</span>
        <span class="block truncate text-sm opacity-70">{description}</span>
      </span>
      {preview}
    </label>
  );

  return (
    <Modal open onClose={close} boxClass="max-w-xl">
      <div class="flex flex-col gap-4" data-testid="censor-dialog">
        <div>
          <h3 class="text-lg font-semibold">{t("editorWorkspace.censor.title")}</h3>
          <p class="mt-1 text-sm opacity-80">{t("editorWorkspace.censor.description")}</p>
        </div>
        <div class="flex flex-col gap-2">
          <div class="flex items-center justify-between">
            <span class="font-medium">{t("editorWorkspace.censor.words")}</span>
            <Show when={terms().length > 0}>
              <button type="button" class="btn btn-ghost btn-xs" onClick={() => setTerms([])} data-testid="censor-clear">
                {t("editorWorkspace.censor.clearList")}
              </button>
            </Show>
          </div>
          <TagInput tags={terms()} onChange={setTerms} placeholder={t("editorWorkspace.censor.placeholder")} label={t("editorWorkspace.censor.words")} />
          <Show when={cleanTerms(terms())[0]}>
            {(first) => (
              <p class="text-sm opacity-70" data-testid="censor-mask-preview">
                {t("editorWorkspace.censor.maskPreview", { masked: maskWord(first()) })}
              </p>
            )}
          </Show>
          <Show when={suggestions().length > 0}>
            <div class="flex flex-wrap items-center gap-1 text-sm">
              <span class="opacity-70">{t("editorWorkspace.censor.usedBefore")}</span>
              <For each={suggestions()}>
                {(word) => (
                  <span class="badge badge-ghost gap-1">
                    <button type="button" class="cursor-pointer" onClick={() => setTerms([...terms(), word])} data-testid="censor-suggestion">
                      {word}
                    </button>
                    <button
                      type="button"
                      class="cursor-pointer opacity-60 hover:opacity-100"
                      title={t("editorWorkspace.censor.forgetWord", { word })}
                      aria-label={t("editorWorkspace.censor.forgetWord", { word })}
                      onClick={() => void forgetCensorWord(word)}
                    >
                      <Icon name="close" class="size-3" />
                    </button>
                  </span>
                )}
              </For>
            </div>
          </Show>
        </div>
        {toggle(t("editorWorkspace.censor.captions.label"), t("editorWorkspace.censor.captions.hint"), captions, setCaptions, "censor-captions")}
        {toggle(t("editorWorkspace.censor.audio.label"), t("editorWorkspace.censor.audio.hint"), audio, setAudio, "censor-audio")}
        <Show when={audio()}>
          <div class="flex flex-col gap-1" data-testid="censor-sfx">
            <span class="font-medium">{t("editorWorkspace.censor.sfx.heading")}</span>
            {sfxOption(null, t("editorWorkspace.censor.sfx.silence"), t("editorWorkspace.censor.sfx.silenceHint"))}
            <Show when={props.sfx.failed()}>
              <ErrorPanel
                error={plainError("editorWorkspace.censor.sfx.loadError")}
                context={t("editorWorkspace.censor.sfx.errorContext")}
                onRetry={() => void props.sfx.reload()}
                hideSupport
              />
            </Show>
            <Show when={props.sfx.items()?.length === 0}>
              <p class="text-sm opacity-70" data-testid="censor-sfx-empty">
                <Rich key="editorWorkspace.censor.sfx.empty" tags={{ link: (c) => <A class="link" href="/library?tab=sfx">{c}</A> }} />
              </p>
            </Show>
            <div class="max-h-56 overflow-y-auto">
              <For each={props.sfx.items() ?? []}>
                {(item) =>
                  sfxOption(
                    item.id,
                    item.name,
                    item.description,
                    <button
                      type="button"
                      class="btn btn-ghost btn-xs btn-circle"
                      title={t("editorWorkspace.censor.sfx.play", { name: item.name })}
                      aria-label={t("editorWorkspace.censor.sfx.play", { name: item.name })}
                      onClick={(e) => {
                        e.preventDefault();
                        props.sfx.togglePreview(item);
                      }}
                    >
                      <Icon name={props.sfx.previewing() === item.id ? "pause" : "play"} class="size-3" />
                    </button>,
                  )
                }
              </For>
            </div>
          </div>
        </Show>
        <div class="modal-action mt-0">
          <button type="button" class="btn btn-ghost" onClick={close}>
            {t("common.cancel")}
          </button>
          <button type="button" class="btn btn-primary" onClick={apply} data-testid="censor-apply">
            {t("editorWorkspace.apply")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
