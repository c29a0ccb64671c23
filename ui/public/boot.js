// Applied before the first paint so the page never flashes the wrong theme.
// Kept as a classic script file (not inline) so the content security policy
// can forbid inline scripts.
(function () {
  var LOCALES = ["en", "de", "fr", "it", "es", "pl", "nl", "ro"];
  try {
    var locale = window.localStorage.getItem("brolvek-locale");
    if (locale && LOCALES.indexOf(locale) !== -1) {
      document.documentElement.lang = locale;
    }
  } catch (e) {
    /* storage unavailable: keep "en" */
  }
  var theme = null;
  try {
    theme = window.localStorage.getItem("brolvek-theme");
  } catch (e) {
    theme = null;
  }
  if (theme !== "brolvek-light" && theme !== "brolvek-dark") {
    var dark = false;
    try {
      dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
    } catch (e) {
      dark = false;
    }
    theme = dark ? "brolvek-dark" : "brolvek-light";
  }
  document.documentElement.setAttribute("data-theme", theme);
})();
