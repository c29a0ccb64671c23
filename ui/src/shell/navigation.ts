// The sidebar's items and the navigation bar's title for a path.
import type { IconName } from "../components/Icon";

export interface NavItem {
  href: string;
  key: string;
  icon: IconName;
  badge?: "unread";
}

export const NAV_ITEMS: readonly NavItem[] = [
  { href: "/videos", key: "shell.nav.videos", icon: "film" },
  { href: "/get-clips", key: "shell.nav.getClips", icon: "upload" },
  { href: "/transcripts", key: "shell.nav.transcripts", icon: "document" },
  { href: "/library", key: "shell.nav.library", icon: "books" },
  { href: "/help", key: "shell.nav.help", icon: "question", badge: "unread" },
  { href: "/settings", key: "shell.nav.settings", icon: "gear" },
];

export const TUNE_PERFORMANCE: NavItem = {
  href: "/settings?tab=performance",
  key: "shell.sidebar.tunePerformance",
  icon: "gauge",
};

const EXACT_TITLES: Record<string, string> = {
  "/get-clips": "shell.nav.getClips",
  "/library": "shell.nav.library",
  "/help": "shell.nav.help",
  "/settings": "shell.nav.settings",
};

export function pageTitleKey(pathname: string): string {
  if (pathname.startsWith("/videos")) return "shell.nav.videos";
  if (pathname.startsWith("/transcripts")) return "shell.nav.transcripts";
  return EXACT_TITLES[pathname] ?? "shell.nav.videos";
}

/** The item of the current route: its path is the route's path or a parent of it. */
export function isCurrentItem(item: NavItem, pathname: string, search: string): boolean {
  const [path, query] = item.href.split("?") as [string, string | undefined];
  if (query) return pathname === path && new URLSearchParams(search).toString().includes(query);
  if (pathname !== path && !pathname.startsWith(`${path}/`)) return false;
  // "Tune performance" owns the settings page while its tab is open.
  return !(path === "/settings" && new URLSearchParams(search).get("tab") === "performance");
}
