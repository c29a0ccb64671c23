// The preview's sound follows the censoring: inside a censored span the
// video is muted, and the chosen sound effect plays from its start on
// entering a span and stops on leaving it.
import { createEffect, createMemo, on, onCleanup, type Accessor } from "solid-js";
import { fileSrc } from "../../bridge";
import type { Editor } from "../state";
import { censoredAt } from "./censor";

export function watchCensorPreview(ed: Editor, spans: Accessor<{ start: number; end: number }[]>, sfxPath: Accessor<string | null>): void {
  const inside = createMemo(() => censoredAt(spans(), ed.playhead()));
  let sound: HTMLAudioElement | null = null;
  let soundPath: string | null = null;

  const effect = () => {
    const path = sfxPath();
    if (path !== soundPath) {
      sound?.pause();
      sound = path ? new Audio(fileSrc(path)) : null;
      soundPath = path;
    }
    return sound;
  };

  createEffect(
    on([inside, () => ed.player.element()], ([muted, video]) => {
      if (video) video.muted = muted;
      const audio = effect();
      if (!audio) return;
      if (muted && ed.playing()) {
        audio.currentTime = 0;
        // A sound that cannot play stays silent.
        audio.play().catch(() => {});
      } else audio.pause();
    }),
  );
  createEffect(on(() => ed.playing(), (playing) => !playing && sound?.pause(), { defer: true }));
  onCleanup(() => {
    sound?.pause();
    const video = ed.player.element();
    if (video) video.muted = false;
  });
}
