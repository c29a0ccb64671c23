// The sun and moon switch of the navigation bar.
import type { JSX } from "solid-js";
import { t } from "../i18n";
import { appliedTheme, setThemePreference } from "../shell/theme";
import { Icon } from "./Icon";

export function ThemeToggle(): JSX.Element {
  return (
    <label class="swap swap-rotate btn btn-ghost btn-circle btn-sm" title={t("ui.themeToggle.label")}>
      <input
        type="checkbox"
        aria-label={t("ui.themeToggle.label")}
        checked={appliedTheme() === "brolvek-dark"}
        onChange={(e) => setThemePreference(e.currentTarget.checked ? "dark" : "light")}
      />
      <Icon name="sun" class="swap-off size-5" />
      <Icon name="moon" class="swap-on size-5" />
    </label>
  );
}
