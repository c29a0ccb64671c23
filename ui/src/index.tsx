import { render } from "solid-js/web";
import { App } from "./app";
import { invoke } from "./bridge";
import { bootLanguage } from "./i18n";
import { startTheme } from "./shell/theme";
import { startPresetStores } from "./presets/store";
import { linkBuiltInFonts } from "./styles/fonts";
import "./styles.css";

// Nothing renders until the interface language is settled.
async function start() {
  startTheme();
  linkBuiltInFonts();
  await bootLanguage(() => invoke("get_ui_locale"));
  void startPresetStores();
  const root = document.getElementById("root");
  if (root) render(() => <App />, root);
}

void start();
