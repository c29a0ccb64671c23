// The reader's speakers: a name for each, their share of the talk, merging
// one into another, and undoing every change at once.
import { For, Show, type Accessor, type JSX } from "solid-js";
import { ActionsMenu } from "../components/ActionsMenu";
import { formatPercent, t } from "../i18n";
import { mergeSpeakers, renameSpeaker, undoSpeakerChanges, type Diarised, type RosterEntry, type TranscriptEdits } from "./model";
import { speakerColour } from "./records";

export const MAX_NAME_CHARS = 60;

export function SpeakersPanel(props: {
  roster: Accessor<RosterEntry[]>;
  diarised: Diarised;
  diarizedRun: boolean;
  segmentCount: number;
  /** Speaker names and line speakers changed; the undo button shows while there are any. */
  speakerChanges: number;
  speakerName: (id: number) => string;
  apply: (operation: (edits: TranscriptEdits) => TranscriptEdits | null) => void;
}): JSX.Element {
  const talkTotal = () => props.roster().reduce((sum, entry) => sum + entry.talkMs, 0);
  const share = (entry: RosterEntry) => (talkTotal() > 0 ? entry.talkMs / talkTotal() : 0);

  return (
    <section class="flex flex-col gap-3" data-tour="reader-cast" data-testid="speakers-panel">
      <h3 class="text-sm font-semibold uppercase tracking-wide opacity-70">{t("transcripts.cast.title")}</h3>
      <Show
        when={props.roster().length > 0}
        fallback={<p class="text-sm opacity-70">{t(props.diarizedRun ? "transcripts.cast.empty.diarized" : "transcripts.cast.empty.undiarized")}</p>}
      >
        <ul class="flex flex-col gap-3">
          <For each={props.roster()}>
            {(entry) => (
              <li class="flex flex-col gap-1.5" data-testid="speaker-entry" data-speaker={entry.id}>
                <div class="flex items-center gap-2">
                  <span class="size-3 shrink-0 rounded-full" style={{ background: speakerColour(entry.id) }} />
                  <input
                    class="input input-sm min-w-0 flex-1"
                    maxLength={MAX_NAME_CHARS}
                    placeholder={t("transcripts.common.speakerFallback", { id: entry.id })}
                    aria-label={t("transcripts.cast.nameLabel", { name: props.speakerName(entry.id) })}
                    value={entry.name ?? ""}
                    data-testid="speaker-name"
                    onChange={(e) => {
                      const field = e.currentTarget;
                      props.apply((edits) => renameSpeaker(edits, entry.id, field.value));
                      field.value = field.value.trim();
                    }}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") e.currentTarget.blur();
                    }}
                  />
                  <Show when={props.roster().length > 1}>
                    <ActionsMenu label={t("transcripts.cast.mergeLabel", { name: props.speakerName(entry.id) })} buttonClass="btn btn-sm btn-ghost btn-square">
                      <p class="px-3 py-1.5 text-xs font-semibold uppercase tracking-wide opacity-70">{t("transcripts.cast.mergeHeading")}</p>
                      <ul class="menu menu-sm w-full p-0">
                        <For each={props.roster().filter((other) => other.id !== entry.id)}>
                          {(other) => (
                            <li>
                              <button
                                type="button"
                                title={t("transcripts.cast.mergeTooltip")}
                                onClick={() => props.apply((edits) => mergeSpeakers(edits, props.diarised, props.segmentCount, entry.id, other.id))}
                              >
                                <span class="size-2.5 rounded-full" style={{ background: speakerColour(other.id) }} />
                                <span class="truncate">{props.speakerName(other.id)}</span>
                              </button>
                            </li>
                          )}
                        </For>
                      </ul>
                    </ActionsMenu>
                  </Show>
                </div>
                <div class="flex items-center gap-2 ps-5 text-xs opacity-75">
                  <div class="h-1.5 flex-1 overflow-hidden rounded-full bg-base-300">
                    <div class="h-full rounded-full" style={{ width: `${share(entry) * 100}%`, background: speakerColour(entry.id) }} />
                  </div>
                  <span class="tabular-nums">{t("transcripts.cast.share", { count: entry.lines, percent: formatPercent(share(entry)) })}</span>
                </div>
              </li>
            )}
          </For>
        </ul>
      </Show>
      <Show when={props.speakerChanges > 0}>
        <button type="button" class="btn btn-sm btn-ghost self-start" onClick={() => props.apply(undoSpeakerChanges)}>
          {t("transcripts.cast.undoAll")}
        </button>
      </Show>
    </section>
  );
}
