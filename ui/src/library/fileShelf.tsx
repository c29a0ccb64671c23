// What the fonts and watermarks tabs share: adding a file of the user's through
// the file dialog, or by its typed path where there is no dialog, one at a
// time, and removing one; a failure is shown as the user's own trouble.
import { createSignal, Show, type JSX } from "solid-js";
import { ErrorPanel } from "../components/ErrorPanel";
import { chooseFile, NO_DIALOG, type FileFilter } from "../lib/dialogs";
import { normaliseError, plainError, type ErrorPayload } from "../lib/errors";
import { PathField } from "../shared/PathField";

interface ShelfOptions {
  filters: () => FileFilter[];
  save: (path: string) => Promise<unknown>;
  /** Removes one, by its name on the tab (a logo's path, a font's family). */
  remove: (name: string) => Promise<unknown>;
  /** The messages of a failed add and a failed removal. */
  uploadFailedKey: string;
  removeFailedKey: string;
}

export function createFileShelf(options: ShelfOptions) {
  const [error, setError] = createSignal<ErrorPayload | null>(null);
  const [busy, setBusy] = createSignal(false);
  const [dialogMissing, setDialogMissing] = createSignal(false);
  const failed = (caught: unknown, key: string) => setError({ ...normaliseError(caught, plainError(key)), support: false });

  const add = async (path: string) => {
    setError(null);
    setBusy(true);
    try {
      await options.save(path);
    } catch (caught) {
      failed(caught, options.uploadFailedKey);
    } finally {
      setBusy(false);
    }
  };
  const browse = async () => {
    setError(null);
    const path = await chooseFile(options.filters());
    if (path === NO_DIALOG) setDialogMissing(true);
    else if (path) await add(path);
  };
  const remove = async (name: string) => {
    setError(null);
    try {
      await options.remove(name);
    } catch (caught) {
      failed(caught, options.removeFailedKey);
    }
  };
  return { error, dismiss: () => setError(null), busy, dialogMissing, add, browse, remove, uploadFailedKey: options.uploadFailedKey };
}

type FileShelf = ReturnType<typeof createFileShelf>;

/** The typed-path field where there is no dialog, and the last add's or removal's failure. */
export function ShelfNotes(props: { shelf: FileShelf; example: string; extensions: readonly string[]; context: string }): JSX.Element {
  return (
    <>
      <Show when={props.shelf.dialogMissing()}>
        <PathField example={props.example} extensions={props.extensions} badTypeKey={props.shelf.uploadFailedKey} busy={props.shelf.busy()} onPath={props.shelf.add} />
      </Show>
      <Show when={props.shelf.error()}>{(e) => <ErrorPanel error={e()} context={props.context} onDismiss={props.shelf.dismiss} />}</Show>
    </>
  );
}
