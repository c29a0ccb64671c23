// The sound volume dialog: one row per sound with its level at the playhead
// and a reset, a ruler over the whole clip that scrubs, and one envelope lane
// per sound. Every change is a live step of the editor's history; Done only
// closes.
import { createMemo, For, Index, Show, type JSX } from "solid-js";
import { followPointer } from "../../lib/pointer";
import { Icon } from "../../components/Icon";
import { Modal } from "../../components/Modal";
import { t } from "../../i18n";
import type { VolumePoint } from "../document";
import type { Editor } from "../state";
import { historyKey } from "../historyKeys";
import { positionText } from "../model";
import { EnvelopeLane } from "./EnvelopeLane";
import { hasPoints, MUTED_DB, rulerStepMs, signedLevel } from "./envelope";
import { closeVolumeDialog, volumeDialogOpen } from "./mix";
import { rowLevelAt, soundRows, type SoundRow } from "./rows";
import { anyVolumePoints, soundOps } from "./sources";

/** m:ss of a ruler tick. */
const rulerLabel = (ms: number) => {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
};

export function levelText(db: number | null): string {
  if (db === null) return "—";
  if (db <= MUTED_DB) return t("editor.volume.muted");
  return t("editor.volume.level", { level: signedLevel(db) });
}

export function VolumeDialog(props: { editor: Editor }): JSX.Element {
  const ed = props.editor;
  const ops = soundOps(ed);
  const open = () => volumeDialogOpen(ed);
  const duration = () => ed.duration();
  const rows = createMemo(() => soundRows(ed.doc(), ed.spans(), duration()));
  const pct = (ms: number) => `${(duration() > 0 ? ms / duration() : 0) * 100}%`;
  const ticks = createMemo(() => {
    const step = rulerStepMs(duration());
    const out: number[] = [];
    for (let ms = 0; ms <= duration() && out.length < 1000; ms += step) out.push(ms);
    return out;
  });

  const apply = (row: SoundRow, points: VolumePoint[], key: string | null) => {
    if (row.kind === "voice") ops.setVoiceVolume(points, key);
    else if (row.kind === "music") ops.setMusicVolume(row.index, points, key);
    else ops.setBrollVolume(row.segment, row.window, points, key);
  };

  let ruler!: HTMLDivElement;
  const scrub = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const seekTo = (clientX: number) => {
      const r = ruler.getBoundingClientRect();
      ed.seek(((clientX - r.left) / Math.max(1, r.width)) * duration());
    };
    ed.setScrubbing(true);
    seekTo(e.clientX);
    followPointer({ move: (ev) => seekTo(ev.clientX), end: () => ed.setScrubbing(false) });
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (historyKey(ed, e)) return;
    const target = e.target as HTMLElement;
    const mod = e.ctrlKey || e.metaKey;
    if (e.key === " " && !mod && target.tagName !== "BUTTON" && target.tagName !== "INPUT") {
      e.preventDefault();
      void ed.togglePlay();
    }
  };

  const rowName = (row: SoundRow) => (row.kind === "voice" ? t("editor.volume.originalAudio") : row.name);

  return (
    <Modal open={open()} onClose={() => closeVolumeDialog(ed)} boxClass="w-11/12 max-w-5xl">
      <div class="flex flex-col gap-3" onKeyDown={onKeyDown} data-testid="volume-dialog">
        <div>
          <h3 class="text-lg font-semibold">{t("editor.volume.title")}</h3>
          <p class="text-sm opacity-75">{t("editor.volume.description")}</p>
        </div>
        <Show when={open()}>
          <div class="flex items-center gap-2">
            <button
              type="button"
              class="btn btn-circle btn-sm btn-primary"
              aria-label={t(ed.playing() ? "editorWorkspace.transport.pause" : "editorWorkspace.transport.play")}
              onClick={() => void ed.togglePlay()}
              data-testid="volume-play"
            >
              <Icon name={ed.playing() ? "pause" : "play"} class="size-4" />
            </button>
            <span class="font-mono text-xs tabular-nums" data-testid="volume-position">
              {positionText(ed.playhead())} / {positionText(duration())}
            </span>
          </div>
          <div class="grid grid-cols-[minmax(9rem,14rem)_1fr] gap-x-3 gap-y-2">
            <div class="h-[22px]" />
            <div
              ref={ruler}
              class="relative h-[22px] cursor-ew-resize select-none border-b border-base-300"
              title={t("editor.volume.rulerHint")}
              aria-label={t("editor.volume.rulerHint")}
              onPointerDown={scrub}
              data-testid="volume-ruler"
            >
              <For each={ticks()}>
                {(ms) => (
                  <div class="absolute bottom-0 h-2 border-l border-base-content/40" style={{ left: pct(ms) }}>
                    <Show when={ms % 1000 === 0}>
                      <span class={`absolute -top-3.5 font-mono text-[10px] opacity-70 ${ms > duration() * 0.95 ? "right-0.5" : "left-0.5"}`}>{rulerLabel(ms)}</span>
                    </Show>
                  </div>
                )}
              </For>
              <div class="pointer-events-none absolute inset-y-0 w-0.5 bg-error" style={{ left: pct(ed.playhead()) }} data-testid="volume-playhead" />
            </div>
            {/* By position: a lane stays the same element while its points change under a drag. */}
            <Index each={rows()}>
              {(row) => (
                <>
                  <div class="flex min-w-0 flex-col justify-center gap-1" data-testid="volume-row">
                    <span class="truncate text-sm font-medium" title={rowName(row())}>
                      {rowName(row())}
                    </span>
                    <div class="flex items-center gap-2">
                      <span class="font-mono text-xs tabular-nums opacity-80" data-testid="volume-row-level">
                        {levelText(rowLevelAt(row(), ed.playhead()))}
                      </span>
                      <button type="button" class="btn btn-ghost btn-xs" disabled={!hasPoints(row().points)} onClick={() => apply(row(), [], null)} data-testid="volume-row-reset">
                        {t("editor.action.reset")}
                      </button>
                    </div>
                  </div>
                  <div class="relative h-20">
                    <div class="absolute inset-y-0" style={{ left: pct(row().tlStart), width: pct(row().tlEnd - row().tlStart) }}>
                      <EnvelopeLane
                        label={rowName(row())}
                        points={row().points}
                        maxDb={row().maxDb}
                        length={row().length}
                        viewStart={row().viewStart}
                        viewEnd={row().viewEnd}
                        onChange={(points, step) => apply(row(), points, step === "merge" ? row().key : null)}
                        onSeal={() => ed.sealHistory()}
                        testid={`volume-lane-${row().kind}`}
                      />
                    </div>
                    <div class="pointer-events-none absolute -inset-y-1 w-0.5 bg-error" style={{ left: pct(ed.playhead()) }} />
                  </div>
                </>
              )}
            </Index>
          </div>
          <Show when={rows().length === 1}>
            <p class="text-sm opacity-70" data-testid="volume-no-extra">
              {t("editor.volume.noExtraSound")}
            </p>
          </Show>
        </Show>
        <div class="modal-action mt-0 items-center">
          <button type="button" class="btn btn-ghost btn-sm" disabled={!anyVolumePoints(ed.doc())} onClick={() => ops.resetAllVolume()} data-testid="volume-reset-all">
            {t("editor.volume.resetAll")}
          </button>
          <button type="button" class="btn btn-primary btn-sm" onClick={() => closeVolumeDialog(ed)} data-testid="volume-done">
            {t("editor.action.done")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
