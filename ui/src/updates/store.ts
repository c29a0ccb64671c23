// The page's one update store: a check at start and every six hours, the
// offer the backend reported, and the install it runs. Only the backend's own
// reply makes an offer, and an install is only ever asked of the backend for
// the offer it made (it keeps that update and verifies its package itself).
import { createSignal } from "solid-js";
import { invoke, listen } from "../bridge";
import { formatBytes, formatPercent, t } from "../i18n";
import { eventError, normaliseError, plainError, supportableError, type ErrorPayload } from "../lib/errors";
import { PRODUCT_SITE } from "../lib/config";

export const CHECK_INTERVAL_MS = 21_600_000;
export const PROGRESS_EVENT = "update://progress";

export interface UpdateOffer {
  version: string;
  notes: string;
  pub_date: string | null;
}

import type { UpdateProgress } from "../bridge/eventTypes";
export type { UpdateProgress };

// "unreachable": no answer came (offline, the service down); a quiet state,
// not a failure, and an earlier offer stays.
export type CheckState = "idle" | "checking" | "available" | "current" | "unreachable" | "failed";

const [offer, setOffer] = createSignal<UpdateOffer | null>(null);
const [checkState, setCheckState] = createSignal<CheckState>("idle");
const [checkError, setCheckError] = createSignal<ErrorPayload | null>(null);
const [installing, setInstalling] = createSignal(false);
const [installError, setInstallError] = createSignal<ErrorPayload | null>(null);
const [progress, setProgress] = createSignal<UpdateProgress | null>(null);
const [dismissed, setDismissed] = createSignal<string | null>(null);

export { offer, checkState, checkError, installing, installError, progress, dismissed };

let started = false;
let running: Promise<void> | null = null;
let timer: ReturnType<typeof setInterval> | null = null;
let stopListening: (() => void) | null = null;

/** Sent to the backend's update log; never waited for, its failure ignored. */
function note(text: string): void {
  invoke("note_update", { note: text }).catch(() => {});
}

/** Whether the backend says that the update service gave no answer at all. */
function isUnreachable(reply: unknown): boolean {
  return typeof reply === "object" && reply !== null && (reply as { unreachable?: unknown }).unreachable === true;
}

/** The reply's offer, or undefined when the reply is not one the backend makes. */
function readOffer(reply: unknown): UpdateOffer | null | undefined {
  if (reply === null) return null;
  if (typeof reply !== "object" || Array.isArray(reply)) return undefined;
  const { version, notes, pub_date } = reply as Record<string, unknown>;
  if (typeof version !== "string" || version.trim() === "") return undefined;
  return {
    version,
    notes: typeof notes === "string" ? notes : "",
    pub_date: typeof pub_date === "string" && pub_date !== "" ? pub_date : null,
  };
}

function onProgress(payload: UpdateProgress | null | undefined): void {
  if (!payload || typeof payload !== "object") return;
  if (payload.status === "failed") {
    setInstallError(eventError(payload.error, supportableError("updates.install.failed")));
    setInstalling(false);
    setProgress(null);
    return;
  }
  setProgress(payload);
}

export function startUpdates(): void {
  if (started) return;
  started = true;
  listen(PROGRESS_EVENT, onProgress)
    .then((stop) => {
      if (started) stopListening = stop;
      else stop();
    })
    .catch(() => {});
  void checkForUpdate({ scheduled: true });
  timer = setInterval(() => void checkForUpdate({ scheduled: true }), CHECK_INTERVAL_MS);
}

/**
 * Asks for an update. The page's own checks are `scheduled`: the backend asks
 * the service once per start of the application (and then every few hours)
 * and answers a page that loads later from that; the user's check always asks.
 */
export function checkForUpdate(options: { scheduled?: boolean } = {}): Promise<void> {
  if (running) return running;
  if (installing()) return Promise.resolve();
  setCheckState("checking");
  setCheckError(null);
  running = invoke("check_for_update", options.scheduled ? { scheduled: true } : {})
    .then((reply) => {
      if (isUnreachable(reply)) {
        setCheckState("unreachable");
        return;
      }
      const found = readOffer(reply);
      // A reply that is no offer and no "up to date" is a failed check.
      if (found === undefined) throw null;
      setOffer(found);
      setCheckState(found ? "available" : "current");
    })
    .catch((caught) => {
      setCheckState("failed");
      setCheckError(normaliseError(caught, plainError("updates.check.failed")));
    })
    .finally(() => {
      running = null;
    });
  return running;
}

export async function installUpdate(): Promise<void> {
  if (installing()) return;
  const offered = offer();
  note(`install clicked for ${offered ? offered.version : "nothing"}`);
  // Nothing the backend offered, nothing to install.
  if (!offered) return;
  try {
    setInstalling(true);
    setInstallError(null);
    setProgress(null);
  } catch (caught) {
    note(`interface error while showing progress: ${caught instanceof Error ? caught.message : String(caught)}`);
  }
  note("install state set; invoking");
  try {
    await invoke("install_update");
    note("install started");
  } catch (caught) {
    const error = normaliseError(caught, supportableError("updates.install.failed"));
    setInstallError(error);
    note(`install refused: ${error.message}`);
    setProgress(null);
    setInstalling(false);
  }
}

/** Hides the notice for this version until the page is loaded again. */
export function dismissUpdate(version: string): void {
  setDismissed(version);
}

/** The notice shows while installing, or for an offer the user has not closed. */
export function noticeShown(): boolean {
  const current = offer();
  return current !== null && (installing() || current.version !== dismissed());
}

// Each reader takes what an event may lack: a count not sent yet reads as 0.
type ProgressReading = Partial<UpdateProgress> | null;

export function progressText(value: ProgressReading): string {
  if (value?.status === "installing") return t("updates.banner.installing");
  const fraction = progressFraction(value);
  if (fraction !== null && value?.total_bytes) {
    return t("updates.banner.downloading", { percent: formatPercent((value.downloaded_bytes ?? 0) / value.total_bytes) });
  }
  return t("updates.banner.downloadingSize", { size: formatBytes(value?.downloaded_bytes ?? 0) });
}

/** Downloaded ÷ total within 0..1, or null for an indeterminate bar. */
export function progressFraction(value: ProgressReading): number | null {
  const total = value?.total_bytes;
  if (typeof total !== "number" || total <= 0) return null;
  const fraction = (value?.downloaded_bytes ?? 0) / total;
  if (!Number.isFinite(fraction)) return null;
  return Math.min(1, Math.max(0, fraction));
}

/** The product's download page in the interface language. */
export function downloadPageUrl(language: string): string {
  return `${PRODUCT_SITE}${language === "en" ? "" : `/${language}`}/download/`;
}

/** Tests start from a clean store. */
export function resetUpdatesForTests(): void {
  if (timer) clearInterval(timer);
  stopListening?.();
  timer = null;
  stopListening = null;
  started = false;
  running = null;
  setOffer(null);
  setCheckState("idle");
  setCheckError(null);
  setInstalling(false);
  setInstallError(null);
  setProgress(null);
  setDismissed(null);
}
