// Where no native file dialog can be shown (Brolvek opened in a web browser),
// a file is named by its full path instead: the note says why, the field
// takes the path, and the caller adds the file as if the dialog had chosen it.
import { createSignal, Show, type JSX } from "solid-js";
import { ErrorPanel } from "../components/ErrorPanel";
import { t } from "../i18n";
import { accepted, typedFilePath } from "../getclips/intake";
import { plainError, type ErrorPayload } from "../lib/errors";

/** The typed text as a file path the caller may take, or why it may not. */
export function readTypedPath(text: string, extensions: readonly string[], example: string, badTypeKey: string): string | ErrorPayload {
  const path = typedFilePath(text);
  if (!path) return plainError("ui.pathField.notAbsolute", { example });
  if (!accepted(path, extensions)) return plainError(badTypeKey);
  return path;
}

export function PathField(props: {
  /** A path of the kind asked for, shown in the note and the field. */
  example: string;
  extensions: readonly string[];
  /** Said when the typed file's extension is not one of `extensions`. */
  badTypeKey: string;
  busy?: boolean;
  onPath: (path: string) => void | Promise<void>;
}): JSX.Element {
  const [text, setText] = createSignal("");
  const [error, setError] = createSignal<ErrorPayload | null>(null);
  const submit = async () => {
    if (!text().trim() || props.busy) return;
    const read = readTypedPath(text(), props.extensions, props.example, props.badTypeKey);
    if (typeof read !== "string") {
      setError(read);
      return;
    }
    setError(null);
    await props.onPath(read);
    setText("");
  };
  return (
    <div class="flex flex-col gap-2" data-testid="path-field">
      <p role="status" class="alert alert-info alert-soft text-sm">
        {t("ui.pathField.noDialog", { example: props.example })}
      </p>
      <form
        class="join w-full"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <input
          class="input join-item min-w-0 flex-1 font-mono text-sm"
          type="text"
          spellcheck={false}
          autocomplete="off"
          placeholder={props.example}
          aria-label={t("ui.pathField.label")}
          value={text()}
          disabled={props.busy}
          onInput={(e) => setText(e.currentTarget.value)}
        />
        <button type="submit" class="btn btn-primary join-item" disabled={props.busy || !text().trim()}>
          {t("ui.pathField.add")}
        </button>
      </form>
      <Show when={error()}>{(e) => <ErrorPanel error={e()} hideSupport onDismiss={() => setError(null)} />}</Show>
    </div>
  );
}
