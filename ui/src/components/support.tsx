// The support hint and contact-support link that follow supportable errors.
// Inside the router the link opens the help page with a pre-filled report;
// outside it (the setup gate) it is an e-mail link.
import { createContext, useContext, type JSX } from "solid-js";
import { A } from "@solidjs/router";
import { t } from "../i18n";
import { SUPPORT_EMAIL } from "../lib/config";
import type { ErrorPayload } from "../lib/errors";
import { ExternalLink } from "./ExternalLink";

/** True where no router is available; the setup gate provides it. */
export const OutsideRouter = createContext(false);

export function supportHint(outside: boolean): string {
  return outside ? t("errors.supportHintWithEmail", { email: SUPPORT_EMAIL }) : t("errors.supportHint");
}

export function reportSubject(context?: string): string {
  return context ? t("errors.report.subject", { context }) : t("errors.report.subjectGeneric");
}

export function helpReportHref(error: ErrorPayload, context?: string): string {
  const query = new URLSearchParams({ tab: "bug", subject: reportSubject(context), details: error.message });
  return `/help?${query.toString()}`;
}

export function supportMailto(error: ErrorPayload, context?: string): string {
  const subject = encodeURIComponent(reportSubject(context));
  const body = encodeURIComponent(t("errors.report.body", { message: error.message }));
  return `mailto:${SUPPORT_EMAIL}?subject=${subject}&body=${body}`;
}

/** The message, followed by the support hint when the error is supportable. */
export function InlineError(props: { error: ErrorPayload }): JSX.Element {
  const outside = useContext(OutsideRouter);
  return (
    <span>
      {props.error.message}
      {props.error.support ? ` ${supportHint(outside)}` : ""}
    </span>
  );
}

export function ContactSupportLink(props: { error: ErrorPayload; context?: string; class?: string }): JSX.Element {
  const outside = useContext(OutsideRouter);
  return outside ? (
    <ExternalLink href={supportMailto(props.error, props.context)} class={props.class ?? "btn btn-sm btn-ghost"}>
      {t("errors.emailSupport")}
    </ExternalLink>
  ) : (
    <A href={helpReportHref(props.error, props.context)} class={props.class ?? "btn btn-sm btn-ghost"}>
      {t("errors.contactSupport")}
    </A>
  );
}
