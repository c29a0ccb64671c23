// The export's overlay while it runs, and its outcome as a toast entry.
import { createMemo, Match, Show, Switch, type JSX } from "solid-js";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { t } from "../i18n";
import { stageText, type ClipExport, type ExportState } from "./clipExport";
import fallbackFamilies from "../styles/fallback-fonts.json";

/** What the renderer draws a family that is not installed in: the first of its fallbacks. */
const STANDARD_FONT = fallbackFamilies[0] ?? "sans-serif";

type Exporting = Extract<ExportState, { phase: "exporting" }>;

/** Holds the page while the export runs; only its Cancel answers. */
export function ExportOverlay(props: { export: ClipExport }): JSX.Element {
  const running = () => {
    const s = props.export.state();
    return s.phase === "exporting" ? s : null;
  };
  // While the overlay fades out it keeps showing where the export got to,
  // not the "Preparing" of an export that has not begun.
  const shown = createMemo<Exporting | null>((last) => running() ?? last, null);
  return (
    <Modal open={running() !== null} dismissable={false} onClose={() => {}}>
      <div class="flex flex-col gap-3" data-testid="export-overlay">
        <h3 class="text-lg font-semibold">{t("editor.export.overlay.title")}</h3>
        <p class="text-sm tabular-nums" data-testid="export-stage">{stageText(shown()?.stage ?? "preparing", shown()?.fraction ?? 0)}</p>
        <progress class="progress progress-primary w-full" value={shown()?.fraction ?? 0} max={1} />
        <div class="modal-action mt-2">
          <button type="button" class="btn" disabled={running()?.cancelling ?? true} onClick={() => props.export.cancel()}>
            {t("common.cancel")}
          </button>
        </div>
      </div>
    </Modal>
  );
}

/** The export's end for the page's toast corner: where it went, or why it failed. */
export function ExportOutcome(props: { export: ClipExport }): JSX.Element {
  const state = props.export.state;
  return (
    <Switch>
      <Match when={(() => { const s = state(); return s.phase === "done" ? s : null; })()}>
        {(done) => (
          <div role="status" class={`alert ${done().hdFallback || done().missingFonts.length > 0 ? "alert-warning" : "alert-success"}`} data-testid="export-done">
            <span class="flex flex-col gap-1">
              <span>{t(done().hdFallback ? "editor.export.doneHdFallback" : "editor.export.done", { path: done().path })}</span>
              <Show when={done().missingFonts.length > 0}>
                <span data-testid="export-fonts-missing">{t("editor.export.fontsMissing", { fonts: done().missingFonts.map((f) => `“${f}”`).join(", "), fallback: STANDARD_FONT })}</span>
              </Show>
            </span>
            <button type="button" class="btn btn-ghost btn-xs" aria-label={t("common.dismiss")} onClick={() => props.export.dismiss()}>
              <Icon name="close" class="size-4" />
            </button>
          </div>
        )}
      </Match>
      <Match when={(() => { const s = state(); return s.phase === "failed" ? s : null; })()}>
        {(failed) => (
          <ErrorPanel
            error={failed().error}
            context={t("editor.export.errorContext")}
            onRetry={failed().retry ?? undefined}
            retryLabel={t("editor.export.retry")}
            onDismiss={() => props.export.dismiss()}
          />
        )}
      </Match>
    </Switch>
  );
}
