// The logo menu: upload a logo, then the logos in a grid; a card swaps the
// selected watermark's logo or adds one over the active segment. The list is
// the page's one logo list, asked for when the menu first opens and again
// after a failure; saving or deleting a logo anywhere refreshes it.
import { createSignal, For, onMount, Show, type JSX } from "solid-js";
import { fileSrc } from "../../bridge";
import { ErrorPanel } from "../../components/ErrorPanel";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";
import { openFile } from "../../shared/TypedPath";
import { plainError, type ErrorPayload } from "../../lib/errors";
import { logoFilters, logos, logosFailure, refreshLogos, saveLogo } from "../../library/logos";
import { selectedIndex, watermarkCard } from "../overlays/actions";
import { dropOnRange } from "../drop";
import { Card, CardGrid, ToolMenu } from "../overlays/Menu";
import type { EditorTool, EditorToolProps } from "../toolkit";

const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;

function WatermarksPanel(props: EditorToolProps): JSX.Element {
  const loadFailed = () => logosFailure() !== null;
  const [uploadError, setUploadError] = createSignal<ErrorPayload | null>(null);
  const [busy, setBusy] = createSignal(false);
  onMount(() => {
    if (logos() === null) void refreshLogos();
  });
  const upload = async () => {
    setUploadError(null);
    setBusy(true);
    try {
      const path = await openFile(logoFilters(), "logo.png");
      if (!path) return;
      await saveLogo(path);
    } catch {
      setUploadError(plainError("editor.tools.watermark.uploadFailed"));
    } finally {
      setBusy(false);
    }
  };
  const swapping = () => selectedIndex(props.editor, "watermark") !== null;
  return (
    <ToolMenu title={t("editor.tools.watermark.title")} hint={t(swapping() ? "editor.tools.watermark.hint.swap" : "editor.tools.hint.addToSegment")} testId="watermark-menu">
      <button type="button" class="btn btn-sm btn-primary self-start" disabled={busy()} onClick={() => void upload()} data-testid="watermark-upload">
        <Icon name="upload" class="size-4" />
        {t("editor.tools.upload")}
      </button>
      <Show when={uploadError()}>
        {(e) => <ErrorPanel error={e()} context={t("editor.tools.watermark.uploadErrorContext")} onDismiss={() => setUploadError(null)} hideSupport />}
      </Show>
      <Show when={loadFailed()}>
        <ErrorPanel error={plainError("editor.tools.watermark.loadFailed")} context={t("editor.tools.watermark.loadErrorContext")} onRetry={() => void refreshLogos()} hideSupport />
      </Show>
      <Show when={logos()?.length === 0 && !loadFailed()}>
        <p class="text-sm opacity-70">{t("editor.tools.watermark.empty")}</p>
      </Show>
      <CardGrid>
        <For each={logos() ?? []}>
          {(path) => (
            <Card
              label={t(swapping() ? "editor.tools.watermark.swap" : "editor.tools.watermark.add", { name: fileName(path) })}
              testId="watermark-card"
              onClick={() => watermarkCard(props.editor, path)}
              onDrop={dropOnRange(props.editor, (range) => watermarkCard(props.editor, path, range))}
            >
              <img src={fileSrc(path)} alt="" class="max-h-16 max-w-full object-contain" draggable={false} />
            </Card>
          )}
        </For>
      </CardGrid>
    </ToolMenu>
  );
}

export const tool: EditorTool = { id: "watermark", order: 40, icon: "image", dot: (editor) => editor.doc().watermarks.length > 0, label: () => t("editor.tools.watermark.title"), Panel: WatermarksPanel };
