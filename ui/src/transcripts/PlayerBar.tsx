// The reader's player: the recording (a picture for video, none for audio),
// play, position, mute, and the speaker ribbon under it.
import { For, Show, type JSX } from "solid-js";
import { fileSrc } from "../bridge";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import type { RibbonRun } from "./model";
import type { Player } from "./player";
import { formatMs, NO_SPEAKER_COLOUR, speakerColour } from "./records";

export function PlayerBar(props: {
  player: Player;
  mediaPath: string | null;
  video: boolean;
  runs: RibbonRun[];
  timeOffset: number;
  speakerName: (id: number) => string;
}): JSX.Element {
  const p = props.player;
  const span = () => Math.max(1, p.duration());
  const share = (ms: number) => Math.min(100, Math.max(0, (ms / span()) * 100));
  const barWidth = (run: RibbonRun) => Math.max(0, share(run.end_ms) - share(run.start_ms));
  /** Where a bar leaves the row's pen, as a share of the duration. */
  const barEnd = (run: RibbonRun) => share(run.start_ms) + barWidth(run);

  const media = (): JSX.Element => {
    const src = props.mediaPath ? fileSrc(props.mediaPath) : undefined;
    return props.video ? (
      <video
        ref={p.attach}
        src={src}
        preload="metadata"
        playsinline
        class="aspect-video h-24 shrink-0 rounded-box bg-black object-contain sm:h-32"
        classList={{ hidden: p.unavailable() }}
        onClick={() => p.toggle()}
        data-testid="reader-media"
      />
    ) : (
      <audio ref={p.attach} src={src} preload="metadata" class="hidden" data-testid="reader-media" />
    );
  };

  return (
    <section class="flex flex-col gap-2" data-tour="reader-player" data-testid="reader-player">
      <div class="flex items-center gap-3">
        <Show when={props.mediaPath}>{media()}</Show>
        <div class="flex min-w-0 flex-1 flex-col gap-2">
          <Show when={p.unavailable()}>
            <p class="text-sm text-warning" data-testid="player-unavailable">{t("transcripts.player.unavailable")}</p>
          </Show>
          <div class="flex items-center gap-2">
            <button
              type="button"
              class="btn btn-circle btn-primary btn-sm"
              disabled={p.unavailable()}
              aria-label={t(p.playing() ? "transcripts.player.pause" : "transcripts.player.play")}
              title={t(p.playing() ? "transcripts.player.pause" : "transcripts.player.play")}
              onClick={() => p.toggle()}
              data-testid="play-toggle"
            >
              <Icon name={p.playing() ? "pause" : "play"} class="size-4" />
            </button>
            <span class="shrink-0 font-mono text-xs tabular-nums opacity-80" data-testid="player-time">
              {formatMs(p.position() + props.timeOffset)} / {formatMs(p.duration() + props.timeOffset)}
            </span>
            <input
              type="range"
              class="range range-xs range-primary min-w-0 flex-1"
              min={0}
              max={span()}
              step={100}
              value={p.position()}
              disabled={p.unavailable()}
              aria-label={t("transcripts.player.position")}
              onInput={(e) => p.seek(Number(e.currentTarget.value))}
            />
            <button
              type="button"
              class="btn btn-ghost btn-sm btn-square"
              disabled={p.unavailable()}
              aria-label={t(p.muted() ? "transcripts.player.unmute" : "transcripts.player.mute")}
              title={t(p.muted() ? "transcripts.player.unmute" : "transcripts.player.mute")}
              onClick={() => p.setMuted(!p.muted())}
            >
              <Icon name={p.muted() ? "volumeOff" : "volume"} class="size-4" />
            </button>
          </div>
          <div
            class="relative h-3 cursor-pointer overflow-hidden rounded-full bg-base-300"
            role="img"
            aria-label={t("transcripts.player.ribbon")}
            title={t("transcripts.player.ribbon")}
            data-testid="speaker-ribbon"
            onClick={(e) => {
              const box = e.currentTarget.getBoundingClientRect();
              if (box.width > 0) p.seek(((e.clientX - box.left) / box.width) * span());
            }}
          >
            {/* The bars in a row, each after the gap since the one before, so that
                a ribbon of hundreds of turns is one layer for the browser, not one per bar. */}
            <div class="flex h-full" dir="ltr">
              <For each={props.runs}>
                {(run, i) => {
                  const previous = () => (i() > 0 ? barEnd(props.runs[i() - 1]!) : 0);
                  const width = barWidth(run);
                  return (
                    <span
                      class="h-full shrink-0"
                      style={{
                        "margin-left": `${share(run.start_ms) - previous()}%`,
                        width: `max(2px, ${width}%)`,
                        // A bar drawn wider than its share takes the extra back from the gap after it.
                        "margin-right": `calc(${width}% - max(2px, ${width}%))`,
                        background: run.speaker === null ? NO_SPEAKER_COLOUR : speakerColour(run.speaker),
                      }}
                      title={run.speaker === null ? t("transcripts.common.noSpeaker") : props.speakerName(run.speaker)}
                    />
                  );
                }}
              </For>
            </div>
            <span class="absolute inset-y-0 w-0.5 bg-base-content" style={{ left: `${share(p.position())}%` }} />
          </div>
        </div>
      </div>
    </section>
  );
}
