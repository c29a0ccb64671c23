// One support conversation: its messages, refreshed quietly every 20 s while
// the window is visible, and a composer while it is open. Bodies, author
// labels and details come from the support service and are shown as text.
import { createEffect, createSignal, For, on, onCleanup, onMount, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { openWebLink } from "../components/ExternalLink";
import { Icon } from "../components/Icon";
import { formatDateTime, t } from "../i18n";
import { normaliseError, plainError, type ErrorPayload } from "../lib/errors";
import { SUPPORT_EMAIL } from "../lib/config";
import { refreshUnread } from "../shell/unread";
import {
  authorName,
  kindShort,
  parseDetails,
  remoteImageUrl,
  THREAD_REFRESH_MS,
  unattachedOf,
  type SentThread,
  type TicketMessage,
  type TicketThread,
  type Unattached,
} from "./records";
import { ScreenshotPicker } from "./ScreenshotPicker";
import { SentComputerDetails } from "./ComputerDetails";

function Thumbnail(props: { url: string }): JSX.Element {
  const [broken, setBroken] = createSignal(false);
  return (
    <Show when={!broken()}>
      <button
        type="button"
        class="overflow-hidden rounded-box border border-base-300 bg-base-100"
        title={props.url}
        onClick={() => openWebLink(props.url)}
      >
        <img
          src={props.url}
          alt={t("help.thread.attachmentAlt")}
          class="h-24 w-auto max-w-40 object-cover"
          loading="lazy"
          referrerPolicy="no-referrer"
          onError={() => setBroken(true)}
        />
      </button>
    </Show>
  );
}

function Message(props: { message: TicketMessage }): JSX.Element {
  const own = () => props.message.author_kind === "customer";
  const images = () =>
    (Array.isArray(props.message.attachments) ? props.message.attachments : [])
      .map((a) => remoteImageUrl(a?.url, location.origin))
      .filter((url): url is string => url !== null);
  const details = () => parseDetails(props.message.diagnostics);
  return (
    <li class="chat" classList={{ "chat-end": own(), "chat-start": !own() }} data-testid="message">
      <div class="chat-header flex gap-2 text-xs">
        <span class="font-medium">{authorName(props.message)}</span>
        <time class="opacity-60">{props.message.created_at ? formatDateTime(props.message.created_at) : ""}</time>
      </div>
      <div
        class="chat-bubble max-w-[85%] whitespace-pre-wrap break-words"
        classList={{ "chat-bubble-primary": own() }}
        data-testid="message-body"
      >
        {typeof props.message.body === "string" ? props.message.body : ""}
      </div>
      <Show when={images().length > 0}>
        <div class="chat-footer mt-1 flex flex-wrap gap-2 opacity-100">
          <For each={images()}>{(url) => <Thumbnail url={url} />}</For>
        </div>
      </Show>
      <Show when={details()}>
        {(sent) => (
          <div class="chat-footer mt-1 w-full max-w-[85%] opacity-100">
            <details class="collapse collapse-arrow border border-base-300 bg-base-100">
              <summary class="collapse-title min-h-0 py-2 text-sm">{t("help.thread.specsSummary")}</summary>
              <div class="collapse-content">
                <SentComputerDetails details={sent()} />
              </div>
            </details>
          </div>
        )}
      </Show>
    </li>
  );
}

/** Said after a send that left screenshots out: which ones, and why. */
function UnattachedNotice(props: { items: Unattached[]; onDismiss: () => void }): JSX.Element {
  return (
    <div role="alert" class="alert alert-warning alert-soft items-start" data-testid="unattached">
      <Icon name="warning" class="mt-0.5 size-5 shrink-0" />
      <div class="flex min-w-0 flex-1 flex-col gap-1">
        <p class="font-medium">{t("help.attachments.notAttached", { count: props.items.length })}</p>
        <ul class="flex flex-col gap-0.5 text-sm">
          <For each={props.items}>
            {(item) => (
              <li class="break-words">
                <span class="font-medium">{item.name}</span>: {item.message}
              </li>
            )}
          </For>
        </ul>
      </div>
      <button type="button" class="btn btn-ghost btn-xs btn-square" aria-label={t("common.dismiss")} title={t("common.dismiss")} onClick={props.onDismiss}>
        <Icon name="close" class="size-3" />
      </button>
    </div>
  );
}

export function ConversationView(props: {
  ticketId: string;
  online: boolean;
  initial: SentThread | null;
  onChanged: () => void;
  onStartNew: () => void;
  onBack: () => void;
}): JSX.Element {
  const [thread, setThread] = createSignal<TicketThread | null>(null);
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal<ErrorPayload | null>(null);
  const [reply, setReply] = createSignal("");
  const [screenshots, setScreenshots] = createSignal<string[]>([]);
  const [sending, setSending] = createSignal(false);
  const [sendError, setSendError] = createSignal<ErrorPayload | null>(null);
  const [unattached, setUnattached] = createSignal<Unattached[]>([]);
  let generation = 0;

  const markRead = async (id: string) => {
    try {
      await invoke("mark_support_read", { ticketId: id });
      await refreshUnread();
      props.onChanged();
    } catch {
      /* the next load tries again */
    }
  };

  const load = async (quiet: boolean) => {
    const id = props.ticketId;
    const mine = ++generation;
    if (!quiet) setLoading(true);
    try {
      const answer = await invoke("support_thread", { ticketId: id });
      if (mine !== generation || id !== props.ticketId) return;
      setThread(answer);
      setError(null);
      if (answer?.ticket?.unread) void markRead(id);
    } catch (caught) {
      if (mine !== generation || quiet) return;
      setError(normaliseError(caught, plainError("help.thread.loadFailed")));
    } finally {
      if (mine === generation) setLoading(false);
    }
  };

  createEffect(
    on(
      () => props.ticketId,
      (id) => {
        generation++;
        setReply("");
        setScreenshots([]);
        setSendError(null);
        setError(null);
        const seed = props.initial;
        setUnattached(seed && seed.ticket?.id === id ? unattachedOf(seed) : []);
        if (seed && seed.ticket?.id === id) {
          setThread(seed);
          setLoading(false);
        } else {
          setThread(null);
          void load(false);
        }
      },
    ),
  );

  onMount(() => {
    const timer = setInterval(() => {
      if (document.visibilityState !== "hidden" && !sending()) void load(true);
    }, THREAD_REFRESH_MS);
    onCleanup(() => clearInterval(timer));
  });

  const send = async (e?: Event) => {
    e?.preventDefault();
    const body = reply().trim();
    if (body === "" || sending() || !props.online) return;
    setSending(true);
    setSendError(null);
    const id = props.ticketId;
    try {
      const answer = await invoke("post_support_message", { ticketId: id, body, images: screenshots() });
      if (id !== props.ticketId) return;
      generation++;
      setThread(answer);
      setUnattached(unattachedOf(answer));
      setReply("");
      setScreenshots([]);
      props.onChanged();
    } catch (caught) {
      setSendError(normaliseError(caught, plainError("help.thread.replyFailed", { email: SUPPORT_EMAIL })));
    } finally {
      setSending(false);
    }
  };

  const closed = () => thread()?.ticket?.status === "closed";
  const composerOff = () => sending() || !props.online;

  return (
    <section class="flex min-h-0 flex-col gap-4" data-testid="conversation">
      <Show when={error() && !thread()}>
        <ErrorPanel error={error()!} hideSupport onRetry={() => void load(false)} />
      </Show>
      <Show when={loading() && !thread()}>
        <div class="flex justify-center p-8">
          <span class="loading loading-spinner loading-md" />
        </div>
      </Show>
      <Show when={thread()}>
        {(current) => (
          <>
            <header class="flex items-start gap-2 border-b border-base-300 pb-3">
              <button
                type="button"
                class="btn btn-ghost btn-sm btn-square lg:hidden"
                aria-label={t("help.thread.back")}
                title={t("help.thread.back")}
                onClick={props.onBack}
              >
                <Icon name="arrowLeft" class="size-4" />
              </button>
              <div class="min-w-0 flex-1">
                <h2 class="text-lg font-semibold break-words" data-testid="conversation-subject">
                  {current().ticket?.subject}
                </h2>
                <p class="text-xs opacity-70">
                  {t("help.thread.header", {
                    kind: kindShort(current().ticket?.kind),
                    date: current().ticket?.created_at ? formatDateTime(current().ticket.created_at) : "",
                  })}
                </p>
              </div>
              <Show when={closed()}>
                <span class="badge badge-ghost">{t("help.common.closed")}</span>
              </Show>
            </header>
            <ul class="flex flex-col gap-3" data-testid="messages">
              <For each={Array.isArray(current().messages) ? current().messages : []}>{(message) => <Message message={message} />}</For>
            </ul>
            <Show when={unattached().length > 0}>
              <UnattachedNotice items={unattached()} onDismiss={() => setUnattached([])} />
            </Show>
            <Show
              when={!closed()}
              fallback={
                <div class="flex flex-wrap items-center gap-3 rounded-box bg-base-200 p-4" data-testid="closed-notice">
                  <p class="flex-1 text-sm">{t("help.thread.closedNotice")}</p>
                  <button type="button" class="btn btn-sm btn-primary" onClick={props.onStartNew}>
                    {t("help.thread.startNew")}
                  </button>
                </div>
              }
            >
              <form class="flex flex-col gap-2 border-t border-base-300 pt-3" onSubmit={(e) => void send(e)} data-testid="composer">
                <textarea
                  class="textarea min-h-24 w-full"
                  name="reply"
                  placeholder={props.online ? t("help.thread.placeholder") : t("help.thread.placeholderOffline")}
                  value={reply()}
                  disabled={composerOff()}
                  onInput={(e) => setReply(e.currentTarget.value)}
                />
                <Show when={sendError()}>{(e) => <ErrorPanel error={e()} hideSupport />}</Show>
                <div class="flex flex-wrap items-start justify-between gap-2">
                  <ScreenshotPicker paths={screenshots()} disabled={composerOff()} onChange={setScreenshots} />
                  <button type="submit" class="btn btn-primary btn-sm" disabled={composerOff() || reply().trim() === ""}>
                    <Show when={sending()} fallback={<Icon name="send" class="size-4" />}>
                      <span class="loading loading-spinner loading-xs" />
                    </Show>
                    {t("help.thread.send")}
                  </button>
                </div>
              </form>
            </Show>
          </>
        )}
      </Show>
    </section>
  );
}
