// Which guided tours the user has already seen.
import { readStorage, removeStorage, writeStorage } from "../lib/storage";

export const TOURS_KEY = "brolvek-tutorials";

function readRecord(): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(readStorage(TOURS_KEY) ?? "{}");
    return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function isTourSeen(tourId: string): boolean {
  return readRecord()[tourId] === true;
}

export function markTourSeen(tourId: string): void {
  writeStorage(TOURS_KEY, JSON.stringify({ ...readRecord(), [tourId]: true }));
}

export function resetTours(): void {
  removeStorage(TOURS_KEY);
}
