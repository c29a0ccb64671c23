/*
 * Builds the application's fixed description from constants and parses its version. The window
 * label and the access table both come from the capabilities code, so the window created here is
 * the one those rules admit. Failures are returned as internal errors, not thrown.
 */
#include "app/context.hpp"

#include <charconv>

#include "app/capabilities.hpp"
#include "error/try.hpp"

namespace app {

namespace {

constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjdDNzNGODNBOTVDQkE2RQpSV1J1dWx5cGd6L0h0eklpRjhKUVpW"
    "Y0tReVFOb3J2ZU1HeHdmNURsMElmVUdaUXBWLy9TclplZgo=";

constexpr std::string_view kDevUrl = "http://localhost:1420/";

// Reads one number of a version. "0" is accepted but "01" is not, and a sign, a trailing character
// or a value too large for unsigned fails.
bool parse_part(std::string_view text, unsigned& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::string_view update_public_key() { return kUpdatePublicKey; }

error::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  const auto first = text.find('.');
  // With no first dot the second is also npos, so the single test below covers both and runs
  // before the parts are cut out.
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos || !parse_part(text.substr(0, first), v.major) ||
      !parse_part(text.substr(first + 1, second - first - 1), v.minor) ||
      !parse_part(text.substr(second + 1), v.patch)) {
    return error::fail(error::internal("invalid semantic version: " + std::string(text)));
  }
  return v;
}

error::Result<Context> generate_context() {
  Context c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;

  platform::shell::window::Config main_window;
  // Plugin calls are admitted by this label, so it has to stay the same constant that the refusal
  // check compares with.
  main_window.label = std::string(capabilities::kMainWindow);
  main_window.title = c.product_name;
  // The starting size is also the minimum, so the window can grow from 800 by 600 but has no
  // smaller size configured.
  main_window.width = main_window.min_width = 800;
  main_window.height = main_window.min_height = 600;
  main_window.developer_tools = kDebugBuild;
  c.windows.push_back(main_window);

  // Local media is served only from the data directory and what the user
  // chose (see the file route); no blanket scope.
  c.security.asset_scope = {"$APPDATA/**"};

  if (!kDevUrl.starts_with("http://")) return error::fail(error::internal("invalid development address"));
  c.dev_url = kDevUrl;
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

  c.updater.pubkey = kUpdatePublicKey;
  // The plugin settings repeat the key held in the updater structure, so it must be assigned there
  // first.
  c.plugins["updater"] = {{"pubkey", c.updater.pubkey}, {"windows", {{"installMode", "passive"}}}};

  // The package carries the version as numbers, while the context keeps the text as well.
  BROLVEK_TRY(version, parse_semver(c.version));
  c.package = PackageInfo{c.product_name, *version, "you", std::string(kDescription), "brolvek"};

  const auto keys = capabilities::granted_keys();
  c.access_table.assign(keys.begin(), keys.end());
  return c;
}

}  // namespace app
