// The light and dark themes: a preference (light, dark, or follow the system)
// applied as the root element's data-theme.
import { createSignal } from "solid-js";
import { readStorage, removeStorage, writeStorage } from "../lib/storage";

export type ThemePreference = "light" | "dark" | "system";
export type ThemeName = "brolvek-light" | "brolvek-dark";

export const THEME_KEY = "brolvek-theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

function preferenceFromStorage(): ThemePreference {
  const stored = readStorage(THEME_KEY);
  if (stored === "brolvek-light") return "light";
  if (stored === "brolvek-dark") return "dark";
  return "system";
}

function systemPrefersDark(): boolean {
  try {
    return window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

export function themeFor(preference: ThemePreference, prefersDark: boolean): ThemeName {
  if (preference === "system") return prefersDark ? "brolvek-dark" : "brolvek-light";
  return preference === "dark" ? "brolvek-dark" : "brolvek-light";
}

const [preference, setPreferenceSignal] = createSignal<ThemePreference>(preferenceFromStorage());
const [appliedTheme, setAppliedTheme] = createSignal<ThemeName>(themeFor(preference(), systemPrefersDark()));

export { preference as themePreference, appliedTheme };

function apply() {
  const theme = themeFor(preference(), systemPrefersDark());
  setAppliedTheme(theme);
  document.documentElement.setAttribute("data-theme", theme);
}

export function setThemePreference(next: ThemePreference): void {
  setPreferenceSignal(next);
  apply();
  if (next === "system") removeStorage(THEME_KEY);
  else writeStorage(THEME_KEY, appliedTheme());
}

let watching = false;

/** Re-reads the stored preference and follows system changes while the preference is "system". */
export function startTheme(): void {
  setPreferenceSignal(preferenceFromStorage());
  apply();
  if (watching) return;
  watching = true;
  try {
    window.matchMedia(DARK_QUERY).addEventListener("change", () => {
      if (preference() === "system") apply();
    });
  } catch {
    /* no media queries: the preference alone decides */
  }
}
