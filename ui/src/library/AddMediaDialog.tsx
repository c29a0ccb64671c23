// Adding a song, B-roll, sound effect or image from a file or a link, with an
// optional trim. An import outlives the dialog's closing: hidden, it goes on,
// its result is still handed over, and reopening the dialog shows it running.
import { createEffect, createSignal, Match, on, Show, Switch, untrack, type JSX } from "solid-js";
import { fileSrc, invoke, listen } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { t } from "../i18n";
import { normaliseError, plainError, type ErrorPayload } from "../lib/errors";
import { formatClock } from "../getclips/config";
import { RangeSlider, Toggle } from "../getclips/controls";
import { createMediaIntake } from "../getclips/intake";
import { AudioPlayer } from "../shared/AudioPlayer";
import { PathField } from "../shared/PathField";
import { forgetImport, noteImportStarted } from "./unfinishedImports";
import {
  baseName,
  canAdd,
  importRequestId,
  keepsEverything,
  KIND_RULES,
  sliderMax,
  trimApplies,
  trimToSend,
  type Asset,
  type AssetKind,
  type ImportProgress,
  type PickedSource,
} from "./media";

// A path of each kind, shown where the user must type one.
const PATH_EXAMPLES: Record<AssetKind, string> = {
  image: "/home/you/Pictures/photo.png",
  song: "/home/you/Music/song.mp3",
  footage: "/home/you/Videos/city.mp4",
  sfx: "/home/you/Music/whoosh.wav",
};

const DROP_TEXT = { idle: "ui.addMedia.drop.idle", valid: "ui.addMedia.drop.valid", invalid: "ui.addMedia.drop.invalid" } as const;

/**
 * What a picked file becomes: an image as it is, anything else as the
 * backend's probe reads it. The backend shows a picture only once the dialog
 * chose it or it was dropped on the window (`chosen`); a typed one shows its
 * icon rather than asking for a file it would refuse.
 */
export async function probeFile(kind: AssetKind, path: string, chosen = false): Promise<PickedSource> {
  const source = { type: "file" as const, path };
  if (kind === "image") {
    return { label: baseName(path), durationSecs: 0, hasVideo: null, localPath: chosen ? path : null, thumbnail: null, source };
  }
  const probe = await invoke("probe_media", { path }).catch((caught: unknown) => {
    // The backend words an unreadable file as a video to convert to MP4:
    // right for footage, wrong advice for a song or a sound.
    throw kind === "footage" ? caught : plainError("ui.addMedia.unreadable");
  });
  if (kind === "footage" && probe.has_video === false) throw plainError("ui.addMedia.noPicture");
  return {
    label: probe.file_name || baseName(path),
    durationSecs: probe.duration_secs > 0 ? probe.duration_secs : 0,
    hasVideo: probe.has_video,
    localPath: path,
    thumbnail: null,
    source,
  };
}

export async function probeLink(url: string): Promise<PickedSource> {
  const probe = await invoke("probe_url", { url });
  const durationSecs = probe.duration_secs > 0 ? probe.duration_secs : 0;
  return {
    label: probe.title,
    durationSecs,
    hasVideo: null,
    localPath: null,
    thumbnail: probe.thumbnail_url ? probe.thumbnail_url : null,
    source: { type: "url", url: probe.url || url, title: probe.title, duration_secs: durationSecs },
  };
}

function Picker(props: { kind: AssetKind; onPicked: (picked: PickedSource) => void; onError: (error: ErrorPayload | null) => void }): JSX.Element {
  const rules = () => KIND_RULES[props.kind];
  const intake = createMediaIntake<PickedSource>({
    extensions: rules().extensions,
    filterKey: rules().filterKey,
    probeFile: (path, chosen) => probeFile(props.kind, path, chosen),
    probeLink,
    onStart: () => props.onError(null),
    onPicked: props.onPicked,
    fallbacks: { badFile: "ui.addMedia.unreadable", badType: "ui.addMedia.wrongType", badLink: "ui.addMedia.badLink" },
  });
  // The intake keeps its own failure; the dialog shows it in its one panel.
  const error = () => intake.error();
  return (
    <div class="flex flex-col gap-3">
      <div
        role="button"
        tabindex="0"
        data-testid="add-media-drop"
        class="relative flex min-h-40 cursor-pointer flex-col items-center justify-center gap-2 rounded-box border-2 border-dashed p-4 text-center"
        classList={{
          "border-primary bg-primary/5": intake.dragState() === "valid",
          "border-error bg-error/5": intake.dragState() === "invalid",
          "border-base-300": intake.dragState() === "idle",
          "pointer-events-none": intake.loading(),
        }}
        onClick={() => void intake.openDialog()}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            void intake.openDialog();
          }
        }}
      >
        <Icon name="upload" class="size-7 text-primary" />
        <p class="font-semibold">{t(DROP_TEXT[intake.dragState()])}</p>
        <p class="text-xs opacity-70">{rules().extensions.join(" · ")}</p>
        <span class="btn btn-primary btn-sm">{t("ui.addMedia.browse")}</span>
        <Show when={intake.loading()}>
          <div class="absolute inset-0 flex items-center justify-center gap-2 rounded-box bg-base-100/80" role="status">
            <span class="loading loading-spinner" />
            {t("ui.addMedia.analyzing")}
          </div>
        </Show>
      </div>
      {/* Without a file dialog a kind that takes links is named in the link
          field, which takes a full path too; the others get a path field. */}
      <Show when={intake.dialogMissing()}>
        <Show
          when={rules().link}
          fallback={
            <PathField
              example={PATH_EXAMPLES[props.kind]}
              extensions={rules().extensions}
              badTypeKey="ui.addMedia.wrongType"
              busy={intake.loading()}
              onPath={(path) => void intake.pickPath(path)}
            />
          }
        >
          <p role="status" class="alert alert-info alert-soft text-sm">
            {t("ui.pathField.linkNote", { example: PATH_EXAMPLES[props.kind] })}
          </p>
        </Show>
      </Show>
      <Show when={rules().link}>
        <p class="text-sm font-semibold">{t("ui.addMedia.orPasteLink")}</p>
        <div class="join w-full">
          <input
            class="input join-item flex-1"
            type="text"
            inputmode="url"
            spellcheck={false}
            placeholder={t("ui.addMedia.linkPlaceholder")}
            aria-label={t("ui.addMedia.orPasteLink")}
            value={intake.link()}
            disabled={intake.loading()}
            onInput={(e) => intake.setLink(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void intake.pickLink();
            }}
          />
          <button type="button" class="btn btn-primary join-item" disabled={intake.loading() || !intake.link().trim()} onClick={() => void intake.pickLink()}>
            {t("ui.addMedia.fetch")}
          </button>
        </div>
      </Show>
      <Show when={error()}>{(e) => <ErrorPanel error={e()} hideSupport onDismiss={intake.clearError} />}</Show>
    </div>
  );
}

// A link's picture lives on another site, which the page's security policy
// does not load from: a link shows the kind's icon instead.
function Preview(props: { kind: AssetKind; picked: PickedSource }): JSX.Element {
  const local = () => props.picked.localPath;
  return (
    <Switch fallback={<Icon name={props.kind === "footage" ? "film" : props.kind === "image" ? "image" : "audio"} class="size-10 text-primary" />}>
      <Match when={props.kind === "image" && local()}>{(path) => <img class="max-h-48 rounded-box object-contain" src={fileSrc(path())} alt="" />}</Match>
      <Match when={props.kind === "footage" && local()}>
        {(path) => <video class="max-h-48 w-full rounded-box bg-black" src={fileSrc(path())} controls preload="metadata" />}
      </Match>
      <Match when={local()}>{(path) => <AudioPlayer path={path()} durationSecs={props.picked.durationSecs} />}</Match>
    </Switch>
  );
}

export interface AddMediaDialogProps {
  kind: AssetKind;
  open: boolean;
  onClose: () => void;
  onImported: (asset: Asset) => void;
  /** Catalogue key of the text shown when the import fails. */
  failureKey: string;
  errorContext: string;
}

export function AddMediaDialog(props: AddMediaDialogProps): JSX.Element {
  const [picked, setPicked] = createSignal<PickedSource | null>(null);
  const [range, setRange] = createSignal<[number, number]>([0, 0]);
  const [muted, setMuted] = createSignal(true);
  const [importing, setImporting] = createSignal(false);
  const [stage, setStage] = createSignal<"downloading" | "trimming">("trimming");
  const [fraction, setFraction] = createSignal<number | null>(null);
  const [error, setError] = createSignal<ErrorPayload | null>(null);

  // Each opening starts afresh, unless an import is still running.
  createEffect(
    on(
      () => props.open,
      (open) => {
        if (!open || untrack(importing)) return;
        setPicked(null);
        setRange([0, 0]);
        setMuted(true);
        setFraction(null);
        setError(null);
      },
    ),
  );

  const rules = () => KIND_RULES[props.kind];
  const duration = () => picked()?.durationSecs ?? 0;
  const trimming = () => trimApplies(props.kind, duration());

  const choose = (next: PickedSource) => {
    setPicked(next);
    setRange([0, sliderMax(next.durationSecs)]);
  };

  const add = async () => {
    const chosen = picked();
    if (!chosen || !canAdd(props.kind, duration(), range(), importing())) return;
    const requestId = importRequestId();
    setImporting(true);
    setError(null);
    setFraction(null);
    setStage(chosen.source.type === "url" ? "downloading" : "trimming");
    const stop = await listen<ImportProgress>("library://import", (event) => {
      if (event?.request_id !== requestId || event.status !== "running") return;
      setStage(event.stage === "trimming" ? "trimming" : "downloading");
      setFraction(typeof event.fraction === "number" ? Math.min(1, Math.max(0, event.fraction)) : null);
    });
    // Kept until the answer comes, so that a window after a close or a crash can say it was not added.
    noteImportStarted(requestId, props.kind, chosen.label);
    try {
      const asset = await invoke<Asset>("import_asset_from_source", {
        kind: props.kind,
        source: chosen.source,
        trim: trimToSend(props.kind, duration(), range()),
        muted: rules().mute ? muted() : true,
        requestId,
      });
      setImporting(false);
      props.onImported(asset);
      if (props.open) props.onClose();
    } catch (caught) {
      setImporting(false);
      setError({ ...normaliseError(caught, plainError(props.failureKey)), support: false });
    } finally {
      forgetImport(requestId);
      stop();
    }
  };

  const close = () => {
    if (!importing()) props.onClose();
  };

  return (
    <Modal open={props.open} onClose={() => props.onClose()} dismissable={!importing()} boxClass="max-w-lg">
      <div class="flex flex-col gap-4" data-testid="add-media-dialog">
        <h3 class="text-lg font-semibold">{t(`library.media.add.${props.kind}`)}</h3>
        <Show when={props.open}>
          <Show when={picked()} fallback={<Picker kind={props.kind} onPicked={choose} onError={setError} />}>
            {(chosen) => (
              <div class="flex flex-col gap-3">
                <div class="flex flex-col items-center gap-2 rounded-box bg-base-200 p-3">
                  <Preview kind={props.kind} picked={chosen()} />
                  <div class="flex w-full items-center justify-between gap-2">
                    <span class="truncate font-medium" data-testid="picked-label">{chosen().label}</span>
                    <button type="button" class="btn btn-ghost btn-sm" disabled={importing()} onClick={() => setPicked(null)}>
                      {t("ui.addMedia.change")}
                    </button>
                  </div>
                </div>
                <Show when={trimming()}>
                  <div class="flex flex-col gap-2 rounded-box border border-base-300 p-3">
                    <div class="flex items-start justify-between gap-3">
                      <div>
                        <p class="font-semibold">{t("ui.addMedia.range.title")}</p>
                        <p class="text-sm opacity-75">{t("ui.addMedia.range.body")}</p>
                      </div>
                      <span class="badge badge-soft badge-primary" data-testid="trim-badge">
                        {keepsEverything(range(), duration())
                          ? t("ui.addMedia.range.full")
                          : t("ui.addMedia.range.selected", { length: formatClock(range()[1] - range()[0]) })}
                      </span>
                    </div>
                    <RangeSlider
                      min={0}
                      max={sliderMax(duration())}
                      step={1}
                      value={range()}
                      label={t("ui.addMedia.range.title")}
                      format={formatClock}
                      disabled={importing()}
                      onChange={setRange}
                    />
                  </div>
                </Show>
                <Show when={rules().mute}>
                  <Toggle label={t("ui.addMedia.mute.label")} hint={t("ui.addMedia.mute.hint")} checked={muted()} disabled={importing()} onChange={setMuted} />
                </Show>
              </div>
            )}
          </Show>
          <Show when={importing()}>
            <div class="flex flex-col gap-1" role="status" data-testid="import-progress">
              <span class="text-sm">{stage() === "trimming" ? t("ui.addMedia.trimming") : t("ui.addMedia.downloading")}</span>
              <Show when={fraction() !== null} fallback={<progress class="progress progress-primary w-full" />}>
                <progress class="progress progress-primary w-full" value={Math.round(fraction()! * 100)} max={100} />
              </Show>
            </div>
          </Show>
          <Show when={error()}>
            {(e) => <ErrorPanel error={e()} context={props.errorContext} hideSupport onDismiss={() => setError(null)} />}
          </Show>
        </Show>
        <div class="modal-action mt-0">
          <button type="button" class="btn" onClick={() => (importing() ? props.onClose() : close())}>
            {importing() ? t("ui.addMedia.hide") : t("common.cancel")}
          </button>
          <button type="button" class="btn btn-primary" disabled={!picked() || !canAdd(props.kind, duration(), range(), importing())} onClick={() => void add()}>
            <Show when={importing()}>
              <span class="loading loading-spinner loading-sm" />
            </Show>
            {t("ui.addMedia.add")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
