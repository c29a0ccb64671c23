// The frame around every page: sidebar, navigation bar, and the page in a
// scrolling main area. The clip editor takes the whole window instead.
import { For, onCleanup, onMount, Show, type JSX } from "solid-js";
import { useLocation } from "@solidjs/router";
import logoUrl from "../assets/logo.svg";
import { Icon } from "../components/Icon";
import { LanguageSelect } from "../components/LanguageSelect";
import { ThemeToggle } from "../components/ThemeToggle";
import { formatNumber, t } from "../i18n";
import { isCurrentItem, NAV_ITEMS, pageTitleKey, TUNE_PERFORMANCE, type NavItem } from "./navigation";
import { startUnreadCounter, unreadCount } from "./unread";
import { UpdateNotice } from "../updates/UpdateNotice";
import { TypedPathHost } from "../shared/TypedPath";

const DRAWER_ID = "app-drawer";

function closeDrawer() {
  const toggle = document.getElementById(DRAWER_ID) as HTMLInputElement | null;
  if (toggle) toggle.checked = false;
}

// Below this width the sidebar slides over the page instead of standing beside it.
const SIDE_BY_SIDE = "(min-width: 1024px)";

function toggleDrawer() {
  const toggle = document.getElementById(DRAWER_ID) as HTMLInputElement | null;
  toggle?.click();
  // A drawer that slides over the page takes the keyboard with it, as a menu does.
  if (toggle?.checked && !window.matchMedia(SIDE_BY_SIDE).matches) focusDrawer(30);
}

// The drawer takes the focus once it is shown, a few frames after it opens.
function focusDrawer(frames: number) {
  const first = document.querySelector<HTMLElement>(".drawer-side nav a");
  first?.focus();
  if (first && document.activeElement !== first && frames > 0) requestAnimationFrame(() => focusDrawer(frames - 1));
}

// A plain link, which the router still follows: the router's own link marks
// every link to the same path active, and the settings page has two.
function SidebarLink(props: { item: NavItem }): JSX.Element {
  const location = useLocation();
  const current = () => isCurrentItem(props.item, location.pathname, location.search);
  const unread = () => (props.item.badge === "unread" ? unreadCount() : 0);
  return (
    <li>
      <a
        href={props.item.href}
        class="is-drawer-close:tooltip is-drawer-close:tooltip-right focus-visible:outline-solid focus-visible:outline-2 focus-visible:outline-offset-1 focus-visible:outline-base-content"
        classList={{ "menu-active": current() }}
        data-tip={t(props.item.key)}
        // Its name alone: the collapsed sidebar's tooltip would say it a second time.
        aria-label={unread() > 0 ? `${t(props.item.key)} ${formatNumber(unread())}` : t(props.item.key)}
        aria-current={current() ? "page" : undefined}
        onClick={closeDrawer}
      >
        {/* On the current item's primary fill, the count is drawn in the inverse colours. */}
        <span class="indicator">
          <Icon name={props.item.icon} />
          <Show when={unread() > 0}>
            <span
              class="indicator-item status is-drawer-open:hidden"
              classList={{ "status-primary": !current(), "bg-primary-content": current() }}
            />
          </Show>
        </span>
        <span class="is-drawer-close:hidden flex-1">{t(props.item.key)}</span>
        <Show when={unread() > 0}>
          <span
            class="badge badge-sm is-drawer-close:hidden"
            classList={{ "badge-primary": !current(), "border-0 bg-primary-content text-primary": current() }}
          >
            {formatNumber(unread())}
          </span>
        </Show>
      </a>
    </li>
  );
}

function Sidebar(): JSX.Element {
  onMount(() => onCleanup(startUnreadCounter()));
  return (
    <div class="drawer-side is-drawer-close:overflow-visible z-30">
      <label for={DRAWER_ID} aria-label={t("shell.navbar.closeSidebar")} class="drawer-overlay" />
      <nav class="flex min-h-full flex-col bg-base-200 border-r border-base-300 is-drawer-close:w-14 is-drawer-open:w-64 w-64">
        <div class="flex h-14 items-center gap-2 px-4 is-drawer-close:px-0 is-drawer-close:justify-center">
          <img src={logoUrl} alt="" class="size-7" />
          <span class="text-lg font-semibold tracking-tight is-drawer-close:hidden">Brolvek</span>
        </div>
        <ul class="menu w-full grow gap-1 [--menu-active-bg:var(--color-primary)] [--menu-active-fg:var(--color-primary-content)]">
          <For each={NAV_ITEMS}>{(item) => <SidebarLink item={item} />}</For>
        </ul>
        <ul class="menu w-full border-t border-base-300 [--menu-active-bg:var(--color-primary)] [--menu-active-fg:var(--color-primary-content)]">
          <SidebarLink item={TUNE_PERFORMANCE} />
        </ul>
      </nav>
    </div>
  );
}

function Navbar(): JSX.Element {
  const location = useLocation();
  return (
    <header class="navbar min-h-14 gap-2 border-b border-base-300 bg-base-100 px-2">
      <button
        type="button"
        class="btn btn-ghost btn-square btn-sm"
        aria-label={t("shell.navbar.toggleSidebar")}
        title={t("shell.navbar.toggleSidebar")}
        onClick={toggleDrawer}
      >
        <Icon name="menu" />
      </button>
      <h1 class="text-base font-semibold" data-testid="page-title">
        {t(pageTitleKey(location.pathname))}
      </h1>
      <div class="flex-1" />
      <LanguageSelect class="w-auto" />
      <ThemeToggle />
    </header>
  );
}

export function Layout(props: { children?: JSX.Element }): JSX.Element {
  const location = useLocation();
  return (
    <>
      <TypedPathHost />
      <Show when={location.pathname !== "/editor"} fallback={<div class="h-screen w-screen">{props.children}</div>}>
        <div class="drawer lg:drawer-open h-screen">
          {/* Holds the drawer's state for the style sheet; the menu button is its control. */}
          <input id={DRAWER_ID} type="checkbox" class="drawer-toggle" tabIndex={-1} aria-hidden="true" />
          {/* Before the page, so the keyboard reaches the navigation first; the grid places it on the left either way. */}
          <Sidebar />
          <div class="drawer-content flex h-screen min-w-0 flex-col">
            <Navbar />
            <UpdateNotice />
            <main class="min-h-0 flex-1 overflow-y-auto">{props.children}</main>
          </div>
        </div>
      </Show>
    </>
  );
}
