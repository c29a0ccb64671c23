// Exporting a transcript: a format and its options, a preview the backend
// renders with the corrections applied, and Copy or Save as. Pending
// corrections are saved first, so the export always has them.
import { createEffect, createSignal, For, on, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Modal } from "../components/Modal";
import { t } from "../i18n";
import { chooseSavePath, NO_DIALOG } from "../lib/dialogs";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";
import { cleanFileName } from "../videos/records";

export const FORMATS = ["txt", "srt", "vtt", "json"] as const;
export type ExportFormat = (typeof FORMATS)[number];
export const PREVIEW_CHARS = 6000;

export function formatName(format: ExportFormat): string {
  return format === "txt" ? t("transcripts.export.format.txt.name") : format.toUpperCase();
}

/** The path the save dialog chose, with the format's extension when it lacks it. */
export function withExtension(path: string, format: ExportFormat): string {
  return path.toLowerCase().endsWith(`.${format}`) ? path : `${path}.${format}`;
}

/** Hands the text to the browser as a file download named `name`. */
function downloadText(text: string, name: string, format: ExportFormat): void {
  const type = format === "json" ? "application/json" : format === "vtt" ? "text/vtt" : "text/plain";
  const url = URL.createObjectURL(new Blob([text], { type: `${type};charset=utf-8` }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.style.display = "none";
  document.body.append(link);
  link.click();
  link.remove();
  // The download has taken the data by the next turn; the address can go.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

/** Writes text to the clipboard; a hidden field and the copy command when the clipboard refuses. */
async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    /* refused: the older way below */
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.readOnly = true;
  field.style.position = "fixed";
  field.style.opacity = "0";
  document.body.append(field);
  field.select();
  const copied = document.execCommand("copy");
  field.remove();
  if (!copied) throw new Error("copy refused");
}

function doneText(done: { copied: true } | { saved: string } | { downloaded: string }): string {
  if ("saved" in done) return t("transcripts.export.saved", { path: done.saved });
  if ("downloaded" in done) return t("transcripts.export.downloaded", { name: done.downloaded });
  return t("transcripts.export.copied");
}

export function ExportDialog(props: {
  open: boolean;
  onClose: () => void;
  videoId: string;
  title: string;
  origin: "clips" | "transcribe";
  offsetMs: number;
  /** Saves pending corrections; false when they could not be saved. */
  flush: () => Promise<boolean>;
}): JSX.Element {
  const [format, setFormat] = createSignal<ExportFormat>("txt");
  const [speakers, setSpeakers] = createSignal(true);
  const [timestamps, setTimestamps] = createSignal(true);
  const [align, setAlign] = createSignal(true);
  const [preview, setPreview] = createSignal<string | null>(null);
  const [previewError, setPreviewError] = createSignal<ErrorPayload | null>(null);
  const [busy, setBusy] = createSignal<"copy" | "save" | null>(null);
  const [done, setDone] = createSignal<{ copied: true } | { saved: string } | { downloaded: string } | null>(null);
  const [actionError, setActionError] = createSignal<ErrorPayload | null>(null);

  const options = () => ({
    speakers: speakers(),
    timestamps: timestamps(),
    align_to_source: props.origin === "clips" && align(),
  });
  const unsaved = () => supportableError("transcripts.reader.save.failed");

  let generation = 0;
  const refreshPreview = async () => {
    const mine = ++generation;
    setPreviewError(null);
    setDone(null);
    const saved = await props.flush();
    if (mine !== generation) return;
    if (!saved) {
      setPreview(null);
      setPreviewError(unsaved());
      return;
    }
    try {
      const text = await invoke("render_transcript", { videoId: props.videoId, format: format(), options: options(), maxChars: PREVIEW_CHARS });
      if (mine === generation) setPreview(text);
    } catch (caught) {
      if (mine !== generation) return;
      setPreview(null);
      setPreviewError(normaliseError(caught, supportableError("transcripts.export.previewFailed")));
    }
  };
  createEffect(
    on([() => props.open, format, speakers, timestamps, align], ([open]) => {
      if (open) void refreshPreview();
    }),
  );

  const run = async (kind: "copy" | "save", fallback: string, work: () => Promise<void>) => {
    if (busy()) return;
    setBusy(kind);
    setActionError(null);
    setDone(null);
    try {
      if (!(await props.flush())) {
        setActionError(unsaved());
        return;
      }
      await work();
    } catch (caught) {
      setActionError(normaliseError(caught, supportableError(fallback)));
    } finally {
      setBusy(null);
    }
  };

  const copy = () =>
    run("copy", "transcripts.export.copyFailed", async () => {
      const text = await invoke("render_transcript", { videoId: props.videoId, format: format(), options: options(), maxChars: null });
      try {
        await copyText(text);
      } catch {
        throw supportableError("transcripts.export.copyFailed");
      }
      setDone({ copied: true });
    });

  const save = () =>
    run("save", "transcripts.export.saveFailed", async () => {
      const name = `${cleanFileName(props.title)}.${format()}`;
      const chosen = await chooseSavePath(name, [{ name: formatName(format()), extensions: [format()] }]);
      if (chosen === NO_DIALOG) {
        // In a web browser the file goes to the browser's downloads instead.
        const text = await invoke("render_transcript", { videoId: props.videoId, format: format(), options: options(), maxChars: null });
        downloadText(text, name, format());
        setDone({ downloaded: name });
        return;
      }
      if (!chosen) return;
      const dest = withExtension(chosen, format());
      const written = await invoke("save_transcript", { videoId: props.videoId, format: format(), options: options(), destPath: dest });
      setDone({ saved: written });
    });

  const Toggle = (p: { label: string; checked: boolean; onChange: (v: boolean) => void; testid: string }) => (
    <label class="flex cursor-pointer items-center gap-2 text-sm">
      <input type="checkbox" class="toggle toggle-sm toggle-primary" checked={p.checked} data-testid={p.testid} onChange={(e) => p.onChange(e.currentTarget.checked)} />
      {p.label}
    </label>
  );

  return (
    <Modal open={props.open} onClose={props.onClose} dismissable={!busy()} boxClass="max-w-3xl w-[calc(100vw-2rem)]">
      <div class="flex flex-col gap-4" data-testid="export-dialog">
        <div>
          <h3 class="text-lg font-semibold">{t("transcripts.export.title")}</h3>
          <p class="text-sm opacity-75">{t("transcripts.export.subtitle")}</p>
        </div>
        <div role="tablist" class="tabs tabs-box w-fit">
          <For each={FORMATS}>
            {(f) => (
              <button type="button" role="tab" class="tab" classList={{ "tab-active": format() === f }} aria-selected={format() === f} data-testid={`format-${f}`} onClick={() => setFormat(f)}>
                {formatName(f)}
              </button>
            )}
          </For>
        </div>
        <p class="text-sm opacity-75">{t(`transcripts.export.format.${format()}.description`)}</p>
        <div class="flex flex-wrap gap-x-6 gap-y-2">
          <Toggle label={t("transcripts.export.speakers")} checked={speakers()} onChange={setSpeakers} testid="export-speakers" />
          <Show when={format() === "txt"}>
            <Toggle label={t("transcripts.export.timestamps")} checked={timestamps()} onChange={setTimestamps} testid="export-timestamps" />
          </Show>
          <Show when={props.origin === "clips" && props.offsetMs > 0}>
            <Toggle label={t("transcripts.export.alignToSource")} checked={align()} onChange={setAlign} testid="export-align" />
          </Show>
        </div>
        <Show when={previewError()}>{(e) => <ErrorPanel error={e()} context={t("transcripts.export.errorContext")} />}</Show>
        <pre
          class="max-h-[40vh] min-h-32 overflow-auto whitespace-pre-wrap break-words rounded-box bg-base-200 p-3 font-mono text-xs"
          data-testid="export-preview"
        >
          {preview() ?? ""}
        </pre>
        <Show when={actionError()}>{(e) => <ErrorPanel error={e()} context={t("transcripts.export.errorContext")} onDismiss={() => setActionError(null)} />}</Show>
        <Show when={done()}>
          {(d) => (
            <p role="status" class="text-sm text-success break-all" data-testid="export-done">
              {doneText(d())}
            </p>
          )}
        </Show>
        <div class="modal-action mt-0 flex-wrap">
          <button type="button" class="btn" disabled={!!busy()} onClick={props.onClose}>
            {t("common.close")}
          </button>
          <button type="button" class="btn" disabled={!!busy()} onClick={() => void copy()} data-testid="export-copy">
            <Show when={busy() === "copy"}>
              <span class="loading loading-spinner loading-sm" />
            </Show>
            {t("transcripts.export.copy")}
          </button>
          <button type="button" class="btn btn-primary" disabled={!!busy()} onClick={() => void save()} data-testid="export-save">
            <Show when={busy() === "save"}>
              <span class="loading loading-spinner loading-sm" />
            </Show>
            {t("transcripts.export.saveAs")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
