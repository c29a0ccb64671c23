// Where no native dialog can be shown (Brolvek opened in a web browser), the
// user names the file or folder by typing its full path instead. One prompt
// serves the whole page: a caller asks and waits for the typed path (null when
// the prompt is cancelled); the host that the shell mounts once shows it.
// A file to save is checked as the save dialog checks it: a folder takes the
// proposed name, and a file already there is replaced only once confirmed.
import { createSignal, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { Modal } from "../components/Modal";
import { t } from "../i18n";
import { chooseFile, chooseFolder, chooseSavePath, NO_DIALOG, type FileFilter } from "../lib/dialogs";
import { typedFilePath } from "../getclips/intake";

/** What the typed path names: a file to read, a file to write, or a folder to write into. */
type TypedPathKind = "open" | "save" | "folder";

interface PathRequest {
  kind: TypedPathKind;
  example: string;
  /** The file name a save proposes, given to a typed folder. */
  name?: string;
  /** The extension a save adds to a typed name without it, as a save dialog does. */
  extension?: string;
  answer: (path: string | null) => void;
}

const [request, setRequest] = createSignal<PathRequest | null>(null);

/** The path the user types for `kind`; `example` is shown as the form of path wanted. */
function askTypedPath(kind: TypedPathKind, example: string, name?: string, extension?: string): Promise<string | null> {
  request()?.answer(null);
  return new Promise((resolve) => setRequest({ kind, example, name, extension, answer: resolve }));
}

const EXAMPLE_FOLDER = "/home/you/Videos";

/** A file to open: the open dialog's choice, or a typed path (like `exampleName`) where none can be shown. */
export async function openFile(filters: FileFilter[], exampleName: string): Promise<string | null> {
  const chosen = await chooseFile(filters);
  return chosen === NO_DIALOG ? askTypedPath("open", `${EXAMPLE_FOLDER}/${exampleName}`) : chosen;
}

/** Where to save a file: the save dialog's choice, or a typed path where none can be shown. */
export async function saveFile(defaultName: string, filters: FileFilter[]): Promise<string | null> {
  const chosen = await chooseSavePath(defaultName, filters);
  if (chosen !== NO_DIALOG) return chosen;
  return askTypedPath("save", `${EXAMPLE_FOLDER}/${defaultName}`, defaultName, onlyExtension(filters));
}

/** The one extension the filters allow, if they allow just one. */
function onlyExtension(filters: FileFilter[]): string | undefined {
  const [filter] = filters;
  const only = filters.length === 1 && filter?.extensions.length === 1 ? filter.extensions[0] : undefined;
  return only && only !== "*" ? only : undefined;
}

/** `path` with ".{extension}" added when its name does not end with it (in any case). */
export function withExtension(path: string, extension: string | undefined): string {
  if (!extension || path.endsWith("/")) return path;
  return path.toLowerCase().endsWith(`.${extension.toLowerCase()}`) ? path : `${path}.${extension}`;
}

/** A folder to save into: the folder dialog's choice, or a typed path where none can be shown. */
export async function saveIntoFolder(title?: string): Promise<string | null> {
  const chosen = await chooseFolder(title);
  return chosen === NO_DIALOG ? askTypedPath("folder", EXAMPLE_FOLDER) : chosen;
}

const NOTE_KEY: Record<TypedPathKind, string> = {
  open: "ui.pathField.noDialog",
  save: "ui.typedPath.save.note",
  folder: "ui.typedPath.folder.note",
};
const TITLE_KEY: Record<TypedPathKind, string> = {
  open: "ui.typedPath.open.title",
  save: "ui.typedPath.save.title",
  folder: "ui.typedPath.folder.title",
};

type SaveTarget = "none" | "file" | "folder" | "other";

/** What is at a typed save path; "none" when that cannot be told, so the save goes on as typed. */
async function saveTarget(path: string): Promise<SaveTarget> {
  try {
    return (await invoke("save_target", { path })) as SaveTarget;
  } catch {
    return "none";
  }
}

/**
 * The file a typed save path names: a folder takes the proposed name, and a
 * name without the save's extension gets it, so what is checked is the file
 * the save will write.
 */
async function fileToSave(path: string, held: PathRequest): Promise<{ path: string; target: SaveTarget }> {
  const target = await saveTarget(path);
  const file =
    target === "folder" && held.name ? `${path.replace(/\/+$/, "")}/${held.name}` : withExtension(path, held.extension);
  return file === path ? { path, target } : { path: file, target: await saveTarget(file) };
}

/** The prompt itself, mounted once by the shell. */
export function TypedPathHost(): JSX.Element {
  const [text, setText] = createSignal("");
  const [invalid, setInvalid] = createSignal(false);
  // The existing file a save would replace, once shown to the user; a second Save replaces it.
  const [replacing, setReplacing] = createSignal<string | null>(null);
  const [notAFile, setNotAFile] = createSignal(false);
  const finish = (path: string | null) => {
    const held = request();
    if (!held) return;
    setRequest(null);
    setText("");
    setInvalid(false);
    setReplacing(null);
    setNotAFile(false);
    held.answer(path);
  };
  const submit = async (e: SubmitEvent) => {
    e.preventDefault();
    const path = typedFilePath(text());
    if (!path) return setInvalid(true);
    const held = request();
    if (held?.kind !== "save" || replacing() === path) return finish(path);
    const chosen = await fileToSave(path, held);
    if (request() !== held) return;
    if (chosen.target === "none") return finish(chosen.path);
    setText(chosen.path);
    if (chosen.target === "file") return setReplacing(chosen.path);
    setNotAFile(true);
  };
  return (
    <Modal open={request() !== null} onClose={() => finish(null)}>
      <Show when={request()}>
        {(held) => (
          <form class="flex flex-col gap-3" onSubmit={submit} data-testid="typed-path">
            <h3 class="text-lg font-semibold">{t(TITLE_KEY[held().kind])}</h3>
            <p role="status" class="alert alert-info alert-soft text-sm">
              {t(NOTE_KEY[held().kind], { example: held().example })}
            </p>
            <input
              class="input w-full font-mono text-sm"
              classList={{ "input-error": invalid() }}
              type="text"
              spellcheck={false}
              autocomplete="off"
              autofocus
              placeholder={held().example}
              aria-label={t("ui.pathField.label")}
              aria-invalid={invalid() ? "true" : undefined}
              value={text()}
              onInput={(e) => {
                setText(e.currentTarget.value);
                setInvalid(false);
                setReplacing(null);
                setNotAFile(false);
              }}
              data-testid="typed-path-field"
            />
            <Show when={invalid()}>
              <p role="alert" class="text-sm text-error">
                {t("ui.pathField.notAbsolute", { example: held().example })}
              </p>
            </Show>
            <Show when={replacing()}>
              {(path) => (
                <p role="alert" class="alert alert-warning alert-soft text-sm" data-testid="typed-path-replace">
                  {t("ui.typedPath.save.exists", { name: path().split("/").pop() ?? path() })}
                </p>
              )}
            </Show>
            <Show when={notAFile()}>
              <p role="alert" class="text-sm text-error">
                {t("ui.typedPath.save.notAFile", { example: held().example })}
              </p>
            </Show>
            <div class="modal-action mt-0">
              <button type="button" class="btn" onClick={() => finish(null)}>
                {t("common.cancel")}
              </button>
              <button type="submit" class="btn btn-primary" disabled={!text().trim()} data-testid="typed-path-confirm">
                {t(held().kind === "open" ? "ui.pathField.add" : replacing() ? "ui.typedPath.save.replace" : "common.save")}
              </button>
            </div>
          </form>
        )}
      </Show>
    </Modal>
  );
}
