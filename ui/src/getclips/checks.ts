// What must hold before a run starts, as the messages the user reads.
import { invoke } from "../bridge";
import { plainError, type ErrorPayload } from "../lib/errors";
import { modelProblem } from "../shared/modelReadiness";
import { checkSourceStep, formatClock } from "./config";
import type { GetClipsForm } from "./form";

/**
 * Checks of the chosen model before a run: the built-in model's file, or for
 * the cloud model a stored key first, then the connection.
 */
export async function modelReady(form: GetClipsForm): Promise<ErrorPayload | null> {
  const provider = form.form.model.provider;
  if (provider !== "openai") return modelProblem(provider);
  const [isOnline, problem] = await Promise.all([invoke("check_online").catch(() => true), modelProblem(provider)]);
  if (problem) return problem;
  if (isOnline === false) return plainError("getClips.validation.openaiOffline");
  return null;
}

/** The first step's refusal as the message the user reads. */
export function sourceStepError(form: GetClipsForm): ErrorPayload | null {
  const problem = checkSourceStep(form.form);
  if (problem === "sourceTooShort") {
    return plainError("getClips.validation.sourceTooShort", {
      duration: formatClock(form.form.source!.duration_secs),
      min: form.form.detection.clip_length[0],
    });
  }
  return problem ? plainError(`getClips.validation.${problem}`) : null;
}

/**
 * The offline notice of the wizard, or null when nothing of the run needs the
 * internet. The second step names the cloud model only when it is the one
 * chosen: a link run with the built-in model is told about its link.
 */
export function offlineNoticeKey(step: number, form: Pick<GetClipsForm["form"], "source" | "model">): string | null {
  const link = form.source?.type === "url";
  const cloud = form.model.provider === "openai";
  if (!link && !cloud) return null;
  return step > 0 && cloud ? "getClips.offline.openai" : "getClips.offline.link";
}
