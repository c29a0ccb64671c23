// The guided tours of the Transcripts page and the transcript reader.
import type { TourStep } from "../tour/Tour";

const step = (id: string, key: string, where?: string, placement = "bottom"): TourStep => ({
  id,
  title: `transcripts.tour.${key}.title`,
  body: `transcripts.tour.${key}.body`,
  target: where === undefined ? undefined : `[data-tour="${where}"]`,
  placement,
});

export const PAGE_TOUR_ID = "transcripts";
export const READER_TOUR_ID = "transcript-reader";

export const PAGE_TOUR: TourStep[] = [
  step("intro", "intro"),
  step("dropzone", "dropzone", "transcripts-dropzone"),
  step("link", "link", "transcripts-link"),
  step("list", "list", "transcripts-list", "top"),
];

export const READER_TOUR: TourStep[] = [
  step("player", "reader.player", "reader-player"),
  step("words", "reader.words", "reader-words"),
  step("speaker-chip", "reader.speakerChip", "reader-speaker-chip", "right"),
  step("cast", "reader.cast", "reader-cast", "left"),
  step("export", "reader.export", "reader-export", "bottom"),
];
