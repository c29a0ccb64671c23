// The guided tours of the Get Clips steps.
import type { TourStep } from "../tour/Tour";

const target = (name: string) => `[data-tour="${name}"]`;
const step = (id: string, key: string, where?: string, placement = "right"): TourStep => ({
  id,
  title: `getClips.tour.${key}.title`,
  body: `getClips.tour.${key}.body`,
  target: where === undefined ? undefined : target(where),
  placement,
});

export const SOURCE_TOUR_ID = "get-clips";
export const CONFIGURE_TOUR_ID = "get-clips-configure";

export const SOURCE_TOUR: TourStep[] = [
  step("intro", "source.intro"),
  step("link", "source.link", "source-link", "bottom"),
  step("dropzone", "source.dropzone", "source-dropzone"),
];

const TABLE_ROWS = ["quality", "speed", "price", "privacy", "internet"];
const MODEL_TABLE = {
  columns: ["getClips.tour.configure.model.table.builtIn", "getClips.tour.configure.model.table.openai"],
  rows: TABLE_ROWS.map((row) => ["label", "builtIn", "openai"].map((cell) => `getClips.tour.configure.model.table.${row}.${cell}`)),
};

/** The key step points at the key field with the cloud model, else at the cloud model's card. */
export function configureTour(provider: string): TourStep[] {
  const apiKey =
    provider === "openai" ? step("api-key", "configure.apiKey.openai", "openai-key") : step("api-key", "configure.apiKey.builtIn", "provider-openai");
  return [
    step("intro", "configure.intro"),
    { ...step("model", "configure.model", "model-provider"), table: MODEL_TABLE },
    apiKey,
    step("detection", "configure.detection", "detection"),
    step("editing", "configure.editing", "editing"),
    step("broll", "configure.broll", "broll"),
  ];
}
