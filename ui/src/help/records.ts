// The help page's records and rules: message kinds, the query, limits, and
// what of a support service's answer the page may load or open. Everything
// a reply carries is shown as text; its images load only from web addresses
// (the page's security policy admits the support service's own), and only
// web addresses are ever opened.
import { t } from "../i18n";
import type { Ticket } from "../bridge/commandTypes";
import type { ErrorPayload } from "../lib/errors";

export const KINDS = ["bug", "feature", "other"] as const;
export type Kind = (typeof KINDS)[number];
export type Tab = Kind | "threads";

export const KIND_ICONS = { bug: "bug", feature: "bulb", other: "chat" } as const;

export const SUBJECT_MAX = 120;
export const BODY_MAX = 5000;
export const MAX_SCREENSHOTS = 3;
// The backend's limit on one screenshot, in megabytes.
export const SCREENSHOT_MAX_MB = 5;
export const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "webp", "gif"];
export const THREAD_REFRESH_MS = 20_000;

// A conversation's summary is the record the backend writes.
export type { Ticket };

export interface Attachment {
  id?: string;
  url: string;
}

export interface TicketMessage {
  id?: string;
  author_kind: string;
  author_label: string;
  body: string;
  created_at: string;
  attachments: Attachment[];
  diagnostics: string | null;
}

export interface TicketThread {
  ticket: Ticket;
  messages: TicketMessage[];
}

/** A screenshot that did not reach the service, and why in the user's words. */
export interface Unattached {
  name: string;
  message: string;
}

/** What sending a message answers: the thread after the send and the screenshots left out. */
export interface SentThread extends TicketThread {
  unattached?: Unattached[];
}

/** The screenshots a send left out; none when the reply names none. */
export function unattachedOf(reply: SentThread | null | undefined): Unattached[] {
  const list = reply?.unattached;
  return Array.isArray(list) ? list.filter((u) => typeof u?.name === "string" && typeof u?.message === "string") : [];
}

export function isKind(value: unknown): value is Kind {
  return typeof value === "string" && (KINDS as readonly string[]).includes(value);
}

/** The `tab` query parameter; anything unknown means a problem report. */
export function tabOf(value: unknown): Tab {
  return value === "threads" || isKind(value) ? value : "bug";
}

/** The kind whose texts a form shows: an unknown one takes the problem report's. */
export function formKind(value: unknown): Kind {
  return isKind(value) ? value : "bug";
}

/** The kind's short name in lists: an unknown one is a plain message. */
export function kindShort(value: unknown): string {
  return t(`help.kind.${isKind(value) ? value : "other"}.short`);
}

export function counterShown(length: number, max: number): boolean {
  return length > max * 0.8;
}

export function canSend(subject: string, body: string, sending: boolean, online: boolean): boolean {
  const s = subject.trim();
  const b = body.trim();
  return s !== "" && b !== "" && subject.length <= SUBJECT_MAX && body.length <= BODY_MAX && !sending && online;
}

/** Picked paths added in order after the current ones, without repeats, up to the limit. */
export function addScreenshots(current: readonly string[], picked: readonly string[]): string[] {
  const out = [...current];
  for (const path of picked) {
    if (out.length >= MAX_SCREENSHOTS) break;
    if (!out.includes(path)) out.push(path);
  }
  return out;
}

export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/**
 * The address of a remote attachment to load and open: web addresses only,
 * never this page's own origin (which serves local files).
 */
export function remoteImageUrl(url: unknown, pageOrigin: string): string | null {
  if (typeof url !== "string") return null;
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return null;
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return null;
  if (parsed.origin === pageOrigin) return null;
  return parsed.href;
}

/** Computer details sent with a message: the record, the raw text when it is no JSON object, or none. */
export function parseDetails(text: string | null | undefined): Record<string, unknown> | string | null {
  if (typeof text !== "string" || text.trim() === "") return null;
  try {
    const value: unknown = JSON.parse(text);
    if (value !== null && typeof value === "object" && !Array.isArray(value)) return value as Record<string, unknown>;
  } catch {
    /* shown as it was sent */
  }
  return text;
}

export function authorName(message: TicketMessage): string {
  if (message.author_kind === "customer") return t("help.thread.you");
  return typeof message.author_label === "string" && message.author_label.trim() !== "" ? message.author_label : "Brolvek";
}

export interface PreFill {
  subject: string;
  body: string;
}

/** Only a problem report with `details` takes the contact-support link's pre-fill. */
export function preFill(tab: Tab, subject: string | undefined, details: string | undefined): PreFill | null {
  if (tab !== "bug" || !details) return null;
  return {
    subject: subject || t("errors.report.subjectGeneric"),
    body: t("errors.report.bodyQuoted", { message: details }),
  };
}

export type { ErrorPayload };
