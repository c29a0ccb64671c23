// A link opened by the system's default handler; if that fails, a new
// window without a referrer. Only web, mail and phone links are ever opened:
// addresses can come from outside (support replies), and any other scheme
// could run code or reach local files.
import type { JSX } from "solid-js";
import { invoke } from "../bridge";

const OPENABLE = /^(https?:\/\/|mailto:|tel:)/i;

export function isOpenableLink(href: string): boolean {
  return OPENABLE.test(href.trim());
}

export function openExternal(href: string): void {
  if (!isOpenableLink(href)) return;
  invoke("plugin:opener|open_url", { url: href }).catch(() => {
    window.open(href, "_blank", "noopener,noreferrer");
  });
}

/**
 * For addresses that come from outside (support replies): web addresses only,
 * and only through the system's opener, never in a window of the page's own.
 */
export function openWebLink(href: string): void {
  if (!/^https?:\/\//i.test(href.trim())) return;
  invoke("plugin:opener|open_url", { url: href.trim() }).catch(() => {});
}

export function ExternalLink(props: { href: string; class?: string; children: JSX.Element }): JSX.Element {
  return (
    <a
      href={isOpenableLink(props.href) ? props.href : undefined}
      class={props.class}
      rel="noreferrer noopener"
      target="_blank"
      onClick={(e) => {
        e.preventDefault();
        openExternal(props.href);
      }}
    >
      {props.children}
    </a>
  );
}
