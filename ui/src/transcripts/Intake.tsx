// The Transcripts page's intake: the drop zone with its link field, and the
// card of the picked recording with its Transcribe button.
import { createSignal, Show, type JSX } from "solid-js";
import { Icon } from "../components/Icon";
import { formatBytes, t } from "../i18n";
import { formatClock } from "../getclips/config";
import { DropArea } from "../getclips/DropArea";
import type { createMediaIntake } from "../getclips/intake";
import type { PickedSource } from "./records";

type Intake = ReturnType<typeof createMediaIntake<PickedSource>>;

const DROP_HEADINGS = {
  idle: "transcripts.intake.drop.idle",
  valid: "transcripts.intake.drop.valid",
  invalid: "transcripts.intake.drop.invalid",
} as const;

export function DropZone(props: { intake: Intake }): JSX.Element {
  const intake = props.intake;
  let linkField: HTMLInputElement | undefined;
  return (
    <div class="flex flex-col gap-4">
      <DropArea
        intake={intake}
        headings={DROP_HEADINGS}
        formats={t("transcripts.intake.drop.formats")}
        browseLabel={t("transcripts.intake.browse")}
        loadingLabel={t("transcripts.intake.loading")}
        tourId="transcripts-dropzone"
        sizeClass="min-h-36 p-4 sm:min-h-44 sm:p-6"
        linkField={() => linkField}
      />
      <div class="flex flex-col gap-2" data-tour="transcripts-link">
        <div>
          <p class="text-sm font-semibold">{t("transcripts.intake.link.title")}</p>
          <p class="text-xs opacity-70">{t("transcripts.intake.link.body")}</p>
        </div>
        <div class="join w-full">
          <input
            ref={linkField}
            class="input join-item min-w-0 flex-1"
            type="text"
            inputmode="url"
            spellcheck={false}
            value={intake.link()}
            disabled={intake.loading()}
            placeholder={intake.dialogMissing() ? "/home/…/talk.mp3  ·  https://…" : "https://www.youtube.com/watch?v=…"}
            aria-label={t("transcripts.intake.link.title")}
            data-testid="link-field"
            onInput={(e) => intake.setLink(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void intake.pickLink();
            }}
          />
          <button
            type="button"
            class="btn btn-primary join-item"
            disabled={intake.loading() || !intake.link().trim()}
            onClick={() => void intake.pickLink()}
          >
            <Show when={!intake.loading()} fallback={<span class="loading loading-spinner loading-sm" />}>
              {t("transcripts.intake.link.add")}
            </Show>
          </button>
        </div>
      </div>
    </div>
  );
}

/** The picked file's or link's card: its name, a detail line, and Transcribe. */
export function PickedCard(props: {
  source: PickedSource;
  blocked: boolean;
  starting: boolean;
  onTranscribe: () => void;
  onForget: () => void;
}): JSX.Element {
  const [thumbFailed, setThumbFailed] = createSignal(false);
  const s = () => props.source;
  const name = () => (s().type === "file" ? (s() as { file_name: string }).file_name : (s() as { title: string }).title);
  const detail = () => {
    const source = s();
    if (source.type === "file") {
      return [t(source.has_video ? "transcripts.picked.video" : "transcripts.picked.audio"), formatClock(source.duration_secs), formatBytes(source.file_size_bytes)].join(" · ");
    }
    return [source.extractor.trim() || t("transcripts.picked.link"), source.duration_secs > 0 ? formatClock(source.duration_secs) : null]
      .filter((part): part is string => part !== null)
      .join(" · ");
  };
  const thumbnail = () => (s().type === "url" && !thumbFailed() ? (s() as { thumbnail_url: string | null }).thumbnail_url : null);
  const icon = () => (s().type === "url" ? "plug" : s().type === "file" && (s() as { has_video: boolean }).has_video ? "film" : "audio");

  return (
    <section class="flex flex-col gap-3 rounded-box bg-base-200 p-4" data-testid="picked-card">
      <div class="flex items-center gap-3">
        <Show
          when={thumbnail()}
          fallback={
            <div class="flex size-16 shrink-0 items-center justify-center rounded-box bg-base-300 text-primary">
              <Icon name={icon()} class="size-7" />
            </div>
          }
        >
          {(url) => <img class="h-16 w-28 shrink-0 rounded-box object-cover" src={url()} alt="" onError={() => setThumbFailed(true)} />}
        </Show>
        <div class="min-w-0 flex-1">
          <p class="break-words font-semibold" data-testid="picked-name">{name()}</p>
          <p class="text-sm opacity-75" data-testid="picked-detail">{detail()}</p>
        </div>
      </div>
      <Show when={props.blocked}>
        <p class="text-sm text-warning">{t("transcripts.picked.blocked")}</p>
      </Show>
      <div class="flex flex-wrap gap-2">
        <button type="button" class="btn btn-primary" disabled={props.blocked || props.starting} onClick={() => props.onTranscribe()} data-testid="transcribe">
          <Show when={props.starting}>
            <span class="loading loading-spinner loading-sm" />
          </Show>
          {t("transcripts.picked.transcribe")}
        </button>
        <button type="button" class="btn btn-ghost" disabled={props.starting} onClick={() => props.onForget()}>
          {t("transcripts.picked.chooseAnother")}
        </button>
      </div>
    </section>
  );
}
