// The language models a run can use, as the interface names them.
import { t } from "../i18n";

export interface LlmModelInfo {
  id: string;
  provider: string;
  label: string;
  blurb: string;
  is_default: boolean;
  est_cost_per_hour_usd: number | null;
}

const OPENAI_BLURBS: Record<string, string> = {
  "openai-sol": "models.sol.blurb",
  "openai-terra": "models.terra.blurb",
  "openai-luna": "models.luna.blurb",
};

export function modelLabel(model: LlmModelInfo): string {
  return model.id === "qwen3.5-9b" ? t("models.builtIn.label") : model.label;
}

export function modelBlurb(model: LlmModelInfo): string {
  if (model.id === "qwen3.5-9b") return t("models.builtIn.blurb");
  const key = OPENAI_BLURBS[model.id];
  return key ? t(key) : model.blurb;
}

/** The provider's default model: the one marked default, else its first. */
export function providerDefault(models: LlmModelInfo[], provider: string): LlmModelInfo | undefined {
  const own = models.filter((m) => m.provider === provider);
  return own.find((m) => m.is_default) ?? own[0];
}
