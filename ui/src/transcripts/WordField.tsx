// A word opened for correction in place: a field as wide as its text, Enter
// or leaving it commits, Escape cancels, Tab commits and moves on.
import { createSignal, Show, type JSX } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";

/** A word opened for correction: Enter or leaving commits, Escape cancels, Tab moves on. */
export function WordField(props: {
  text: string;
  edited: boolean;
  /** `byKey`: ended with Enter or Tab, so the keyboard's place stays on the word. */
  onCommit: (text: string, move: number, byKey: boolean) => void;
  onCancel: () => void;
  onRestore: () => void;
}): JSX.Element {
  const [value, setValue] = createSignal(props.text);
  let done = false;
  const finish = (action: () => void) => {
    if (done) return;
    done = true;
    action();
  };
  return (
    <span class="inline-flex items-center gap-1 align-baseline">
      <input
        ref={(el) =>
          queueMicrotask(() => {
            el.focus();
            el.select();
          })
        }
        class="input input-xs h-7 px-1 font-[inherit] text-base"
        style={{ width: `${Math.max(3, value().length + 1) + 1}ch` }}
        value={value()}
        aria-label={t("transcripts.document.correct")}
        data-testid="word-field"
        onInput={(e) => setValue(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            finish(() => props.onCommit(value(), 0, true));
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            finish(props.onCancel);
          } else if (e.key === "Tab") {
            e.preventDefault();
            finish(() => props.onCommit(value(), e.shiftKey ? -1 : 1, true));
          }
        }}
        onBlur={() => finish(() => props.onCommit(value(), 0, false))}
      />
      <Show when={props.edited}>
        <button
          type="button"
          class="btn btn-ghost btn-xs btn-square"
          title={t("transcripts.document.restore")}
          aria-label={t("transcripts.document.restore")}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => finish(props.onRestore)}
        >
          <Icon name="undo" class="size-3.5" />
        </button>
      </Show>
    </span>
  );
}
