// How to get a cloud API key and put credit on it: two short step lists and
// what a run costs per model.
import { createResource, For, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { ExternalLink } from "../components/ExternalLink";
import { Icon, type IconName } from "../components/Icon";
import { Modal } from "../components/Modal";
import { formatUsd, t } from "../i18n";
import { Rich } from "../i18n/Rich";
import { modelLabel, type LlmModelInfo } from "../getclips/models";

const SIGN_IN_URL = "https://platform.openai.com/login";
const BILLING_URL = "https://platform.openai.com/settings/organization/billing/overview";

interface Step {
  title: string;
  body: string;
  link?: { href: string; label: string };
}

function Steps(props: { icon: IconName; title: string; lead?: string; steps: Step[] }): JSX.Element {
  return (
    <section class="flex flex-col gap-2">
      <h4 class="flex items-center gap-2 font-semibold">
        <Icon name={props.icon} class="size-5 text-primary" />
        {t(props.title)}
      </h4>
      <Show when={props.lead}>{(lead) => <p class="text-sm opacity-80">{t(lead())}</p>}</Show>
      <ol class="list-decimal ps-6 text-sm flex flex-col gap-1.5">
        <For each={props.steps}>
          {(step) => (
            <li>
              <span class="font-medium">{t(step.title)}</span>
              {" — "}
              <Rich key={step.body} tags={{ b: (children) => <b>{children}</b> }} />
              <Show when={step.link}>
                {(link) => (
                  <>
                    {" "}
                    <ExternalLink href={link().href} class="link link-primary">
                      {link().label}
                    </ExternalLink>
                  </>
                )}
              </Show>
            </li>
          )}
        </For>
      </ol>
    </section>
  );
}

export function ApiKeyHelpDialog(props: { open: boolean; onClose: () => void }): JSX.Element {
  const [models] = createResource(() => invoke("list_llm_models").catch(() => [] as LlmModelInfo[]));
  const priced = () => (models() ?? []).filter((m) => typeof m.est_cost_per_hour_usd === "number" && m.est_cost_per_hour_usd > 0);
  return (
    <Modal open={props.open} onClose={props.onClose} boxClass="max-w-3xl">
      <div class="flex flex-col gap-4" data-testid="api-key-help">
        <h3 class="text-lg font-bold">{t("gate.apiKeyHelp.title")}</h3>
        <p class="text-sm opacity-80">{t("gate.apiKeyHelp.intro")}</p>
        <div class="grid gap-4 md:grid-cols-2">
          <Steps
            icon="key"
            title="gate.apiKeyHelp.key.title"
            steps={[
              { title: "gate.apiKeyHelp.key.signIn.title", body: "gate.apiKeyHelp.key.signIn.body", link: { href: SIGN_IN_URL, label: new URL(SIGN_IN_URL).host } },
              { title: "gate.apiKeyHelp.key.openKeys.title", body: "gate.apiKeyHelp.key.openKeys.body" },
              { title: "gate.apiKeyHelp.key.create.title", body: "gate.apiKeyHelp.key.create.body" },
              { title: "gate.apiKeyHelp.key.copy.title", body: "gate.apiKeyHelp.key.copy.body" },
            ]}
          />
          <Steps
            icon="card"
            title="gate.apiKeyHelp.credits.title"
            lead="gate.apiKeyHelp.credits.lead"
            steps={[
              { title: "gate.apiKeyHelp.credits.billing.title", body: "gate.apiKeyHelp.credits.billing.body", link: { href: BILLING_URL, label: t("gate.apiKeyHelp.credits.billing.link") } },
              { title: "gate.apiKeyHelp.credits.buy.title", body: "gate.apiKeyHelp.credits.buy.body" },
              { title: "gate.apiKeyHelp.credits.amount.title", body: "gate.apiKeyHelp.credits.amount.body" },
            ]}
          />
        </div>
        <div class="rounded-box bg-base-200 p-3 text-sm flex flex-col gap-1">
          <p class="font-semibold">{t("gate.apiKeyHelp.cost.title")}</p>
          <p class="opacity-80">{t("gate.apiKeyHelp.cost.lead")}</p>
          <For each={priced()}>
            {(model) => (
              <p class="flex justify-between gap-3">
                <span>{modelLabel(model)}</span>
                <span class="tabular-nums">{t("gate.apiKeyHelp.cost.estimate", { cost: formatUsd(model.est_cost_per_hour_usd!) })}</span>
              </p>
            )}
          </For>
          <p class="text-xs opacity-70">{t("gate.apiKeyHelp.cost.note")}</p>
        </div>
        <div class="modal-action mt-0">
          <button type="button" class="btn" onClick={props.onClose}>
            {t("common.close")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
