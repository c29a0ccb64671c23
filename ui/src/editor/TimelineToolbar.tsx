// The timeline's row of buttons: the position, split, sound, delete, undo
// and redo, then the transport, following the playhead and the zoom.
import type { JSX } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { positionText } from "./model";
import { openVolumeDialog } from "./sound/mix";
import type { Editor } from "./state";

export interface TimelineToolbarProps {
  editor: Editor;
  follow: boolean;
  onFollow: (follow: boolean) => void;
  onZoomOut: () => void;
  onZoomIn: () => void;
  onFit: () => void;
  /** Read by the buttons themselves, so that following the zoom updates them in place. */
  zoomedOut: () => boolean;
  zoomedIn: () => boolean;
  fitted: () => boolean;
}

export function TimelineToolbar(props: TimelineToolbarProps): JSX.Element {
  const ed = props.editor;
  const deleteKind = () => {
    const sel = ed.deletable();
    return sel ? (sel.kind === "caption" ? "captions" : sel.kind === "colorFx" ? "colorEffect" : sel.kind) : null;
  };

  // `disabled` may be an accessor, so that a button following the zoom is
  // updated in place rather than made again at every zoom step.
  const tool = (
    label: string,
    icon: Parameters<typeof Icon>[0]["name"],
    onClick: () => void,
    disabled: boolean | (() => boolean) = false,
    testid?: string,
    pressed?: boolean,
  ) => (
    <button
      type="button"
      class={`btn btn-ghost btn-xs btn-square ${pressed ? "btn-active" : ""}`}
      title={label}
      aria-label={label}
      aria-pressed={pressed}
      disabled={typeof disabled === "function" ? disabled() : disabled}
      data-testid={testid}
      onClick={onClick}
    >
      <Icon name={icon} class="size-4" />
    </button>
  );

  return (
    <div class="flex flex-wrap items-center gap-1 px-2 py-1 text-sm">
      <span class="font-mono tabular-nums text-xs" data-testid="timeline-position">
        {positionText(ed.playhead())} / {positionText(ed.duration())}
      </span>
      <div class="divider divider-horizontal mx-0" />
      <button type="button" class="btn btn-ghost btn-xs" disabled={!ed.canSplit()} onClick={() => ed.splitAtPlayhead()} data-testid="timeline-split" title={t("editorWorkspace.timeline.split")}>
        <Icon name="scissors" class="size-4" />
        <span class="hidden sm:inline">{t("editorWorkspace.timeline.split")}</span>
      </button>
      <button type="button" class="btn btn-ghost btn-xs" onClick={() => openVolumeDialog(ed)} data-testid="timeline-sound-volume" title={t("editorWorkspace.timeline.soundVolume")}>
        <Icon name="volume" class="size-4" />
        <span class="hidden sm:inline">{t("editorWorkspace.timeline.soundVolume")}</span>
      </button>
      <button
        type="button"
        class="btn btn-ghost btn-xs"
        disabled={!deleteKind()}
        onClick={() => ed.deleteSelection()}
        data-testid="timeline-delete"
        title={t(`editorWorkspace.timeline.delete.tooltip.${deleteKind() ?? "segment"}`)}
      >
        <Icon name="trash" class="size-4" />
        <span class="hidden sm:inline">{t(`editorWorkspace.timeline.delete.label.${deleteKind() ?? "segment"}`)}</span>
      </button>
      {tool(t("editorWorkspace.timeline.undo.tooltip"), "undo", () => ed.undo(), !ed.canUndo(), "timeline-undo")}
      {tool(t("editorWorkspace.timeline.redo"), "redo", () => ed.redo(), !ed.canRedo(), "timeline-redo")}
      <div class="flex-1" />
      {tool(t("editorWorkspace.timeline.jumpToStart"), "skipBack", () => {
        props.onFollow(true);
        ed.seek(0);
      })}
      {tool(t(ed.playing() ? "editorWorkspace.transport.pause" : "editorWorkspace.transport.play"), ed.playing() ? "pause" : "play", () => void ed.togglePlay(), false, "timeline-play")}
      {tool(t("editorWorkspace.timeline.followPlayhead"), "crosshair", () => props.onFollow(!props.follow), false, "timeline-follow", props.follow)}
      {tool(t("editorWorkspace.timeline.zoomOut"), "minus", props.onZoomOut, props.zoomedOut, "timeline-zoom-out")}
      {tool(t("editorWorkspace.timeline.zoomIn"), "plus", props.onZoomIn, props.zoomedIn, "timeline-zoom-in")}
      {tool(t("editorWorkspace.timeline.fit"), "expand", props.onFit, props.fitted, "timeline-fit")}
    </div>
  );
}
