import { render } from "solid-js/web";
import { App } from "./app";
import { invoke } from "./bridge";
import { openEarly } from "./editor/early";
import { bootLanguage } from "./i18n";
import { startTheme } from "./shell/theme";
import { startPresetStores } from "./presets/store";
import { linkBuiltInFonts } from "./styles/fonts";
import { takeBackKeptStorage } from "./lib/storage";
import { ConnectionNotice } from "./shell/ConnectionNotice";
import "./styles.css";

// Nothing renders until the user's kept choices are back and the interface
// language is settled.
async function start() {
  startEditorEarly();
  linkBuiltInFonts();
  await Promise.all([takeBackKeptStorage().then(startTheme), bootLanguage(() => invoke("get_ui_locale"))]);
  void startPresetStores();
  const root = document.getElementById("root");
  if (!root) return;
  render(() => <App />, root);
  const notices = document.body.appendChild(document.createElement("div"));
  render(() => <ConnectionNotice pages={root} />, notices);
}

/** At the editor's address, its code and the clip start loading together with the language. */
function startEditorEarly() {
  const clip = location.pathname === "/editor" ? new URLSearchParams(location.search).get("clip") : null;
  if (clip) openEarly(clip);
}

void start();
