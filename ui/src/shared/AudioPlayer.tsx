// A small player for songs and sound effects. Only one plays in the whole
// interface: starting one pauses the one before. Removing it pauses it. The
// media element is made on the first play, so that a long list of players
// stays light.
import { createSignal, onCleanup, Show, type JSX } from "solid-js";
import { fileSrc } from "../bridge";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { formatClock } from "../getclips/config";

let playing: HTMLAudioElement | null = null;

/** Pauses whatever played before `audio` and makes it the one that plays. */
export function claimPlayback(audio: HTMLAudioElement): void {
  if (playing && playing !== audio) playing.pause();
  playing = audio;
}

/** m:ss; unknown or negative reads as 0:00. */
export function playerClock(seconds: number | null | undefined): string {
  return seconds !== null && seconds !== undefined && Number.isFinite(seconds) && seconds > 0 ? formatClock(seconds) : "0:00";
}

const PlayGlyph = (props: { paused: boolean; class?: string }) => (
  <svg viewBox="0 0 24 24" class={props.class ?? "size-4"} fill="currentColor" aria-hidden="true">
    {props.paused ? <path d="M7 5v14l12-7z" /> : <path d="M7 5h4v14H7zM13 5h4v14h-4z" />}
  </svg>
);

/** `durationSecs`: the length the library already knows, shown until the media says its own. */
export function AudioPlayer(props: { path: string; durationSecs?: number | null }): JSX.Element {
  let audio: HTMLAudioElement | undefined;
  const [armed, setArmed] = createSignal(false);
  const [paused, setPaused] = createSignal(true);
  const [position, setPosition] = createSignal(0);
  const [duration, setDuration] = createSignal<number | null>(null);
  const [muted, setMuted] = createSignal(false);

  const toggle = () => {
    setArmed(true);
    if (!audio) return;
    if (audio.paused) {
      claimPlayback(audio);
      void audio.play().catch(() => setPaused(true));
    } else audio.pause();
  };
  onCleanup(() => {
    audio?.pause();
    if (playing === audio) playing = null;
  });

  // The media element is made on the first play; until then only the record knows the length.
  const shownDuration = () => duration() ?? props.durationSecs ?? null;
  const playLabel = () => (paused() ? t("ui.audioPlayer.play") : t("ui.audioPlayer.pause"));
  return (
    <div class="flex flex-col gap-2" data-testid="audio-player">
      <Show when={armed()}>
        <audio
          ref={(el) => {
            audio = el;
            el.muted = muted();
            el.currentTime = position();
          }}
          preload="metadata"
          src={fileSrc(props.path)}
          onPlay={(e) => {
            claimPlayback(e.currentTarget);
            setPaused(false);
          }}
          onPause={() => setPaused(true)}
          onEnded={() => setPaused(true)}
          onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)}
          onDurationChange={(e) => setDuration(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : null)}
          onVolumeChange={(e) => setMuted(e.currentTarget.muted)}
        />
      </Show>
      <button
        type="button"
        class="flex aspect-[3/1] w-full items-center justify-center rounded-box bg-primary/10 text-primary"
        aria-label={playLabel()}
        onClick={toggle}
      >
        <Icon name="audio" class="size-8" />
      </button>
      <div class="flex items-center gap-2">
        <button type="button" class="btn btn-circle btn-sm btn-primary" aria-label={playLabel()} title={playLabel()} onClick={toggle}>
          <PlayGlyph paused={paused()} />
        </button>
        <span class="text-xs tabular-nums opacity-75">
          {playerClock(position())} / {playerClock(shownDuration())}
        </span>
        <input
          type="range"
          // The browser's own slider: the themed one paints a wide shadow, costly in a long list.
          class="min-w-0 flex-1 accent-[var(--color-primary)]"
          min={0}
          max={shownDuration() || 1}
          step={0.1}
          value={position()}
          aria-label={t("ui.audioPlayer.seek")}
          onInput={(e) => {
            const at = Number(e.currentTarget.value);
            setPosition(at);
            if (audio) audio.currentTime = at;
          }}
        />
        <button
          type="button"
          class="btn btn-ghost btn-xs btn-square"
          aria-label={muted() ? t("ui.audioPlayer.unmute") : t("ui.audioPlayer.mute")}
          title={muted() ? t("ui.audioPlayer.unmute") : t("ui.audioPlayer.mute")}
          onClick={() => {
            setMuted(!muted());
            if (audio) audio.muted = muted();
          }}
        >
          <svg viewBox="0 0 24 24" class="size-4" fill="none" stroke="currentColor" stroke-width="1.8" aria-hidden="true">
            <path d="M11 5 6 9H3v6h3l5 4z" stroke-linejoin="round" />
            {muted() ? <path d="m16 9 5 6M21 9l-5 6" stroke-linecap="round" /> : <path d="M15.5 8.5a5 5 0 0 1 0 7M18.5 6a8.5 8.5 0 0 1 0 12" stroke-linecap="round" />}
          </svg>
        </button>
      </div>
    </div>
  );
}
