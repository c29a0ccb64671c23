// The editor's guided tour: shown once, when the workspace is ready and
// nothing else (the draft choice, an analysis, an export) waits on the user.
import { createSignal, type JSX } from "solid-js";
import { Tour, type TourStep } from "../tour/Tour";
import { isTourSeen, markTourSeen } from "../tour/seen";
import { layoutsOf } from "./layouts/controller";
import type { Editor } from "./state";
import type { TranscriptColumnState } from "./transcript/TranscriptColumn";

export const EDITOR_TOUR_ID = "editor";

const step = (id: string, key: string, testId?: string, placement = "bottom"): TourStep => ({
  id,
  title: `editor.tour.${key}.title`,
  body: `editor.tour.${key}.body`,
  ...(testId ? { target: `[data-testid="${testId}"]` } : {}),
  placement,
});

const FIXED_OR_MOVING = {
  columns: ["editor.tour.staticDynamic.table.static", "editor.tour.staticDynamic.table.dynamic"],
  rows: ["crop", "edit", "motion", "bestFor"].map((row) => ["label", "static", "dynamic"].map((cell) => `editor.tour.staticDynamic.table.${row}.${cell}`)),
};

export const EDITOR_TOUR: TourStep[] = [
  step("intro", "intro"),
  step("transcript", "transcript", "transcript-panel", "right"),
  step("add-segment", "addSegment", "transcript-add", "right"),
  step("timeline", "timeline", "timeline", "top"),
  step("tools", "tools", "editor-tools-rail", "left"),
  step("sound-volume", "soundVolume", "timeline-sound-volume", "top"),
  step("layout", "layout", "editor-layout"),
  step("face-tracking", "faceTracking", "editor-face-tracking"),
  step("snap-cuts", "snapCuts", "editor-snap-cuts"),
  step("windows", "windows", "editor-preview-windows", "left"),
  step("window-content", "windowContent", "editor-window-toolbar"),
  { ...step("static-dynamic", "staticDynamic"), table: FIXED_OR_MOVING },
];

/** The window-content step points at a window's toolbar, which shows only while a window is selected. */
export function selectFirstWindow(editor: Editor): void {
  const layouts = layoutsOf(editor);
  const span = layouts?.activeSpan();
  if (layouts && span && !layouts.selected()) layouts.select({ rawStart: span.rawStart, index: 0 });
}

/** The steps that point into the transcript panel. */
const TRANSCRIPT_STEPS = new Set(["transcript", "add-segment"]);

/**
 * On a narrow window the transcript panel is hidden behind its toggle: the
 * steps about it show it, and the steps after them hide it again unless the
 * user had it open.
 */
function transcriptFollower(column: TranscriptColumnState): (id: string | null) => void {
  let shownByTour = false;
  return (id) => {
    const wanted = id !== null && TRANSCRIPT_STEPS.has(id);
    if (wanted && !column.open()) {
      column.setOpen(true);
      shownByTour = true;
    } else if (!wanted && shownByTour) {
      column.setOpen(false);
      shownByTour = false;
    }
  };
}

export function EditorTour(props: { editor: Editor; ready: boolean; transcript: TranscriptColumnState }): JSX.Element {
  const [seen, setSeen] = createSignal(isTourSeen(EDITOR_TOUR_ID));
  const followTranscript = transcriptFollower(props.transcript);
  return (
    <Tour
      open={!seen() && props.ready}
      steps={EDITOR_TOUR}
      onStep={(id) => {
        followTranscript(id);
        if (id === "window-content") selectFirstWindow(props.editor);
      }}
      onEnd={() => {
        markTourSeen(EDITOR_TOUR_ID);
        setSeen(true);
      }}
    />
  );
}
