// The interface language select: each language by its own name.
import { For, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { language, LANGUAGES, switching, switchLanguage, t, type Language } from "../i18n";
import { Icon } from "./Icon";

export function LanguageSelect(props: { class?: string }): JSX.Element {
  return (
    <label class={`select select-sm ${props.class ?? ""}`}>
      <Icon name="languages" class="size-4 opacity-70" />
      <select
        aria-label={t("common.language")}
        disabled={switching()}
        value={language()}
        onChange={async (e) => {
          const select = e.currentTarget;
          await switchLanguage(select.value as Language, (code) => invoke("set_ui_locale", { locale: code }));
          // A failed switch shows the language still in use.
          select.value = language();
        }}
      >
        <For each={LANGUAGES}>
          {(lang) => (
            <option value={lang.code} lang={lang.code} selected={lang.code === language()}>
              {lang.name}
            </option>
          )}
        </For>
      </select>
    </label>
  );
}
