// The router with the shell layout as its root.
import type { Component, JSX } from "solid-js";
import { Navigate, Route, Router } from "@solidjs/router";
import { Layout } from "./shell/Layout";
import { EmptyPage } from "./shell/EmptyPage";

const toVideos = () => <Navigate href="/videos" />;

const page =
  (titleKey: string, icon: Parameters<typeof EmptyPage>[0]["icon"]) =>
  (): JSX.Element => <EmptyPage titleKey={titleKey} icon={icon} />;

export const AppRoutes = () => (
  <>
    <Route path="/" component={toVideos} />
    <Route path="/videos" component={page("shell.nav.videos", "film")} />
    <Route path="/videos/:id" component={page("shell.nav.videos", "film")} />
    <Route path="/get-clips" component={page("shell.nav.getClips", "upload")} />
    <Route path="/transcripts" component={page("shell.nav.transcripts", "document")} />
    <Route path="/transcripts/:id" component={page("shell.nav.transcripts", "document")} />
    <Route path="/library" component={page("shell.nav.library", "books")} />
    <Route path="/editor" component={page("shell.nav.editor", "scissors")} />
    <Route path="/help" component={page("shell.nav.help", "question")} />
    <Route path="/settings" component={page("shell.nav.settings", "gear")} />
    <Route path="*" component={toVideos} />
  </>
);

export const App: Component = () => <Router root={Layout}>{AppRoutes()}</Router>;
