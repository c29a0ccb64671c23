// The overlay of a running face analysis: its stage with the percent and a bar.
import { Show, type JSX } from "solid-js";
import { t } from "../../i18n";
import type { Layouts } from "./controller";

const STAGE_KEY = {
  shots: "editor.analysis.overlay.shots",
  faces: "editor.analysis.overlay.faces",
  active_speaker: "editor.analysis.overlay.activeSpeaker",
} as const;

export function AnalysisOverlay(props: { layouts: Layouts }): JSX.Element {
  return (
    <Show when={props.layouts.analysis()}>
      {(a) => {
        const percent = () => Math.max(0, Math.min(100, Math.floor(a().fraction * 100)));
        return (
          <div class="fixed inset-0 z-40 flex items-center justify-center bg-base-300/60" role="status" aria-live="polite" data-testid="editor-analysis-overlay">
            <div class="flex w-80 flex-col gap-3 rounded-box bg-base-100 p-5 shadow-xl">
              <h3 class="font-semibold">{t("editor.analysis.overlay.title")}</h3>
              <p class="text-sm opacity-80" data-testid="editor-analysis-stage">
                {t(STAGE_KEY[a().stage] ?? STAGE_KEY.shots, { percent: `${percent()}%` })}
              </p>
              <progress class="progress progress-primary w-full" value={percent()} max={100} />
            </div>
          </div>
        );
      }}
    </Show>
  );
}
