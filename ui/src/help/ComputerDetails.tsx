// The computer details a problem report carries, as groups of label and
// value rows. The record may come back from the support service inside a
// message, so every field is read defensively and shown as text.
import { For, Show, type JSX } from "solid-js";
import type { Diagnostics } from "../bridge/commandTypes";
import { calibrationBackendName, calibrationLimitText, calibrationStageName } from "../gate/CalibrationPanel";
import { formatDateTime, t } from "../i18n";
import { supportHint } from "../components/support";

type Row = { label: string; value: string };
/** The backend's report, or one a message brought back, whose shape is not known. */
type Details = Diagnostics | Record<string, unknown>;
type Group = { title: string; rows: Row[] };

const text = (value: unknown): string => (typeof value === "string" ? value : typeof value === "number" ? String(value) : "");
const list = (value: unknown): Record<string, unknown>[] =>
  Array.isArray(value) ? value.filter((v): v is Record<string, unknown> => v !== null && typeof v === "object") : [];
const yesNo = (value: unknown) => t(value === true ? "calibration.specs.yes" : "calibration.specs.no");

/** Seconds since 1970 (as a number or its text) as a date and time, else the text itself. */
function secondsText(value: unknown): string {
  const raw = text(value).trim();
  if (/^\d+(\.\d+)?$/.test(raw)) return formatDateTime(new Date(Number(raw) * 1000));
  return raw;
}

function problemText(error: unknown): string {
  if (typeof error === "string" && error.trim() !== "") return error;
  if (error !== null && typeof error === "object") {
    const { message, support } = error as { message?: unknown; support?: unknown };
    if (typeof message === "string" && message.trim() !== "") return support === true ? `${message} ${supportHint(false)}` : message;
  }
  return t("errors.generic");
}

function stageRow(stage: Record<string, unknown>): Row {
  const workers =
    typeof stage.workers === "number" ? t("calibration.specs.workers", { count: stage.workers }) : t("calibration.specs.automatic");
  const parts = [calibrationBackendName(text(stage.backend)), workers];
  const limit = stage.limit as { kind?: unknown; max?: unknown } | null | undefined;
  if (limit && typeof limit === "object" && typeof limit.max === "number") {
    parts.push(calibrationLimitText({ kind: text(limit.kind), max: limit.max }));
  }
  return { label: calibrationStageName(text(stage.stage)), value: parts.join(" · ") };
}

/** The built-in models with their licences, when the report names them. */
function modelsRow(value: unknown): Row[] {
  const models = list(value).map((m) => t("calibration.specs.model", { name: text(m.name), licence: text(m.licence) }));
  return models.length > 0 ? [{ label: t("calibration.specs.row.builtInModels"), value: models.join(", ") }] : [];
}

export function detailGroups(details: Details): Group[] {
  const calibration = (details.calibration ?? {}) as Record<string, unknown>;
  const measured = text(calibration.measured_at).trim();
  const stages = list(calibration.stages);
  const hasError = calibration.error !== null && calibration.error !== undefined && calibration.error !== "";
  const device = text(details.inference_device);

  const performance: Row[] = [
    { label: t("calibration.specs.row.lastMeasured"), value: measured === "" ? t("calibration.specs.never") : secondsText(measured) },
  ];
  if (hasError) performance.push({ label: t("calibration.specs.row.problem"), value: problemText(calibration.error) });
  performance.push(...stages.map(stageRow));
  if (stages.length === 0 && !hasError) {
    performance.push({ label: t("calibration.specs.row.stages"), value: t("calibration.specs.nothingMeasured") });
  }
  performance.push({ label: t("calibration.specs.row.buildIdentity"), value: text(calibration.fingerprint) });

  const groups: Group[] = [
    {
      title: "Brolvek",
      rows: [
        {
          label: t("calibration.specs.row.version"),
          value: details.debug_build === true ? t("calibration.specs.devBuild", { version: text(details.app_version) }) : text(details.app_version),
        },
        {
          label: t("calibration.specs.row.openaiKey"),
          value: t(details.openai_key_set === true ? "calibration.specs.keySet" : "calibration.specs.keyNotSet"),
        },
        ...modelsRow(details.built_in_models),
      ],
    },
    {
      title: t("calibration.specs.group.computer"),
      rows: [
        { label: t("calibration.specs.row.platform"), value: text(details.platform) },
        { label: t("calibration.specs.row.system"), value: `${text(details.os)} · ${text(details.arch)}` },
        {
          label: t("calibration.specs.row.cores"),
          value: t("calibration.specs.cores", { available: text(details.logical_cores), budget: text(details.cpu_budget) }),
        },
      ],
    },
    {
      title: t("calibration.specs.group.video"),
      rows: [
        {
          label: t("calibration.specs.row.encoder"),
          value: t(details.hardware_encoder === true ? "calibration.specs.encoderHardware" : "calibration.specs.encoderSoftware", {
            encoder: text(details.encoder),
          }),
        },
        { label: t("calibration.specs.row.gpuScale"), value: yesNo(details.gpu_scale) },
        { label: t("calibration.specs.row.tonemap"), value: yesNo(details.tonemap) },
        { label: t("calibration.specs.row.aiDevice"), value: device ? calibrationBackendName(device) : t("calibration.specs.aiUndecided") },
      ],
    },
    { title: t("calibration.specs.group.performance"), rows: performance },
  ];
  const errors = list(details.recent_errors);
  if (errors.length > 0) {
    groups.push({
      title: t("calibration.specs.group.recentErrors"),
      // The message as the user read it, in their language; a report from before it was kept has the detail only.
      rows: errors.map((e) => ({ label: secondsText(e.at), value: text(e.message) || text(e.detail) })),
    });
  }
  const overrides = list(details.env_overrides);
  if (overrides.length > 0) {
    groups.push({
      title: t("calibration.specs.group.overrides"),
      rows: overrides.map((o) => ({
        label: text(o.name),
        value: typeof o.value === "string" ? o.value : t("calibration.specs.overrideSet"),
      })),
    });
  }
  return groups;
}

export function ComputerDetails(props: { details: Details }): JSX.Element {
  return (
    <div class="flex flex-col gap-3 text-sm" data-testid="specs-view">
      <For each={detailGroups(props.details)}>
        {(group) => (
          <section>
            <h4 class="mb-1 text-xs font-semibold uppercase tracking-wide opacity-60">{group.title}</h4>
            <dl class="grid grid-cols-[minmax(8rem,auto)_1fr] gap-x-4 gap-y-1">
              <For each={group.rows}>
                {(row) => (
                  <>
                    <dt class="opacity-70">{row.label}</dt>
                    <dd class="min-w-0 break-words">{row.value}</dd>
                  </>
                )}
              </For>
            </dl>
          </section>
        )}
      </For>
    </div>
  );
}

/** Computer details sent with a message: the view of the record, or the raw text in monospace. */
export function SentComputerDetails(props: { details: Record<string, unknown> | string }): JSX.Element {
  return (
    <Show
      when={typeof props.details === "object" ? (props.details as Record<string, unknown>) : null}
      fallback={<pre class="whitespace-pre-wrap break-all font-mono text-xs">{props.details as string}</pre>}
    >
      {(details) => <ComputerDetails details={details()} />}
    </Show>
  );
}
