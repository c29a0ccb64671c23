// The help page: write to support (a problem, an idea or anything else) and
// read the conversations. Its state lives in the query (`tab`, `ticket`, and
// the contact-support link's `subject` and `details`), so the back button and
// a reload keep the view.
import { createSignal, For, Match, onMount, Show, Switch, type JSX } from "solid-js";
import { useSearchParams } from "@solidjs/router";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { formatDate, t } from "../i18n";
import { normaliseError, plainError } from "../lib/errors";
import { OfflineNotice } from "../shared/OfflineNotice";
import { online, startOnlineWatch } from "../shared/online";
import { refreshUnread } from "../shell/unread";
import { createTourSeen, Tour, type TourStep } from "../tour/Tour";
import { resetTours } from "../tour/seen";
import { ConversationView } from "./ConversationView";
import { NewMessageForm } from "./NewMessageForm";
import { formKind, KIND_ICONS, KINDS, kindShort, preFill, tabOf, type Kind, type SentThread, type Ticket } from "./records";

export const HELP_TOUR_ID = "help";

const target = (name: string) => `[data-tour="${name}"]`;
const step = (id: string, where?: string, placement?: string): TourStep => ({
  id,
  title: `help.tour.${id}.title`,
  body: `help.tour.${id}.body`,
  target: where ? target(where) : undefined,
  placement,
});

export const HELP_TOUR: TourStep[] = [
  step("intro"),
  step("kinds", "help-kinds", "right"),
  step("form", "help-form", "top"),
  step("diagnostics", "help-diagnostics", "top"),
  step("threads", "help-threads", "right"),
  step("tutorials", "help-tutorials", "bottom"),
  step("launch"),
];

function ConversationList(props: {
  /** null: this build has no support service. */
  tickets: Ticket[] | null | undefined;
  loading: boolean;
  error: unknown;
  current: string | undefined;
  onOpen: (id: string) => void;
  onRetry: () => void;
}): JSX.Element {
  return (
    <div data-tour="help-threads" data-testid="conversation-list">
      <Switch>
        <Match when={props.error}>
          <ErrorPanel error={normaliseError(props.error, plainError("help.list.loadFailed"))} hideSupport onRetry={props.onRetry} />
        </Match>
        <Match when={props.tickets === null}>
          <p class="px-2 py-3 text-sm opacity-70" data-testid="support-unavailable">
            {t("help.page.unavailable")}
          </p>
        </Match>
        <Match when={props.loading && !props.tickets}>
          <p class="flex items-center gap-2 px-2 py-3 text-sm opacity-70">
            <span class="loading loading-spinner loading-xs" />
            {t("help.list.loading")}
          </p>
        </Match>
        <Match when={props.tickets && props.tickets.length === 0}>
          <div class="rounded-box border border-dashed border-base-300 p-4 text-center">
            <p class="text-sm font-medium">{t("help.list.empty.title")}</p>
            <p class="text-xs opacity-70">{t("help.list.empty.body")}</p>
          </div>
        </Match>
        <Match when={props.tickets}>
          {(tickets) => (
            <ul class="menu w-full gap-1 p-0 [--menu-active-bg:var(--color-primary)] [--menu-active-fg:var(--color-primary-content)]">
              <For each={tickets()}>
                {(ticket) => (
                  <li>
                    <button
                      type="button"
                      class="flex items-start gap-2 text-left"
                      classList={{ "menu-active": props.current === ticket.id }}
                      aria-current={props.current === ticket.id ? "page" : undefined}
                      aria-label={ticket.unread ? `${ticket.subject} · ${t("help.list.unread")}` : undefined}
                      onClick={() => props.onOpen(ticket.id)}
                      data-testid="conversation-row"
                    >
                      <span
                        class="status mt-1.5 shrink-0"
                        classList={{ "status-primary": ticket.unread, invisible: !ticket.unread }}
                        title={ticket.unread ? t("help.list.unread") : undefined}
                      />
                      <span class="flex min-w-0 flex-1 flex-col">
                        <span class="truncate" classList={{ "font-semibold": ticket.unread }}>
                          {ticket.subject}
                        </span>
                        <span class="text-xs opacity-70">
                          {t("help.list.row", {
                            kind: kindShort(ticket.kind),
                            date: ticket.last_message_at ? formatDate(ticket.last_message_at) : "",
                          })}
                        </span>
                      </span>
                      <Show when={ticket.status === "closed"}>
                        <span class="badge badge-ghost badge-sm">{t("help.common.closed")}</span>
                      </Show>
                    </button>
                  </li>
                )}
              </For>
            </ul>
          )}
        </Match>
      </Switch>
    </div>
  );
}

export default function HelpPage(): JSX.Element {
  const [params, setParams] = useSearchParams<{ tab?: string; ticket?: string; subject?: string; details?: string }>();
  // Signals rather than a resource, which would hide the backend's error payload.
  // null once the backend says that this build has no support service.
  const [tickets, setTickets] = createSignal<Ticket[] | null | undefined>(undefined);
  const [listLoading, setListLoading] = createSignal(true);
  const [listError, setListError] = createSignal<unknown>(null);
  const [listLoaded, setListLoaded] = createSignal(false);
  let listGeneration = 0;
  const refetch = async () => {
    const mine = ++listGeneration;
    setListLoading(true);
    try {
      const answer = await invoke("list_support_tickets");
      if (mine !== listGeneration) return;
      setTickets(answer === null ? null : Array.isArray(answer) ? answer : []);
      setListError(null);
    } catch (caught) {
      if (mine === listGeneration) setListError(caught ?? plainError("help.list.loadFailed"));
    } finally {
      if (mine === listGeneration) {
        setListLoading(false);
        setListLoaded(true);
      }
    }
  };
  void refetch();
  const [created, setCreated] = createSignal<SentThread | null>(null);
  const [toursReset, setToursReset] = createSignal(false);
  const tour = createTourSeen(HELP_TOUR_ID);
  onMount(startOnlineWatch);

  const tab = () => tabOf(params.tab);
  const ticket = () => (params.ticket ? String(params.ticket) : undefined);
  const kind = (): Kind => formKind(tab() === "threads" ? "bug" : tab());

  const chooseKind = (id: Kind) => setParams({ tab: id, ticket: undefined, subject: undefined, details: undefined });
  const openTicket = (id: string) => setParams({ tab: "threads", ticket: id, subject: undefined, details: undefined });
  const startNew = () => setParams({ tab: "bug", ticket: undefined, subject: undefined, details: undefined });
  const back = () => {
    void refetch();
    setParams({ tab: "threads", ticket: undefined });
  };
  const opened = (thread: SentThread) => {
    setCreated(thread);
    void refetch();
    void refreshUnread();
    openTicket(thread.ticket.id);
  };

  return (
    <div class="mx-auto flex w-full max-w-6xl flex-col gap-4 p-4 lg:p-6" data-testid="help-page">
      <header class="flex flex-wrap items-end justify-between gap-3">
        <div>
          <p class="text-xs font-semibold uppercase tracking-wide text-primary">{t("help.page.eyebrow")}</p>
          <h2 class="text-2xl font-bold">{t("help.page.title")}</h2>
        </div>
        <button
          type="button"
          class="btn btn-sm"
          data-tour="help-tutorials"
          disabled={toursReset()}
          onClick={() => {
            resetTours();
            setToursReset(true);
          }}
        >
          <Show when={toursReset()} fallback={t("help.tutorials.replay")}>
            <Icon name="tick" class="size-4 text-success" />
            {t("help.tutorials.reset")}
          </Show>
        </button>
      </header>
      <OfflineNotice when={true} message={t("help.page.offline")} />
      <div class="grid gap-4 lg:grid-cols-[18rem_1fr] lg:gap-6">
        <aside class="flex flex-col gap-4" classList={{ "max-lg:hidden": ticket() !== undefined }}>
          <ul
            class="menu w-full gap-1 rounded-box bg-base-200 p-2 [--menu-active-bg:var(--color-primary)] [--menu-active-fg:var(--color-primary-content)]"
            data-tour="help-kinds"
          >
            <For each={KINDS}>
              {(id) => {
                const current = () => tab() === id && ticket() === undefined;
                return (
                  <li>
                    <button
                      type="button"
                      classList={{ "menu-active": current() }}
                      aria-current={current() ? "page" : undefined}
                      onClick={() => chooseKind(id)}
                    >
                      <Icon name={KIND_ICONS[id]} class="size-4" />
                      {t(`help.kind.${id}.label`)}
                    </button>
                  </li>
                );
              }}
            </For>
          </ul>
          <div class="flex flex-col gap-2">
            <h3 class="px-2 text-xs font-semibold uppercase tracking-wide opacity-60">{t("help.nav.conversations")}</h3>
            <ConversationList
              tickets={tickets()}
              loading={listLoading()}
              error={listError()}
              current={ticket()}
              onOpen={openTicket}
              onRetry={() => void refetch()}
            />
          </div>
        </aside>
        <div class="min-w-0 rounded-box border border-base-300 bg-base-100 p-4 lg:p-6">
          <Show
            when={ticket()}
            fallback={
              <Show when={kind()} keyed>
                {(k) => (
                  <NewMessageForm
                    kind={k}
                    preFill={preFill(tab(), params.subject, params.details)}
                    online={online()}
                    available={tickets() !== null}
                    onOpened={opened}
                  />
                )}
              </Show>
            }
          >
            {(id) => (
              <ConversationView
                ticketId={id()}
                online={online()}
                initial={created()}
                onChanged={() => void refetch()}
                onStartNew={startNew}
                onBack={back}
              />
            )}
          </Show>
        </div>
      </div>
      <Tour
        open={!tour.seen() && ticket() === undefined && tab() !== "threads" && listLoaded()}
        steps={HELP_TOUR}
        onEnd={tour.finish}
      />
    </div>
  );
}
