import { render } from "solid-js/web";
import { App } from "./app";
import { invoke } from "./bridge";
import { bootLanguage } from "./i18n";
import { startTheme } from "./shell/theme";
import "./styles.css";

// Nothing renders until the interface language is settled.
async function start() {
  startTheme();
  await bootLanguage(() => invoke("get_ui_locale"));
  const root = document.getElementById("root");
  if (root) render(() => <App />, root);
}

void start();
