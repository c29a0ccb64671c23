// What the preview plays besides the picture: the source's sound at the level
// of its envelope, and the song heard at the playhead, one looping element
// kept on the playhead's time. Lives as long as the open editor's preview.
import { createEffect, createMemo, createSignal, on, onCleanup, type JSX } from "solid-js";
import { fileSrc } from "../../bridge";
import type { Editor } from "../state";
import { gainOf, mediaVolumeAt, needsCorrection, songPosition, voiceVolumeAt, watchGains } from "./mix";
import { audibleMusicAt } from "./sources";

export function PreviewSound(props: { editor: Editor; videoId: string }): JSX.Element {
  const ed = props.editor;
  watchGains(ed, props.videoId);

  // The source's own sound follows its envelope at the playhead.
  createEffect(() => {
    const volume = voiceVolumeAt(ed.doc().voiceVolume, ed.playhead());
    const video = ed.player.element();
    if (video && Math.abs(video.volume - volume) > 1e-4) video.volume = volume;
  });

  let audio!: HTMLAudioElement;
  // Known only once the song's metadata is read; until then its position is not asked.
  const [songSecs, setSongSecs] = createSignal<number | null>(null);
  let lastCorrection: number | null = null;

  const item = () => {
    const d = ed.doc();
    const i = audibleMusicAt(d.musics, ed.playhead());
    return i >= 0 ? d.musics[i]! : null;
  };
  // A memo, so that only a change of song reaches the element: giving it its
  // file again at every frame would reload it, and it would never play.
  const path = createMemo(() => item()?.path ?? null);

  createEffect(
    on(path, (p) => {
      setSongSecs(null);
      lastCorrection = null;
      if (p) audio.src = fileSrc(p);
      else {
        audio.pause();
        audio.removeAttribute("src");
      }
    }),
  );

  const target = () => {
    const m = item();
    const secs = songSecs();
    return m && secs !== null ? songPosition(ed.playhead(), m.start, secs) : null;
  };

  // Paused: the song waits at the playhead's place. Playing: it plays, put back only when it drifts.
  createEffect(() => {
    const at = target();
    const playing = ed.playing();
    const secs = songSecs();
    if (at === null || secs === null) {
      if (!audio.paused) audio.pause();
      return;
    }
    if (!playing) {
      if (!audio.paused) audio.pause();
      audio.currentTime = at;
      return;
    }
    if (audio.paused) {
      audio.currentTime = at;
      lastCorrection = performance.now();
      void audio.play().catch(() => {});
      return;
    }
    const now = performance.now();
    if (needsCorrection(audio.currentTime, at, secs, now, lastCorrection)) {
      audio.currentTime = at;
      lastCorrection = now;
    }
  });

  createEffect(() => {
    const m = item();
    if (!m) return;
    const volume = mediaVolumeAt(gainOf(ed, m.assetId), m.volume, ed.playhead() - m.start);
    if (Math.abs(audio.volume - volume) > 1e-4) audio.volume = volume;
  });

  onCleanup(() => {
    audio.pause();
    audio.removeAttribute("src");
    audio.load();
  });

  const readLength = () => setSongSecs(Number.isFinite(audio.duration) && audio.duration > 0 ? audio.duration : null);
  return <audio ref={audio} loop preload="auto" class="hidden" onLoadedMetadata={readLength} onDurationChange={readLength} onError={() => setSongSecs(null)} data-testid="preview-song" />;
}
