// "/transcripts/:id": one transcript to read along with its recording, with
// speakers named, reassigned and merged, words corrected (saved by
// themselves, undoable) and the result exported.
import { createMemo, createSignal, Match, onCleanup, onMount, Show, Switch, type JSX } from "solid-js";
import { A, useParams } from "@solidjs/router";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { language, t } from "../i18n";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";
import { Tour } from "../tour/Tour";
import { isTourSeen, markTourSeen } from "../tour/seen";
import { shownTitle } from "../videos/records";
import { createAutosave, type SaveState } from "./autosave";
import { ExportDialog } from "./ExportDialog";
import {
  buildModel,
  speakerChangeCount,
  customName,
  emptyEdits,
  emptyHistory,
  normaliseEdits,
  recordChange,
  redoStep,
  ribbonRuns,
  roster,
  undoStep,
  type History,
  type ReadingModel,
  type TranscriptDetails,
  type TranscriptEdits,
} from "./model";
import { createPlayer } from "./player";
import { PlayerBar } from "./PlayerBar";
import { formatMs, languageName } from "./records";
import { NOT_ENGLISH, NotEnglishNote } from "../shared/NotEnglishNote";
import { SpeakersPanel } from "./SpeakersPanel";
import { READER_TOUR, READER_TOUR_ID } from "./tours";
import { TranscriptDocument } from "./TranscriptDocument";

const SAVE_LABELS: Record<SaveState, string | null> = {
  idle: null,
  saving: "transcripts.reader.save.saving",
  saved: "transcripts.reader.save.saved",
  error: "transcripts.reader.save.error",
};

/** A key press the reader leaves alone: one typed into a field or aimed at a dialog. */
function typingOrDialog(e: KeyboardEvent): boolean {
  if (document.querySelector("dialog[open]")) return true;
  const target = e.target as HTMLElement | null;
  return !!target && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName));
}

function Reader(props: { videoId: string }): JSX.Element {
  const [state, setState] = createSignal<"loading" | "failed" | "open">("loading");
  const [loadError, setLoadError] = createSignal<ErrorPayload | null>(null);
  const [details, setDetails] = createSignal<TranscriptDetails | null>(null);
  const [model, setModel] = createSignal<ReadingModel | null>(null);
  const [edits, setEdits] = createSignal<TranscriptEdits>(emptyEdits());
  const [history, setHistory] = createSignal<History>(emptyHistory());
  const [saveState, setSaveState] = createSignal<SaveState>("idle");
  const [saveError, setSaveError] = createSignal<ErrorPayload | null>(null);
  const [exporting, setExporting] = createSignal(false);
  const [fixWords, setFixWords] = createSignal(false);
  const [sourceTimes, setSourceTimes] = createSignal(false);
  const [speakersOpen, setSpeakersOpen] = createSignal(false);
  const [documentBusy, setDocumentBusy] = createSignal(false);

  const saveEdits = (value: TranscriptEdits) => invoke<string>("update_transcript_edits", { videoId: props.videoId, edits: value });
  const autosave = createAutosave<TranscriptEdits>({ save: saveEdits, current: edits, onState: setSaveState, onError: setSaveError });
  /** Sends what is pending; false when the corrections could not be saved. */
  const flush = async () => {
    await autosave.flush();
    return !autosave.pending();
  };

  const load = async () => {
    setState("loading");
    setLoadError(null);
    try {
      const loaded = await invoke<TranscriptDetails>("get_transcript_details", { videoId: props.videoId });
      autosave.reset();
      setModel(buildModel(loaded.transcript));
      setEdits(normaliseEdits(loaded.edits));
      setHistory(emptyHistory());
      setSaveError(null);
      setSaveState(loaded.edited_at ? "saved" : "idle");
      setDetails(loaded);
      setState("open");
    } catch (caught) {
      setLoadError(normaliseError(caught, supportableError("transcripts.reader.openFailed.message")));
      setState("failed");
    }
  };
  onMount(() => void load());

  const player = createPlayer({ fallbackMs: () => model()?.endMs ?? 0, available: () => !!details()?.media_path });
  const diarised = () => details()?.speakers ?? [];
  const speakerRoster = createMemo(() => {
    const m = model();
    return m ? roster(m, edits(), diarised()) : [];
  });
  const speakerName = (id: number) => customName(edits(), id) ?? t("transcripts.common.speakerFallback", { id });
  const runs = createMemo(() => {
    const m = model();
    return m ? ribbonRuns(m, edits(), diarised()) : [];
  });
  const offset = () => (sourceTimes() ? (details()?.offset_ms ?? 0) : 0);
  const hasOffset = () => details()?.origin === "clips" && (details()?.offset_ms ?? 0) > 0;

  // ---------------------------------------------------------------- changes

  const apply = (operation: (e: TranscriptEdits) => TranscriptEdits | null) => {
    const before = edits();
    const next = operation(before);
    if (!next) return;
    setHistory(recordChange(history(), before));
    setEdits(next);
    autosave.changed();
  };
  const undo = () => {
    const step = undoStep(history(), edits());
    if (!step) return;
    setHistory(step.history);
    setEdits(step.edits);
    autosave.changed();
  };
  const redo = () => {
    const step = redoStep(history(), edits());
    if (!step) return;
    setHistory(step.history);
    setEdits(step.edits);
    autosave.changed();
  };

  // Leaving the reader, or the page itself, sends what is still pending.
  onCleanup(() => void autosave.flush());
  const onHidden = () => {
    if (document.visibilityState === "hidden") void autosave.flush();
  };
  const onPageHide = () => void autosave.flush();
  document.addEventListener("visibilitychange", onHidden);
  window.addEventListener("pagehide", onPageHide);
  onCleanup(() => {
    document.removeEventListener("visibilitychange", onHidden);
    window.removeEventListener("pagehide", onPageHide);
  });

  const onKey = (e: KeyboardEvent) => {
    if (state() !== "open" || typingOrDialog(e)) return;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (mod && key === "z") {
      e.preventDefault();
      if (e.shiftKey) redo();
      else undo();
    } else if (mod && key === "y") {
      e.preventDefault();
      redo();
    } else if (e.key === " " && !mod) {
      if ((e.target as HTMLElement | null)?.closest?.("button, a, [role=button]")) return;
      e.preventDefault();
      player.toggle();
    }
  };
  document.addEventListener("keydown", onKey);
  onCleanup(() => document.removeEventListener("keydown", onKey));

  const [tourEnded, setTourEnded] = createSignal(isTourSeen(READER_TOUR_ID));
  const tourOpen = () => !tourEnded() && state() === "open" && (model()?.segments.length ?? 0) > 0 && !exporting();

  const header = (d: TranscriptDetails, m: ReadingModel) => {
    const facts = () =>
      [languageName(d.transcript.language, language()), formatMs(m.endMs), t("transcripts.common.words", { count: m.words.length })].filter(Boolean).join(" · ");
    return (
      <header class="flex flex-col gap-2 border-b border-base-300 px-4 py-3">
        <div class="flex flex-wrap items-center gap-x-3 gap-y-1 text-sm">
          <A href="/transcripts" class="link link-hover flex items-center gap-1 opacity-80">
            <Icon name="arrowLeft" class="size-4" />
            {t("transcripts.reader.allTranscripts")}
          </A>
          <Show when={d.origin === "clips"}>
            <A href={`/videos/${encodeURIComponent(d.video.id)}`} class="badge badge-soft badge-primary gap-1">
              <Icon name="sparkles" class="size-3" />
              {t("transcripts.common.fromGetClips")}
            </A>
          </Show>
        </div>
        <div class="flex flex-wrap items-center gap-x-3 gap-y-2">
          <div class="min-w-0 flex-1">
            <h2 class="truncate text-xl font-bold" data-testid="reader-title">{shownTitle(d.video.title)}</h2>
            <p class="text-xs opacity-70">{facts()}</p>
          </div>
          <Show when={SAVE_LABELS[saveState()]}>
            {(key) => (
              <span
                class="flex items-center gap-1 text-xs"
                classList={{ "text-error": saveState() === "error", "opacity-70": saveState() !== "error" }}
                role="status"
                data-testid="save-state"
                data-state={saveState()}
              >
                <Show when={saveState() === "saving"}>
                  <span class="loading loading-spinner loading-xs" />
                </Show>
                <Show when={saveState() === "saved"}>
                  <Icon name="check" class="size-3.5" />
                </Show>
                {t(key())}
              </span>
            )}
          </Show>
          <div class="join">
            <button type="button" class="btn btn-sm join-item" disabled={history().undo.length === 0} title={t("transcripts.reader.undoTooltip")} aria-label={t("transcripts.reader.undo")} onClick={undo} data-testid="undo">
              <Icon name="undo" class="size-4" />
            </button>
            <button type="button" class="btn btn-sm join-item" disabled={history().redo.length === 0} title={t("transcripts.reader.redoTooltip")} aria-label={t("transcripts.reader.redo")} onClick={redo} data-testid="redo">
              <Icon name="redo" class="size-4" />
            </button>
          </div>
          <button type="button" class="btn btn-sm btn-primary" data-tour="reader-export" onClick={() => setExporting(true)} data-testid="export-open">
            <Icon name="download" class="size-4" />
            {t("transcripts.reader.export")}
          </button>
        </div>
        <Show when={d.transcript.notice === NOT_ENGLISH}>
          <NotEnglishNote messageKey="transcripts.reader.notEnglish" testId="reader-not-english" />
        </Show>
        <Show when={saveError()}>
          {(e) => <ErrorPanel error={e()} context={t("transcripts.reader.save.errorContext")} onRetry={() => void autosave.flush()} retryLabel={t("transcripts.reader.save.retry")} />}
        </Show>
      </header>
    );
  };

  const speakersPanel = (d: TranscriptDetails, m: ReadingModel) => (
    <SpeakersPanel
      roster={speakerRoster}
      diarised={d.speakers}
      diarizedRun={d.diarized}
      segmentCount={m.segments.length}
      speakerChanges={speakerChangeCount(edits())}
      speakerName={speakerName}
      apply={apply}
    />
  );

  return (
    <Switch>
      <Match when={state() === "loading"}>
        <div class="flex h-full items-center justify-center gap-2 p-8 opacity-75" data-testid="reader-loading">
          <span class="loading loading-spinner" />
          {t("transcripts.reader.opening")}
        </div>
      </Match>
      <Match when={state() === "failed"}>
        <section class="mx-auto flex max-w-xl flex-col gap-3 p-6" data-testid="reader-failed">
          <h2 class="text-xl font-bold">{t("transcripts.reader.openFailed.title")}</h2>
          <ErrorPanel error={loadError()!} context={t("transcripts.reader.openFailed.errorContext")} onRetry={() => void load()} />
          <A href="/transcripts" class="btn btn-ghost self-start">
            <Icon name="arrowLeft" class="size-4" />
            {t("transcripts.reader.openFailed.back")}
          </A>
        </section>
      </Match>
      <Match when={state() === "open" && details() && model() ? ([details()!, model()!] as const) : false}>
        {(opened) => {
          const [d, m] = opened();
          return (
            <div class="flex h-full min-h-0 flex-col" data-testid="reader">
              {header(d, m)}
              <div class="flex min-h-0 flex-1">
                <div class="flex min-w-0 flex-1 flex-col">
                  <div class="flex flex-col gap-2 border-b border-base-300 px-4 py-3">
                    <PlayerBar
                      player={player}
                      mediaPath={d.media_path}
                      video={d.video.media_kind !== "audio"}
                      runs={runs()}
                      timeOffset={offset()}
                      speakerName={speakerName}
                    />
                    <div class="flex flex-wrap items-center gap-x-4 gap-y-1 text-sm">
                      <label class="flex cursor-pointer items-center gap-2" title={t("transcripts.document.hint")}>
                        <input type="checkbox" class="toggle toggle-xs toggle-primary" checked={fixWords()} onChange={(e) => setFixWords(e.currentTarget.checked)} data-testid="fix-words" />
                        <Icon name="pencil" class="size-3.5" />
                        {t("transcripts.document.fixWords")}
                      </label>
                      <Show when={hasOffset()}>
                        <label class="flex cursor-pointer items-center gap-2" title={t("transcripts.reader.sourceTimes.body")}>
                          <input type="checkbox" class="toggle toggle-xs toggle-primary" checked={sourceTimes()} onChange={(e) => setSourceTimes(e.currentTarget.checked)} data-testid="source-times" />
                          {t("transcripts.reader.sourceTimes.label")}
                        </label>
                      </Show>
                      <span class="hidden text-xs opacity-60 md:inline">{t("transcripts.document.hint")}</span>
                      <button type="button" class="btn btn-xs btn-ghost ms-auto lg:hidden" aria-expanded={speakersOpen()} onClick={() => setSpeakersOpen(!speakersOpen())} data-testid="speakers-toggle">
                        <Icon name="users" class="size-4" />
                        {t("transcripts.reader.speakersToggle")}
                      </button>
                    </div>
                  </div>
                  <div class="relative flex min-h-0 flex-1">
                    <TranscriptDocument
                      model={m}
                      diarised={d.speakers}
                      edits={edits}
                      roster={speakerRoster}
                      speakerName={speakerName}
                      player={player}
                      fixWords={fixWords()}
                      timeOffset={offset()}
                      apply={apply}
                      onBusy={setDocumentBusy}
                    />
                    <Show when={speakersOpen()}>
                      <div class="absolute inset-y-0 right-0 z-20 w-72 max-w-full overflow-y-auto border-l border-base-300 bg-base-100 p-4 shadow-xl lg:hidden">
                        {speakersPanel(d, m)}
                      </div>
                    </Show>
                  </div>
                </div>
                <aside class="hidden w-72 shrink-0 overflow-y-auto border-l border-base-300 p-4 lg:block xl:w-80">{speakersPanel(d, m)}</aside>
              </div>
              <ExportDialog
                open={exporting()}
                onClose={() => setExporting(false)}
                videoId={props.videoId}
                title={shownTitle(d.video.title)}
                origin={d.origin}
                offsetMs={d.offset_ms}
                flush={flush}
              />
              <Tour
                open={tourOpen() && !documentBusy()}
                steps={READER_TOUR}
                onStep={() => player.pause()}
                onEnd={() => {
                  markTourSeen(READER_TOUR_ID);
                  setTourEnded(true);
                }}
              />
            </div>
          );
        }}
      </Match>
    </Switch>
  );
}

export default function ReaderPage(): JSX.Element {
  const params = useParams<{ id: string }>();
  return (
    <Show when={params.id} keyed>
      {(id) => <Reader videoId={id} />}
    </Show>
  );
}
