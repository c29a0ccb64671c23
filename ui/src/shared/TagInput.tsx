// Tags as removable badges with a field for the next one: Enter, a comma or
// leaving the field adds it; Backspace in the empty field takes the last back.
import { createSignal, For, type JSX } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { addTag } from "../library/media";
import { NAME_MAX_CHARS } from "../lib/config";

export function TagInput(props: {
  tags: string[];
  onChange: (tags: string[]) => void;
  placeholder?: string;
  label?: string;
  disabled?: boolean;
}): JSX.Element {
  const [text, setText] = createSignal("");
  const commit = () => {
    const next = addTag(props.tags, text());
    if (next.length !== props.tags.length) props.onChange(next);
    setText("");
  };
  return (
    <div class="input input-bordered flex h-auto min-h-10 w-full flex-wrap items-center gap-1 py-1" data-testid="tag-input">
      <For each={props.tags}>
        {(tag) => (
          <span class="badge badge-primary badge-soft gap-1">
            {tag}
            <button
              type="button"
              class="cursor-pointer opacity-70 hover:opacity-100"
              aria-label={t("ui.tagInput.remove", { tag })}
              title={t("ui.tagInput.remove", { tag })}
              disabled={props.disabled}
              onClick={() => props.onChange(props.tags.filter((held) => held !== tag))}
            >
              <Icon name="close" class="size-3" />
            </button>
          </span>
        )}
      </For>
      <input
        class="min-w-32 flex-1 bg-transparent outline-none"
        type="text"
        value={text()}
        maxLength={NAME_MAX_CHARS}
        disabled={props.disabled}
        placeholder={props.placeholder ?? t("ui.tagInput.placeholder")}
        aria-label={props.label ?? props.placeholder ?? t("ui.tagInput.placeholder")}
        onInput={(e) => {
          const value = e.currentTarget.value;
          // A comma typed or pasted ends the tag before it.
          if (value.includes(",")) {
            const parts = value.split(",");
            let tags = props.tags;
            for (const part of parts.slice(0, -1)) tags = addTag(tags, part);
            if (tags.length !== props.tags.length) props.onChange(tags);
            setText(parts.at(-1) ?? "");
            e.currentTarget.value = parts.at(-1) ?? "";
          } else setText(value);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            commit();
          } else if (e.key === "Backspace" && text() === "" && props.tags.length > 0) {
            e.preventDefault();
            props.onChange(props.tags.slice(0, -1));
          }
        }}
        onBlur={commit}
      />
    </div>
  );
}
