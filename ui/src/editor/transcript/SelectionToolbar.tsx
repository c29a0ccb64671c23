// The toolbar of the panel's selected words: it stands above the first
// selected word, or below the last one when there is no room above, and
// offers to cut them (refused with a reason when the clip cannot lose them).
import { createEffect, createSignal, Show, type JSX } from "solid-js";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";

/** The toolbar keeps this far inside the panel. */
const TOOLBAR_MARGIN_PX = 8;

/**
 * Where an element lies in the scrolled content. Groups contain their
 * layout, so a word's offsets count from its group, not from the list.
 */
export function placeIn(scroller: HTMLElement, el: HTMLElement): { top: number; left: number; height: number } {
  const box = el.getBoundingClientRect();
  const list = scroller.getBoundingClientRect();
  return { top: box.top - list.top + scroller.scrollTop, left: box.left - list.left + scroller.scrollLeft, height: box.height };
}

export function SelectionToolbar(props: {
  scroller: () => HTMLElement;
  selected: { from: number; to: number } | null;
  wordEl: (k: number) => HTMLElement | null;
  removable: boolean;
  onRemove: () => void;
}): JSX.Element {
  let toolbar: HTMLDivElement | undefined;
  const [at, setAt] = createSignal<{ top: number; left: number } | null>(null);
  createEffect(() => {
    const s = props.selected;
    if (!s) {
      setAt(null);
      return;
    }
    queueMicrotask(() => {
      const scroller = props.scroller();
      const first = props.wordEl(s.from);
      const last = props.wordEl(s.to);
      if (!first || !last || !toolbar) return;
      const height = toolbar.offsetHeight;
      const width = toolbar.offsetWidth;
      const a = placeIn(scroller, first);
      const b = placeIn(scroller, last);
      const above = a.top - height - 4;
      const top = above >= scroller.scrollTop + TOOLBAR_MARGIN_PX ? above : b.top + b.height + 4;
      const maxLeft = scroller.clientWidth - width - TOOLBAR_MARGIN_PX;
      setAt({ top, left: Math.max(TOOLBAR_MARGIN_PX, Math.min(a.left, maxLeft)) });
    });
  });

  return (
    <Show when={props.selected}>
      <div
        ref={toolbar}
        data-transcript-toolbar
        class="absolute z-10 flex gap-1 rounded-box border border-base-300 bg-base-100 p-1 shadow-lg"
        style={{ top: `${at()?.top ?? 0}px`, left: `${at()?.left ?? 0}px`, visibility: at() ? "visible" : "hidden" }}
        data-testid="transcript-selection"
      >
        <span title={props.removable ? undefined : t("editorWorkspace.transcript.selection.removeBlocked")}>
          <button type="button" class="btn btn-error btn-xs" disabled={!props.removable} onClick={() => props.onRemove()} data-testid="transcript-remove">
            <Icon name="scissors" class="size-3" />
            {t("editorWorkspace.transcript.selection.remove")}
          </button>
        </span>
        <span title={t("editorWorkspace.transcript.selection.emphasize.tooltip")}>
          <button type="button" class="btn btn-ghost btn-xs" disabled>
            {t("editorWorkspace.transcript.selection.emphasize.label")}
          </button>
        </span>
        <span title={t("editorWorkspace.transcript.selection.broll.tooltip")}>
          <button type="button" class="btn btn-ghost btn-xs" disabled>
            {t("editorWorkspace.transcript.selection.broll.label")}
          </button>
        </span>
      </div>
    </Show>
  );
}
