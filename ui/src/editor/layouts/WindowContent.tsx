// The window content editor: which part of the picture one window of one
// segment shows, static or along keyframes, and the B-roll that covers it for
// part of the segment. Everything stays in the dialog until Apply, which
// replaces the window in one step. The dialog's state and edits are the
// content model's; the picture, the keyframe lane and its view are parts of
// their own.
import { For, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Modal } from "../../components/Modal";
import { t } from "../../i18n";
import type { Editor } from "../state";
import { BUTTON_ZOOM } from "../timeline";
import { toDynamic, toStatic } from "./content";
import { ASPECTS, createContentModel, type ContentAt, type ContentModel } from "./contentModel";
import type { Layouts } from "./controller";
import { CANVAS, CropPicture } from "./CropPicture";
import { KeyframeLane } from "./KeyframeLane";
import { createLaneView, type LaneView } from "./laneView";

export interface WindowContentProps {
  editor: Editor;
  layouts: Layouts;
  /** The window: its segment's raw start and its index. */
  at: ContentAt | null;
  onClose: () => void;
}

export function WindowContent(props: WindowContentProps): JSX.Element {
  return (
    <Modal open={props.at !== null} onClose={props.onClose} boxClass="max-w-3xl">
      <Show when={props.at} keyed>
        {(at) => <ContentEditor {...props} at={at} />}
      </Show>
    </Modal>
  );
}

function ContentEditor(props: WindowContentProps & { at: ContentAt }): JSX.Element {
  const ed = props.editor;
  const m = createContentModel(ed, props.layouts, props.at);
  const lane = createLaneView({ range: m.range, now: m.now, playing: ed.playing, width: CANVAS.w });

  // The keys work wherever the focus is while the dialog is open (a pressed
  // marker or bar takes no focus, so it often stays on the first list),
  // except in a text field.
  const onKey = (e: KeyboardEvent) => {
    const el = e.target as HTMLElement | null;
    if (el && (el.tagName === "TEXTAREA" || (el.tagName === "INPUT" && (el as HTMLInputElement).type !== "checkbox"))) return;
    // Another dialog over this one (the B-roll picker) has the keys.
    if (document.querySelectorAll("dialog[open]").length > 1) return;
    if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      e.stopPropagation();
      if (m.barSelected() && m.content().broll) m.removeBroll();
      else m.deleteSelected();
    } else if (e.key === "+" || e.key === "=" || e.key === "-") {
      e.preventDefault();
      e.stopPropagation();
      lane.zoomBy(e.key === "-" ? 1 / BUTTON_ZOOM : BUTTON_ZOOM, lane.width() / 2);
    } else if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      e.preventDefault();
      e.stopPropagation();
      ed.stepFrame(e.key === "ArrowRight" ? 1 : -1, { start: m.span.tlStart, end: m.span.tlEnd - 1 });
    }
  };
  onMount(() => window.addEventListener("keydown", onKey));
  onCleanup(() => window.removeEventListener("keydown", onKey));

  return (
    <div class="flex flex-col gap-3" data-testid="window-content">
      <div>
        <h3 class="text-lg font-semibold">{t("editor.windowContent.title")}</h3>
        <p class="text-sm opacity-75">
          {t("editor.windowContent.description")}
          <Show when={m.content().broll}> {t("editor.windowContent.brollDescription")}</Show>
        </p>
      </div>
      <CropPicture model={m} />
      <ContentControls model={m} lane={lane} />
      <Show when={m.target().keys || m.content().broll}>
        <KeyframeLane model={m} lane={lane} />
      </Show>
      <div class="modal-action">
        <button type="button" class="btn btn-ghost btn-sm me-auto" onClick={m.reset}>
          {t("editor.action.reset")}
        </button>
        <button type="button" class="btn btn-ghost btn-sm" onClick={props.onClose}>
          {t("common.cancel")}
        </button>
        <button
          type="button"
          class="btn btn-primary btn-sm"
          onClick={() => {
            m.apply();
            props.onClose();
          }}
          data-testid="window-content-apply"
        >
          {t("editor.action.apply")}
        </button>
      </div>
    </div>
  );
}

/** The row under the picture: static or keyframes, the crop's shape, following the speaker, playing the segment. */
function ContentControls(props: { model: ContentModel; lane: LaneView }): JSX.Element {
  const m = props.model;
  const ed = m.editor;
  const playSegment = () => {
    props.lane.setFollow(true);
    void m.playSegment();
  };
  return (
    <div class="flex flex-wrap items-center gap-3 text-sm">
      <label class="flex items-center gap-1">
        {t("editor.windowContent.type.label")}
        <select
          class="select select-bordered select-xs"
          value={m.target().keys ? "dynamic" : "static"}
          onChange={(e) => {
            const dyn = e.currentTarget.value === "dynamic";
            if (dyn === !!m.target().keys) return;
            if (dyn) m.setTarget(toDynamic(m.target(), m.targetRange().start));
            else {
              m.setTarget(toStatic(m.target(), m.now()));
              if (!m.onFill()) m.setContent((c) => ({ ...c, follows: null }));
            }
          }}
          data-testid="window-content-type"
        >
          <option value="static">{t("editor.windowContent.type.static")}</option>
          <option value="dynamic">{t("editor.windowContent.type.dynamic")}</option>
        </select>
      </label>
      <label class="flex items-center gap-1">
        {t("editor.windowContent.aspect.label")}
        <select
          class="select select-bordered select-xs"
          value={m.aspectChoice()}
          onChange={(e) => {
            const choice = ASPECTS.find(([name]) => name === e.currentTarget.value);
            if (!choice || choice[0] === m.aspectChoice()) return;
            m.edit({ ...m.shownView(), aspect: choice[1] }, m.now());
          }}
        >
          <For each={ASPECTS}>{([name]) => <option value={name}>{name === "window" ? t("editor.windowContent.aspect.window") : name}</option>}</For>
          <Show when={m.aspectChoice() === "custom"}>
            <option value="custom">{t("editor.windowContent.aspect.custom")}</option>
          </Show>
        </select>
      </label>
      <Show when={ed.doc().faceTracking}>
        <label class="flex items-center gap-1">
          <input
            type="checkbox"
            class="toggle toggle-sm"
            checked={m.content().follows === "speaker"}
            disabled={m.onFill() || m.following()}
            onChange={async (e) => {
              const el = e.currentTarget;
              if (el.checked) el.checked = await m.follow({ kind: "speaker" });
              else m.setContent((c) => ({ ...c, follows: null }));
            }}
            data-testid="window-content-follow-speaker"
          />
          {t("editor.windowContent.followSpeaker")}
        </label>
      </Show>
      <button type="button" class="btn btn-ghost btn-xs" onClick={() => (ed.playing() ? ed.player.pause() : playSegment())} data-testid="window-content-play">
        {t("editor.windowContent.playSegment")}
      </button>
    </div>
  );
}
