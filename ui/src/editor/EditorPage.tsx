// "/editor?clip=…": the clip editor. It opens the clip (its video, run,
// stored plan and draft), offers a stored draft to resume, and keeps every
// change in a draft that saves itself. The window has no address bar, so the
// page always offers the way back.
import { createResource, createSignal, Match, onCleanup, onMount, Show, Switch, type JSX } from "solid-js";
import { A, useSearchParams } from "@solidjs/router";
import { invoke, useEvent } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { NOT_ENGLISH, NotEnglishNote } from "../shared/NotEnglishNote";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { plainError, type ErrorPayload } from "../lib/errors";
import { createClipExport } from "../export/clipExport";
import { EditorExport } from "../export/EditorExport";
import { ExportOutcome, ExportOverlay } from "../export/ExportViews";
import { frameSize, presetWindows } from "../export/layouts";
import { buildRenderPlan } from "../export/plan";
import { createAutosave } from "./autosave";
import { AnalysisOverlay } from "./layouts/AnalysisOverlay";
import { createLayouts, registerLayouts } from "./layouts/controller";
import { toDraft } from "./document";
import { takeEarlyOpening } from "./early";
import { openClip, type OpenedClip } from "./open";
import { dropPreview } from "./previewVideo";
import { editorCaptionPages } from "./overlays/pages";
import { PreviewPending, previewPending } from "./PreviewPending";
import { ResumeDialog } from "./ResumeDialog";
import { clipCensoredSpans } from "./transcript/censor";
import { wordsOf } from "./transcript/words";
import { createEditor } from "./state";
import { EditorWorkspace } from "./Workspace";

export default function EditorPage(): JSX.Element {
  const [params] = useSearchParams<{ clip?: string }>();
  // The wait for a preview is over: the editor opens on the original standing in.
  const [onOriginal, setOnOriginal] = createSignal(false);
  const [opened, { refetch }] = createResource(
    () => params.clip,
    (id) => {
      setOnOriginal(false);
      return (takeEarlyOpening(id) ?? openClip(id)).catch((error) => {
        dropPreview();
        throw error;
      });
    },
  );
  // A preview started for an opening that was left before it finished.
  onCleanup(dropPreview);
  return (
    <section class="flex h-full min-h-0 flex-col" data-testid="editor-page">
      <Switch>
        <Match when={!params.clip}>
          <Placeholder icon="scissors" title={t("editor.noClip.title")} body={t("editor.noClip.body")}>
            <A href="/videos" class="btn btn-primary btn-sm" data-testid="editor-back">
              {t("editor.noClip.browse")}
            </A>
          </Placeholder>
        </Match>
        <Match when={opened.error}>
          <div class="flex flex-col items-start gap-3 p-4">
            <ErrorPanel error={plainError("editor.open.failed")} context={t("editor.open.errorContext")} class="w-full" />
            <A href="/videos" class="btn btn-ghost btn-sm" data-testid="editor-back">
              <Icon name="arrowLeft" class="size-4" />
              {t("editor.open.back")}
            </A>
          </div>
        </Match>
        <Match when={opened.loading}>
          <div class="flex flex-1 items-center justify-center" data-testid="editor-loading">
            <span class="loading loading-spinner loading-lg" />
          </div>
        </Match>
        <Match when={opened() && previewPending(opened()!.video) && !onOriginal()}>
          <PreviewPending video={opened()!.video} onReady={() => void refetch()} onOriginal={() => setOnOriginal(true)} />
        </Match>
        <Match when={opened()}>{(o) => <OpenEditor opened={o()} />}</Match>
      </Switch>
    </section>
  );
}

function Placeholder(props: { icon: "scissors"; title: string; body: string; children?: JSX.Element }): JSX.Element {
  return (
    <div class="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center">
      <div class="rounded-box bg-base-200 p-4 text-primary">
        <Icon name={props.icon} class="size-8" />
      </div>
      <h2 class="text-xl font-semibold">{props.title}</h2>
      <p class="max-w-md opacity-70">{props.body}</p>
      {props.children}
    </div>
  );
}

function OpenEditor(props: { opened: OpenedClip }): JSX.Element {
  const o = props.opened;
  const clipId = o.clip.id;
  // The original may stand in for a preview still being made; export waits for the preview.
  const [previewMade, setPreviewMade] = createSignal(!!o.video.local_path);
  const previewComing = () => !!o.source?.standIn && !previewMade();
  useEvent<{ videoId?: string }>("preview://ready", (event) => {
    if (event?.videoId === o.video.id) setPreviewMade(true);
  });
  // The user waits for it now; nothing left to hurry means it was made meanwhile.
  if (o.source?.standIn)
    void invoke("hurry_preview", { videoId: o.video.id })
      .then((pending) => pending || setPreviewMade(true))
      .catch(() => {});
  const [saveError, setSaveError] = createSignal<ErrorPayload | null>(null);
  const [discardError, setDiscardError] = createSignal<ErrorPayload | null>(null);
  const [damaged, setDamaged] = createSignal(o.draftDamaged);
  const [speechNoticeDismissed, setSpeechNoticeDismissed] = createSignal(false);
  const [choosing, setChoosing] = createSignal(!!o.draft && !!o.source);

  const autosave = createAutosave(
    {
      save: (doc) => invoke("save_clip_draft", { clipId, draft: toDraft(doc) }),
      remove: () => invoke("delete_clip_draft", { clipId }),
      onSaveResult: (error) => setSaveError(error === null ? null : plainError("editor.draft.saveFailed")),
    },
    { stored: !!o.draft },
  );

  const editor = createEditor({
    doc: o.seed,
    silences: o.silences,
    snapWindowMs: o.snapWindowMs,
    fps: o.video.fps,
    sourceOffsetMs: o.source?.offsetMs,
    onRevision: (h) => {
      if (!choosing()) autosave.changed(h);
    },
  });

  const layouts = createLayouts(editor, {
    videoId: o.video.id,
    knownSource: o.video.width && o.video.height ? { w: o.video.width, h: o.video.height } : null,
  });
  registerLayouts(editor, layouts);

  const words = wordsOf(o.transcript);
  const exporter = createClipExport();
  const pages = editorCaptionPages(editor, o);
  // The export renders the document as it stands.
  const exportPlan = () => {
    const known = o.video.width && o.video.height ? { w: o.video.width, h: o.video.height } : null;
    const source = editor.sourceSize() ?? known;
    const frame = frameSize(editor.doc().ratio, source);
    return buildRenderPlan(editor.doc(), {
      spans: editor.spans(),
      presetWindows: (layout) => presetWindows(layout, frame, source),
      captionPages: pages(),
      censoredSpans: clipCensoredSpans(editor.doc(), editor.spans(), words),
    });
  };

  const leave = () => autosave.flush();
  onMount(() => {
    window.addEventListener("pagehide", leave);
    window.addEventListener("beforeunload", leave);
  });
  onCleanup(() => {
    window.removeEventListener("pagehide", leave);
    window.removeEventListener("beforeunload", leave);
    leave();
    editor.player.release();
  });

  const continueOriginal = async () => {
    autosave.setStored(false);
    try {
      await invoke("delete_clip_draft", { clipId });
    } catch {
      // The draft stays stored and is offered again next time.
      setDiscardError(plainError("editor.draft.discardFailed"));
    }
    setChoosing(false);
  };
  const continueDraft = () => {
    if (!o.draft) return;
    autosave.setContinued(true);
    setChoosing(false);
    editor.load(o.draft.doc);
    // Loading a baseline is no edit of the user's: nothing to save yet.
    autosave.cancel();
  };

  return (
    <>
      <EditorWorkspace
        editor={editor}
        opened={o}
        inert={choosing() || exporter.busy() || layouts.analysing()}
        toolbarEnd={
          <EditorExport
            exporter={exporter}
            clipId={clipId}
            title={o.clip.title}
            quality={o.quality}
            videoHeight={o.video.height}
            hasPreview={previewMade()}
            previewComing={previewComing()}
            analysing={layouts.analysing()}
            plan={exportPlan}
            pause={() => editor.player.pause()}
          />
        }
        notices={
          <>
            <ExportOutcome export={exporter} />
            <Show when={previewComing()}>
              <div role="status" class="alert alert-info alert-soft rounded-none text-sm" data-testid="editor-preview-coming">
                <span class="loading loading-spinner loading-xs" />
                <span>{t("editor.previewComing.body")}</span>
              </div>
            </Show>
            <Show when={o.transcript?.notice === NOT_ENGLISH && !speechNoticeDismissed()}>
              <NotEnglishNote messageKey="ui.notice.notEnglishClips" testId="editor-not-english" class="rounded-none" onDismiss={() => setSpeechNoticeDismissed(true)} />
            </Show>
            <Show when={damaged()}>
              <ErrorPanel variant="warning" error={plainError("editor.draft.damaged")} onDismiss={() => setDamaged(false)} hideSupport class="rounded-none" />
            </Show>
            <Show when={layouts.analysisError()}>
              {(e) => <ErrorPanel error={e()} context={t("editor.analysis.errorContext")} onDismiss={layouts.dismissAnalysisError} class="rounded-none" />}
            </Show>
            <Show when={discardError()}>{(e) => <ErrorPanel error={e()} onDismiss={() => setDiscardError(null)} hideSupport class="rounded-none" />}</Show>
            <Show when={saveError()}>
              {(e) => (
                <ErrorPanel
                  error={e()}
                  context={t("editor.draft.saveErrorContext")}
                  onRetry={() => autosave.retry(editor.history())}
                  retryLabel={t("editor.draft.saveRetry")}
                  class="rounded-none"
                />
              )}
            </Show>
          </>
        }
      />
      <ExportOverlay export={exporter} />
      <AnalysisOverlay layouts={layouts} />
      <Show when={choosing() && o.draft}>
        {(draft) => <ResumeDialog opened={o} draft={draft().doc} updatedAt={draft().updatedAt} onOriginal={continueOriginal} onDraft={continueDraft} />}
      </Show>
    </>
  );
}
