// One transcript of the list: where it came from, how long it is, how far it
// got, its opening words and speakers, and what can be done with it.
import { For, Show, type JSX } from "solid-js";
import { A } from "@solidjs/router";
import { ActionsMenu } from "../components/ActionsMenu";
import { Icon } from "../components/Icon";
import { formatDate, language, t } from "../i18n";
import { shownTitle } from "../videos/records";
import {
  canRetry,
  formatMs,
  languageName,
  originLabel,
  rowBadge,
  rowDurationMs,
  rowPreview,
  speakerColour,
  speakerDots,
  type TranscriptListRow,
} from "./records";

export function TranscriptRow(props: {
  row: TranscriptListRow;
  live: boolean;
  interrupted: boolean;
  onRetry: () => void;
  onDelete: () => void;
}): JSX.Element {
  const row = () => props.row;
  const origin = () => originLabel(row());
  const badge = () => rowBadge(row(), props.live, props.interrupted);
  const preview = () => rowPreview(row(), props.live, props.interrupted);
  const duration = () => rowDurationMs(row());
  const summary = () => row().transcript;
  const title = () => shownTitle(row().video.title);
  const facts = () => {
    const s = summary();
    const parts: string[] = [];
    if (s && (s.speaker_count ?? 0) > 0) parts.push(t("transcripts.card.speakers", { count: s.speaker_count! }));
    if (s) parts.push(t("transcripts.common.words", { count: s.word_count }));
    const lang = s ? languageName(s.language, language()) : "";
    if (lang) parts.push(lang);
    parts.push(formatDate(row().video.created_at));
    return parts.join(" · ");
  };
  const hasMenu = () => row().origin === "clips" || canRetry(row(), props.live) || row().origin === "transcribe";

  return (
    <li class="flex gap-3 rounded-box border border-base-300 bg-base-100 p-3 sm:p-4" data-testid="transcript-row" data-video-id={row().video.id}>
      <div class="min-w-0 flex-1">
        <div class="flex flex-wrap items-center gap-x-2 gap-y-1 text-xs opacity-80">
          <span class="flex items-center gap-1 tabular-nums">
            <Icon name={origin().icon} class="size-3.5" />
            {[t(origin().key), duration() !== null ? formatMs(duration()!) : null].filter(Boolean).join(" · ")}
          </span>
          <Show when={badge()}>
            {(key) => (
              <span
                class="badge badge-sm"
                classList={{
                  "badge-primary badge-soft": key() === "transcripts.card.status.transcribing",
                  "badge-warning badge-soft": key() !== "transcripts.card.status.transcribing",
                }}
                data-testid="row-badge"
              >
                {t(key())}
              </span>
            )}
          </Show>
        </div>
        <h3 class="mt-1 truncate font-semibold" data-testid="row-title">
          <Show when={summary()} fallback={<span>{title()}</span>}>
            <A href={`/transcripts/${encodeURIComponent(row().video.id)}`} class="link link-hover">
              {title()}
            </A>
          </Show>
        </h3>
        <p class="mt-1 line-clamp-2 text-sm opacity-75" data-testid="row-preview">
          {"text" in preview() ? (preview() as { text: string }).text : t((preview() as { key: string }).key)}
        </p>
        <div class="mt-2 flex flex-wrap items-center gap-2 text-xs opacity-70">
          <Show when={speakerDots(summary()?.speaker_count).length > 0}>
            <span class="flex -space-x-1" aria-hidden="true">
              <For each={speakerDots(summary()?.speaker_count)}>
                {(id) => <span class="size-3 rounded-full ring-2 ring-base-100" style={{ background: speakerColour(id) }} />}
              </For>
            </span>
          </Show>
          <span>{facts()}</span>
        </div>
      </div>
      <Show when={hasMenu()}>
        <ActionsMenu label={t("transcripts.card.actions")} buttonClass="btn btn-sm btn-ghost btn-square">
          <ul class="menu menu-sm w-full p-0">
            <Show when={row().origin === "clips"}>
              <li>
                <A href={`/videos/${encodeURIComponent(row().video.id)}`}>{t("transcripts.card.openInVideos")}</A>
              </li>
            </Show>
            <Show when={canRetry(row(), props.live)}>
              <li>
                <button type="button" onClick={() => props.onRetry()}>
                  {t("common.retry")}
                </button>
              </li>
            </Show>
            <Show when={row().origin === "transcribe"}>
              <li classList={{ "menu-disabled": props.live }}>
                <button type="button" class="text-error" disabled={props.live} onClick={() => props.onDelete()}>
                  {t("common.delete")}
                </button>
              </li>
            </Show>
          </ul>
        </ActionsMenu>
      </Show>
    </li>
  );
}
