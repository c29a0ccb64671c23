// Up to three screenshots chosen with the native file dialog, shown as chips.
// Where no dialog can be shown (a web browser) the picker says why instead:
// the backend only reads files that the user chose in a dialog or dropped.
import { createSignal, For, Show, type JSX } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { pickFiles } from "../lib/dialogs";
import { addScreenshots, fileName, IMAGE_EXTENSIONS, MAX_SCREENSHOTS, SCREENSHOT_MAX_MB } from "./records";

export function ScreenshotPicker(props: { paths: string[]; disabled?: boolean; onChange: (paths: string[]) => void }): JSX.Element {
  const full = () => props.paths.length >= MAX_SCREENSHOTS;
  const [dialogMissing, setDialogMissing] = createSignal(false);
  const pick = async () => {
    let picked: string[];
    try {
      picked = await pickFiles([{ name: t("help.attachments.filter"), extensions: IMAGE_EXTENSIONS }]);
    } catch {
      setDialogMissing(true);
      return;
    }
    if (picked.length > 0) props.onChange(addScreenshots(props.paths, picked));
  };
  return (
    <div class="flex flex-col gap-2" data-testid="screenshot-picker">
      <Show when={props.paths.length > 0}>
        <ul class="flex flex-wrap gap-2">
          <For each={props.paths}>
            {(path) => (
              <li class="badge badge-lg gap-1 border-base-300 bg-base-200 pr-1 max-w-full">
                <Icon name="image" class="size-4 shrink-0 opacity-70" />
                <span class="truncate max-w-48" title={path}>
                  {fileName(path)}
                </span>
                <button
                  type="button"
                  class="btn btn-ghost btn-xs btn-circle"
                  aria-label={t("help.attachments.remove", { name: fileName(path) })}
                  title={t("help.attachments.remove", { name: fileName(path) })}
                  disabled={props.disabled}
                  onClick={() => props.onChange(props.paths.filter((p) => p !== path))}
                >
                  <Icon name="close" class="size-3" />
                </button>
              </li>
            )}
          </For>
        </ul>
      </Show>
      <div class="flex flex-wrap items-center gap-2">
        <button type="button" class="btn btn-sm" disabled={props.disabled || full()} onClick={() => void pick()}>
          <Icon name="image" class="size-4" />
          {props.paths.length > 0 ? t("help.attachments.addAnother") : t("help.attachments.add")}
        </button>
        <Show when={full()} fallback={<span class="text-xs opacity-70">{t("help.attachments.hint", { max: SCREENSHOT_MAX_MB })}</span>}>
          <span class="text-xs opacity-70">{t("help.attachments.limit", { count: MAX_SCREENSHOTS })}</span>
        </Show>
      </div>
      <Show when={dialogMissing()}>
        <p role="status" class="alert alert-info alert-soft text-sm" data-testid="screenshots-no-dialog">
          {t("help.attachments.noDialog")}
        </p>
      </Show>
    </div>
  );
}
