// The drop area of a page that takes a media file: a large button that opens
// the file dialog, shows whether a dragged file is welcome, and is covered by
// a spinner while the picked file is read. Where no file dialog exists, a note
// sends the user to the path-or-link field.
import { Show, type JSX } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { NO_DIALOG_KEY, type DragState } from "./intake";

interface DropIntake {
  dragState: () => DragState;
  loading: () => boolean;
  dialogMissing: () => boolean;
  openDialog: () => Promise<void>;
}

export function DropArea(props: {
  intake: DropIntake;
  /** Heading keys for each drag state. */
  headings: Record<DragState, string>;
  formats: string;
  browseLabel: string;
  loadingLabel: string;
  tourId: string;
  /** Height and padding of the area. */
  sizeClass: string;
  /** Where the user types a path when there is no file dialog. */
  linkField: () => HTMLInputElement | undefined;
  /** Drawn behind the texts. */
  backdrop?: JSX.Element;
}): JSX.Element {
  const intake = props.intake;
  const browse = async () => {
    await intake.openDialog();
    if (intake.dialogMissing()) props.linkField()?.focus();
  };
  return (
    <>
      <div
        role="button"
        tabindex="0"
        data-tour={props.tourId}
        data-testid="dropzone"
        class={`relative flex cursor-pointer flex-col items-center justify-center gap-2 overflow-hidden rounded-box border-2 border-dashed text-center ${props.sizeClass}`}
        classList={{
          "border-primary bg-primary/5": intake.dragState() === "valid",
          "border-error bg-error/5": intake.dragState() === "invalid",
          "border-base-300": intake.dragState() === "idle",
          "pointer-events-none": intake.loading(),
        }}
        onClick={() => void browse()}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            void browse();
          }
        }}
      >
        {props.backdrop}
        {/* Positioned, so that they are drawn over the backdrop. */}
        <Icon name="upload" class="relative size-8 text-primary" />
        <p class="relative text-lg font-semibold" data-testid="drop-heading">
          {t(props.headings[intake.dragState()])}
        </p>
        <p class="relative text-sm opacity-70">{props.formats}</p>
        <span class="btn btn-primary btn-sm relative mt-2">{props.browseLabel}</span>
        <Show when={intake.loading()}>
          <div class="absolute inset-0 flex items-center justify-center gap-2 bg-base-100/80">
            <span class="loading loading-spinner" />
            {props.loadingLabel}
          </div>
        </Show>
      </div>
      <Show when={intake.dialogMissing()}>
        <p role="status" class="alert alert-info alert-soft text-sm" data-testid="no-dialog">
          {t(NO_DIALOG_KEY)}
        </p>
      </Show>
    </>
  );
}
