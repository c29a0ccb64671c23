// The router with the shell layout as its root, behind the setup gate. Pages
// load on first visit, so the start needs only the shell; the Get Clips page,
// the main road, is fetched and compiled once the start has settled, so its
// first visit is as quick as the next ones.
import { lazy, onMount, type Component } from "solid-js";
import { Navigate, Route, Router } from "@solidjs/router";
import { SetupGate } from "./gate/SetupGate";
import { Layout } from "./shell/Layout";

const GetClipsPage = lazy(() => import("./getclips/GetClipsPage"));
const HelpPage = lazy(() => import("./help/HelpPage"));
const VideosList = lazy(() => import("./videos/VideosList"));
const VideoDetails = lazy(() => import("./videos/VideoDetails"));
const EditorPage = lazy(() => import("./editor/EditorPage"));
// A start at the editor's address fetches its code while the interface starts.
if (location.pathname === "/editor") void EditorPage.preload();
const TranscriptsPage = lazy(() => import("./transcripts/TranscriptsPage"));
const ReaderPage = lazy(() => import("./transcripts/ReaderPage"));

const toVideos = () => <Navigate href="/videos" />;
const LibraryPage = lazy(() => import("./library/LibraryPage"));
const SettingsPage = lazy(() => import("./settings/SettingsPage"));

export const AppRoutes = () => (
  <>
    <Route path="/" component={toVideos} />
    <Route path="/videos" component={VideosList} />
    <Route path="/videos/:id" component={VideoDetails} />
    <Route path="/get-clips" component={GetClipsPage} />
    <Route path="/transcripts" component={TranscriptsPage} />
    <Route path="/transcripts/:id" component={ReaderPage} />
    <Route path="/library" component={LibraryPage} />
    <Route path="/editor" component={EditorPage} />
    <Route path="/help" component={HelpPage} />
    <Route path="/settings" component={SettingsPage} />
    <Route path="*" component={toVideos} />
  </>
);

/** Runs `work` when the page has nothing else to do. */
function whenIdle(work: () => void): void {
  if (typeof requestIdleCallback === "function") requestIdleCallback(work, { timeout: 5000 });
  else setTimeout(work, 1000);
}

export const App: Component = () => {
  onMount(() => whenIdle(() => void GetClipsPage.preload()));
  return (
    <SetupGate>
      <Router root={Layout}>{AppRoutes()}</Router>
    </SetupGate>
  );
};
