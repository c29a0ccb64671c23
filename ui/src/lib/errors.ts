// Building the error record that the shared error panel shows.
import type { ErrorPayload } from "../bridge";
import { t, type Params } from "../i18n";

export type { ErrorPayload };

export function plainError(key: string, params?: Params): ErrorPayload {
  return { message: t(key, params), support: false };
}

export function supportableError(key: string, params?: Params): ErrorPayload {
  return { message: t(key, params), support: true };
}

export function genericError(): ErrorPayload {
  return supportableError("errors.generic");
}

/**
 * A backend payload keeps its own (already translated) text; anything else,
 * exceptions included, is logged for developers and replaced by the fallback.
 */
export function normaliseError(caught: unknown, fallback: ErrorPayload = genericError()): ErrorPayload {
  if (caught !== null && typeof caught === "object" && !(caught instanceof Error)) {
    const { message, support } = caught as { message?: unknown; support?: unknown };
    if (typeof message === "string" && message.trim() !== "") {
      return { message, support: support === true };
    }
  }
  if (caught !== null && caught !== undefined) console.error(caught);
  return fallback;
}

/**
 * The error of a failed progress event. Some events carry the backend's
 * translated text alone, others an error payload; the text keeps the
 * fallback's support flag.
 */
export function eventError(value: unknown, fallback: ErrorPayload): ErrorPayload {
  if (typeof value === "string") return value.trim() !== "" ? { message: value, support: fallback.support } : fallback;
  return value ? normaliseError(value, fallback) : fallback;
}
