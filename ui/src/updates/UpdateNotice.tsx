// The update notice at the top of every screen, the release notes dialog and
// the update row of the settings' About section. Release notes and versions
// come from the update service and are shown as text only.
import { createSignal, Show, type Accessor, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { ExternalLink } from "../components/ExternalLink";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { ContactSupportLink, InlineError } from "../components/support";
import { formatDate, language, t } from "../i18n";
import { Rich } from "../i18n/Rich";
import type { Job } from "../lib/types";
import { useRunningJob } from "../shell/runningJob";
import {
  checkError,
  checkForUpdate,
  checkState,
  dismissed,
  dismissUpdate,
  downloadPageUrl,
  installError,
  installing,
  installUpdate,
  noticeShown,
  offer,
  progress,
  progressFraction,
  progressText,
  type UpdateOffer,
} from "./store";

export function ReleaseNotesDialog(props: { offer: UpdateOffer | null; open: boolean; onClose: () => void }): JSX.Element {
  const notes = () => props.offer?.notes.trim() ?? "";
  return (
    <Modal open={props.open} onClose={props.onClose}>
      <div class="flex flex-col gap-3" data-testid="release-notes">
        <h3 class="text-lg font-bold">{t("updates.notes.title", { version: props.offer?.version ?? "" })}</h3>
        <Show when={props.offer?.pub_date}>
          {(date) => <p class="text-sm opacity-70">{t("updates.notes.released", { date: formatDate(date()) })}</p>}
        </Show>
        <Show when={notes() !== ""} fallback={<p class="opacity-70">{t("updates.notes.empty")}</p>}>
          <p class="max-h-[60vh] overflow-y-auto whitespace-pre-wrap break-words" data-testid="release-notes-text">
            {notes()}
          </p>
        </Show>
        <div class="modal-action mt-2">
          <button type="button" class="btn" onClick={props.onClose}>
            {t("common.close")}
          </button>
        </div>
      </div>
    </Modal>
  );
}

/** Determinate at the downloaded share when the total is known, else indeterminate. */
export function UpdateProgressBar(props: { class?: string }): JSX.Element {
  const fraction = () => progressFraction(progress());
  return (
    <Show when={fraction() !== null} fallback={<progress class={`progress progress-primary ${props.class ?? ""}`} />}>
      <progress class={`progress progress-primary ${props.class ?? ""}`} value={Math.round((fraction() ?? 0) * 1000)} max={1000} />
    </Show>
  );
}

function InstallButton(props: { job: Accessor<Job | null>; class?: string }): JSX.Element {
  return (
    <button
      type="button"
      class={`btn btn-primary btn-sm ${props.class ?? ""}`}
      disabled={installing() || props.job() !== null || offer() === null}
      onClick={() => void installUpdate()}
    >
      <Show when={installing()}>
        <span class="loading loading-spinner loading-xs" />
      </Show>
      {t("updates.banner.install")}
    </button>
  );
}

export function UpdateNotice(props: { compact?: boolean }): JSX.Element {
  const { job } = useRunningJob();
  const [notesOpen, setNotesOpen] = createSignal(false);
  return (
    <Show when={noticeShown() ? offer() : null}>
      {(current) => (
        <div
          class={props.compact ? "w-full px-1 pt-2" : "sticky top-0 z-20 flex justify-center px-4 pt-3"}
          data-testid="update-notice"
        >
          <div
            role="status"
            class="alert alert-info alert-soft w-full items-start shadow-sm"
            classList={{ "max-w-3xl": !props.compact, "py-2 px-3": props.compact }}
          >
            <Icon name="download" class="size-5 shrink-0 mt-0.5" />
            <div class="flex min-w-0 flex-1 flex-col gap-1.5">
              <p class="font-medium break-words">{t("updates.banner.available", { version: current().version })}</p>
              <Show when={installing()}>
                <UpdateProgressBar class="w-full max-w-sm" />
                <p class="text-sm opacity-80" aria-live="polite">
                  {progressText(progress())}
                </p>
              </Show>
              <Show when={!installing() && job()}>
                <p class="text-sm opacity-80">{t("updates.banner.busy")}</p>
              </Show>
              <Show when={installError()}>
                {(error) => (
                  <div class="flex flex-wrap items-center gap-2 text-sm text-error" data-testid="update-install-error">
                    <InlineError error={error()} />
                    <Show when={error().support}>
                      <ContactSupportLink error={error()} context={t("updates.banner.errorContext")} class="link link-hover" />
                    </Show>
                  </div>
                )}
              </Show>
              <p class="text-xs opacity-70">
                <Rich
                  key="updates.banner.fallback"
                  tags={{
                    link: (children) => (
                      <ExternalLink href={downloadPageUrl(language())} class="link">
                        {children}
                      </ExternalLink>
                    ),
                  }}
                />
              </p>
            </div>
            <div class="flex shrink-0 flex-wrap items-center justify-end gap-1">
              <button type="button" class="btn btn-ghost btn-sm" onClick={() => setNotesOpen(true)}>
                {t("updates.banner.whatsNew")}
              </button>
              <InstallButton job={job} />
              <Show when={!installing()}>
                <button
                  type="button"
                  class="btn btn-ghost btn-sm btn-square"
                  aria-label={t("common.dismiss")}
                  title={t("common.dismiss")}
                  onClick={() => dismissUpdate(current().version)}
                >
                  <Icon name="close" class="size-4" />
                </button>
              </Show>
            </div>
          </div>
          <ReleaseNotesDialog offer={current()} open={notesOpen()} onClose={() => setNotesOpen(false)} />
        </div>
      )}
    </Show>
  );
}

/**
 * The update row of the About section. A development build checks for
 * nothing; without `debugBuild` the row asks the backend which build it is.
 */
export function UpdateRow(props: { debugBuild?: boolean }): JSX.Element {
  const [askedDebug, setAskedDebug] = createSignal(false);
  if (props.debugBuild === undefined) {
    invoke("about_info")
      .then((info) => setAskedDebug(info?.debug_build === true))
      .catch(() => {});
  }
  const debugBuild = () => props.debugBuild ?? askedDebug();
  const { job } = useRunningJob();
  const [notesOpen, setNotesOpen] = createSignal(false);
  const hiddenInstallError = () => {
    const current = offer();
    return current !== null && current.version === dismissed() && !installing() ? installError() : null;
  };
  return (
    <div class="flex flex-col gap-2" data-testid="update-row">
      <Show when={!debugBuild()} fallback={<p class="text-sm opacity-75">{t("updates.check.devBuild")}</p>}>
        <div class="flex flex-wrap items-center gap-2">
          <div class="flex min-w-0 flex-1 flex-wrap items-center gap-2 text-sm">
            <Show when={installing()}>
              <span class="loading loading-spinner loading-xs" />
              <span>{progressText(progress())}</span>
              <UpdateProgressBar class="w-32" />
            </Show>
            <Show when={!installing() && checkState() === "checking"}>
              <span class="loading loading-spinner loading-xs" />
              <span>{t("updates.check.checking")}</span>
            </Show>
            <Show when={!installing() && checkState() !== "checking" ? offer() : null}>
              {(current) => (
                <>
                  <span>{t("updates.banner.available", { version: current().version })}</span>
                  <button type="button" class="btn btn-ghost btn-xs" onClick={() => setNotesOpen(true)}>
                    {t("updates.banner.whatsNew")}
                  </button>
                  <InstallButton job={job} class="btn-xs" />
                  <ReleaseNotesDialog offer={current()} open={notesOpen()} onClose={() => setNotesOpen(false)} />
                </>
              )}
            </Show>
            <Show when={!installing() && checkState() === "current" && !offer()}>
              <Icon name="tick" class="size-4 text-success" />
              <span>{t("updates.check.current")}</span>
            </Show>
            <Show when={!installing() && checkState() === "unreachable" && !offer()}>
              <span class="opacity-75" data-testid="update-unreachable">
                {t("updates.check.unreachable")}
              </span>
            </Show>
          </div>
          <button
            type="button"
            class="btn btn-sm"
            disabled={checkState() === "checking" || installing()}
            onClick={() => void checkForUpdate()}
          >
            {t("updates.check.button")}
          </button>
        </div>
        <Show when={checkState() === "failed" ? checkError() : null}>
          {(error) => (
            <ErrorPanel error={error()} context={t("updates.check.errorContext")} onRetry={() => void checkForUpdate()} />
          )}
        </Show>
        <Show when={hiddenInstallError()}>
          {(error) => <ErrorPanel error={error()} context={t("updates.banner.errorContext")} />}
        </Show>
      </Show>
    </div>
  );
}
