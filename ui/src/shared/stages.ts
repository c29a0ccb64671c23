// The stage list of the run being shown, with a label and an icon per stage.
import { createSignal } from "solid-js";
import { invoke } from "../bridge";
import type { IconName } from "../components/Icon";
import { t } from "../i18n";
import type { StageInfo } from "../lib/types";
import { CLIP_STAGE_IDS, TRANSCRIBE_STAGE_IDS, type StageId } from "./stageIds";

// Shown before a job's own list arrives: a Get Clips run's stages but the
// Full HD source's, which only a Full HD run has.
export const DEFAULT_STAGE_IDS = CLIP_STAGE_IDS.filter((id) => id !== "fetch_master");

const LABELLED_STAGES = new Set<string>([...CLIP_STAGE_IDS, ...TRANSCRIBE_STAGE_IDS]);

// One icon for every stage the backend has: a renamed stage fails the type check here.
const STAGE_ICONS: Record<StageId, IconName> = {
  source_prep: "film",
  fetch_media: "download",
  extract_audio: "audio",
  peaks: "wave",
  transcribe: "text",
  diarize: "users",
  detect: "sparkles",
  edit: "scissors",
  score: "star",
  shots: "layers",
  faces: "face",
  active_speaker: "mic",
  fetch_master: "download",
  render: "render",
  cleanup: "broom",
};

const defaultStages = (): StageInfo[] => DEFAULT_STAGE_IDS.map((id) => ({ id, label: id }));

const [stageList, setStageList] = createSignal<StageInfo[]>(defaultStages());
export { stageList };

let lastJobId: string | null = null;

/** Loads a job's stages once per job; a failure restores the default list, an empty reply keeps the current one. */
export async function loadStages(jobId: string): Promise<void> {
  if (jobId === lastJobId) return;
  lastJobId = jobId;
  try {
    const stages = await invoke("get_pipeline_stages", { jobId });
    if (Array.isArray(stages) && stages.length > 0) setStageList(stages);
  } catch {
    lastJobId = null;
    setStageList(defaultStages());
  }
}

export function stageLabel(stageId: string | null | undefined, stages: StageInfo[] = stageList()): string {
  const stage = stageId ? stages.find((s) => s.id === stageId) : undefined;
  if (!stage) return t("stages.gettingStarted");
  if (LABELLED_STAGES.has(stage.id)) return t(`stages.${stage.id}`);
  return stage.label || stage.id;
}

export function stageIcon(stageId: string | null | undefined): IconName {
  return (stageId && (STAGE_ICONS as Record<string, IconName | undefined>)[stageId]) || "circle";
}

/** Tests start from a clean slate. */
export function resetStages(): void {
  lastJobId = null;
  setStageList(defaultStages());
}
