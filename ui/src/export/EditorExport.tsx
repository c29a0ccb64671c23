// The editor header's Export button with its quality menu: the plan built
// from the current document is rendered into a file the user picks, through
// the same export flow (overlay, progress, outcome) as the gallery's.
import { createSignal, type JSX } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { fullHdOffered, type ClipExport, type ExportQuality } from "./clipExport";
import type { RenderPlan } from "./plan";

export interface EditorExportProps {
  exporter: ClipExport;
  clipId: string;
  title: string | null | undefined;
  /** Where the quality menu starts: the run's quality. */
  quality: ExportQuality;
  videoHeight: number | null | undefined;
  hasPreview: boolean;
  /** The original stands in meanwhile: the preview export reads is still being made. */
  previewComing?: boolean;
  /** A face analysis runs: no export meanwhile. */
  analysing: boolean;
  plan: () => RenderPlan;
  pause: () => void;
}

export function EditorExport(props: EditorExportProps): JSX.Element {
  const [quality, setQuality] = createSignal<ExportQuality>(props.quality);
  const offered = () => fullHdOffered(props.videoHeight);
  const disabled = () => !props.hasPreview || props.analysing || props.exporter.busy();
  const start = () =>
    void props.exporter.start({
      clipId: props.clipId,
      title: props.title,
      quality: offered() ? quality() : "hd",
      plan: async () => props.plan(),
      before: props.pause,
    });
  const choice = (value: ExportQuality, label: string, available: boolean) => (
    <button
      type="button"
      class="join-item btn btn-xs flex-1"
      classList={{ "btn-primary": quality() === value }}
      aria-pressed={quality() === value}
      disabled={!available}
      title={available ? undefined : t("presets.qualityUnavailable")}
      data-testid={`editor-export-quality-${value}`}
      onClick={() => setQuality(value)}
    >
      {t(label)}
    </button>
  );
  return (
    <div class="join">
      <button
        type="button"
        class="btn btn-primary btn-sm join-item"
        disabled={disabled()}
        title={props.hasPreview ? undefined : t(props.previewComing ? "editor.toolbar.export.tooltip.previewComing" : "editor.toolbar.export.tooltip.missingPreview")}
        data-testid="editor-export"
        onClick={start}
      >
        <Icon name="download" class="size-4" />
        {t("editor.toolbar.export.label")}
      </button>
      <div class="dropdown dropdown-end join-item">
        <button type="button" class="btn btn-primary btn-sm join-item px-2" disabled={disabled()} aria-label={t("editor.toolbar.export.quality")}
          data-testid="editor-export-menu">
          <Icon name="chevronDown" class="size-4" />
        </button>
        <div class="dropdown-content z-20 mt-1 w-48 rounded-box bg-base-100 p-2 shadow" role="group" aria-label={t("editor.toolbar.export.quality")}>
          <span class="text-xs opacity-70">{t("editor.toolbar.export.quality")}</span>
          <div class="join mt-1 w-full">
            {choice("hd", "presets.quality.hd", true)}
            {choice("full_hd", "presets.quality.full_hd", offered())}
          </div>
        </div>
      </div>
    </div>
  );
}
