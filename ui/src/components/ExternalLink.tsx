// A link opened by the system's default handler; if that fails, a new
// window without a referrer.
import type { JSX } from "solid-js";
import { invoke } from "../bridge";

export function openExternal(href: string): void {
  invoke("plugin:opener|open_url", { url: href }).catch(() => {
    window.open(href, "_blank", "noopener,noreferrer");
  });
}

export function ExternalLink(props: { href: string; class?: string; children: JSX.Element }): JSX.Element {
  return (
    <a
      href={props.href}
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
