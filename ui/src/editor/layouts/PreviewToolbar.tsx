// The row above the editor's preview: the output ratio, the layout of the
// segment under the playhead, face tracking, snapping cuts and adding a
// window. Its labels fold away as the row narrows.
import { createSignal, For, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Icon, type IconName } from "../../components/Icon";
import { t } from "../../i18n";
import type { Layout } from "../document";
import { LAYOUTS } from "../document";
import { layoutKey } from "../SegmentRow";
import type { Editor } from "../state";
import type { Layouts } from "./controller";
import { MAX_WINDOWS } from "./geometry";
import type { ActiveSegment } from "./WindowFrames";

const RATIOS = ["9:16", "1:1", "4:5", "16:9", "none"] as const;

/** A setting that is on or off, as a labelled choice of the two. */
function OnOff(props: {
  icon: IconName;
  title: string;
  /** Shown beside the icon while the row has room for it. */
  label: string | null;
  ariaLabel: string;
  on: boolean;
  onChange: (on: boolean) => void;
  testId: string;
}): JSX.Element {
  return (
    <label class="flex items-center gap-1 whitespace-nowrap text-sm" title={props.title}>
      <Icon name={props.icon} class="size-4 opacity-70" />
      <Show when={props.label}>
        <span>{props.label}</span>
      </Show>
      <select
        class="select select-bordered select-xs"
        value={props.on ? "on" : "off"}
        onChange={(e) => props.onChange(e.currentTarget.value === "on")}
        aria-label={props.ariaLabel}
        data-testid={props.testId}
      >
        <option value="on">{t("editorWorkspace.preview.option.on")}</option>
        <option value="off">{t("editorWorkspace.preview.option.off")}</option>
      </select>
    </label>
  );
}

export function PreviewToolbar(props: { editor: Editor; layouts: Layouts; active: ActiveSegment | null }): JSX.Element {
  const ed = props.editor;
  const lay = props.layouts;
  let toolbar!: HTMLDivElement;
  const [width, setWidth] = createSignal(800);
  onMount(() => {
    const observer = new ResizeObserver(() => setWidth(toolbar.clientWidth));
    observer.observe(toolbar);
    onCleanup(() => observer.disconnect());
  });

  const fold = () => {
    const w = width();
    return { addLabel: w >= 720, toggleLabels: w >= 600, names: w >= 460 };
  };
  const activeLayout = (): Layout => props.active?.span.layout ?? "Fill";
  const windowCount = () => props.active?.windows.length ?? 0;
  const canAdd = () => {
    const a = props.active;
    return !!a && lay.canAddWindow(a.span.rawStart);
  };

  return (
    <div ref={toolbar} class="flex flex-wrap items-center gap-1 px-2 py-1" data-testid="editor-preview-toolbar">
      <label class="flex items-center gap-1 whitespace-nowrap text-sm">
        <Icon name="expand" class="size-4 opacity-70" />
        <select
          class="select select-bordered select-xs"
          value={ed.doc().ratio}
          onChange={(e) => lay.setRatio(e.currentTarget.value)}
          data-testid="editor-ratio"
        >
          <For each={RATIOS}>{(r) => <option value={r}>{r === "none" ? t("editorWorkspace.preview.ratio.original") : r}</option>}</For>
        </select>
      </label>
      <label class="flex items-center gap-1 whitespace-nowrap text-sm" title={t("editorWorkspace.preview.layout.heading")}>
        <Icon name="layers" class="size-4 opacity-70" />
        <Show when={fold().names}>
          <span class="sr-only">{t("editorWorkspace.preview.layout.button", { layout: t(layoutKey(activeLayout())) })}</span>
        </Show>
        <select
          class="select select-bordered select-xs"
          value={activeLayout()}
          onChange={(e) => {
            const a = props.active;
            if (a) lay.setSegmentLayout(a.span.rawStart, e.currentTarget.value as Layout);
          }}
          aria-label={t("editorWorkspace.preview.layout.heading")}
          data-testid="editor-layout"
        >
          <For each={LAYOUTS}>{(l) => <option value={l}>{fold().names ? t("editorWorkspace.preview.layout.button", { layout: t(layoutKey(l)) }) : t(layoutKey(l))}</option>}</For>
        </select>
      </label>
      <OnOff
        icon="face"
        title={t(ed.doc().faceTracking ? "editorWorkspace.preview.faceTracking.on" : "editorWorkspace.preview.faceTracking.off")}
        label={fold().toggleLabels ? t(ed.doc().faceTracking ? "editorWorkspace.preview.faceTracking.on" : "editorWorkspace.preview.faceTracking.off") : null}
        ariaLabel={t("editorWorkspace.preview.faceTracking.on")}
        on={ed.doc().faceTracking}
        onChange={(on) => lay.setFaceTracking(on)}
        testId="editor-face-tracking"
      />
      <OnOff
        icon="scissors"
        title={t("editorWorkspace.preview.snapCuts.heading")}
        label={fold().toggleLabels ? t(ed.doc().snapCuts ? "editorWorkspace.preview.snapCuts.on" : "editorWorkspace.preview.snapCuts.off") : null}
        ariaLabel={t("editorWorkspace.preview.snapCuts.heading")}
        on={ed.doc().snapCuts}
        onChange={(on) => ed.setSnapCuts(on)}
        testId="editor-snap-cuts"
      />
      <button
        type="button"
        class="btn btn-ghost btn-xs"
        disabled={!canAdd()}
        title={canAdd() ? undefined : t(windowCount() < MAX_WINDOWS ? "editorWorkspace.preview.addWindow.cannotSplit" : "editorWorkspace.preview.addWindow.tooltip")}
        aria-label={t("editorWorkspace.preview.addWindow.label", { count: windowCount(), max: MAX_WINDOWS })}
        onClick={() => {
          const a = props.active;
          if (a) void lay.addWindow(a.span.rawStart);
        }}
        data-testid="editor-add-window"
      >
        <Show when={lay.planningFresh()} fallback={<Icon name="plus" class="size-4" />}>
          <span class="loading loading-spinner loading-xs" />
        </Show>
        <Show when={fold().addLabel}>{t("editorWorkspace.preview.addWindow.label", { count: windowCount(), max: MAX_WINDOWS })}</Show>
      </button>
    </div>
  );
}
