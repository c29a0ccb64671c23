// Formatters for numbers, sizes, money, dates and durations in a language.
import type { Language } from "./languages";

export function formatNumber(language: Language, value: number, options?: Intl.NumberFormatOptions): string {
  return new Intl.NumberFormat(language, options).format(value);
}

export function formatPercent(language: Language, fraction: number): string {
  return new Intl.NumberFormat(language, { style: "percent", maximumFractionDigits: 0 }).format(fraction);
}

const BYTE_UNITS = ["kilobyte", "megabyte", "gigabyte", "terabyte"] as const;

export function formatBytes(language: Language, count: number): string {
  const bytes = Number.isFinite(count) && count > 0 ? count : 0;
  const index = bytes === 0 ? 0 : Math.min(4, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  if (index === 0) {
    const unit = language === "fr" ? "o" : "B";
    return `${formatNumber(language, Math.round(bytes))} ${unit}`;
  }
  return new Intl.NumberFormat(language, {
    style: "unit",
    unit: BYTE_UNITS[index - 1],
    unitDisplay: "short",
    minimumFractionDigits: 1,
    maximumFractionDigits: 1,
  }).format(bytes / 1024 ** index);
}

/** `lessThan` turns the formatted smallest amount into the catalogue's "less than" text. */
export function formatUsd(language: Language, amount: number, lessThan: (formatted: string) => string): string {
  const money = new Intl.NumberFormat(language, {
    style: "currency",
    currency: "USD",
    currencyDisplay: "narrowSymbol",
    minimumFractionDigits: 2,
    maximumFractionDigits: 2,
  });
  if (amount < 0.01) return lessThan(money.format(0.01));
  if (amount < 0.1) return money.format(amount);
  return money.format(Math.round(amount * 20) / 20);
}

/** Database times are UTC without a zone ("2024-05-01 12:30:00"). */
export function parseStoredTime(value: string | number | Date): Date | null {
  if (value instanceof Date) return value;
  if (typeof value === "number") return new Date(value);
  const iso = value.includes("T") ? value : `${value.replace(" ", "T")}Z`;
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? null : date;
}

function formatTimeValue(language: Language, value: string | number | Date, options: Intl.DateTimeFormatOptions): string {
  const date = parseStoredTime(value);
  if (!date) return typeof value === "string" ? value : "";
  if (Number.isNaN(date.getTime())) return "";
  return new Intl.DateTimeFormat(language, options).format(date);
}

const DATE: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", year: "numeric" };
const TIME: Intl.DateTimeFormatOptions = { hour: "numeric", minute: "2-digit" };

export const formatDate = (language: Language, value: string | number | Date) => formatTimeValue(language, value, DATE);
export const formatTime = (language: Language, value: string | number | Date) => formatTimeValue(language, value, TIME);
export const formatDateTime = (language: Language, value: string | number | Date) =>
  formatTimeValue(language, value, { ...DATE, ...TIME });

export function formatRelativeDays(language: Language, days: number): string {
  return new Intl.RelativeTimeFormat(language, { numeric: "auto" }).format(Math.round(days), "day");
}

function narrow(language: Language, unit: string, value: number, options: Intl.NumberFormatOptions = {}): string {
  return new Intl.NumberFormat(language, { style: "unit", unit, unitDisplay: "narrow", ...options }).format(value);
}

export function formatDurationMs(language: Language, ms: number): string {
  const value = Number.isFinite(ms) && ms > 0 ? ms : 0;
  if (value < 60_000) {
    return narrow(language, "second", value / 1000, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  }
  const totalSeconds = Math.round(value / 1000);
  const twoDigits = { minimumIntegerDigits: 2 };
  if (value < 3_600_000) {
    const minutes = Math.floor(totalSeconds / 60);
    return `${narrow(language, "minute", minutes)} ${narrow(language, "second", totalSeconds % 60, twoDigits)}`;
  }
  const totalMinutes = Math.floor(totalSeconds / 60);
  return `${narrow(language, "hour", Math.floor(totalMinutes / 60))} ${narrow(language, "minute", totalMinutes % 60, twoDigits)}`;
}

export function formatList(language: Language, items: string[], type: Intl.ListFormatType = "conjunction"): string {
  return new Intl.ListFormat(language, { style: "long", type }).format(items);
}
