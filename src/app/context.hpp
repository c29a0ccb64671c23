#pragma once
// The fixed description of the application handed to the shell before the
// window exists: identity, the main window, web-view security, packaging,
// plugin settings and the access table.
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "platform/shell/window.hpp"

namespace app {

inline constexpr std::string_view kProductName = "Brolvek";
// Defined apart from everything else (version.cpp), so that a test build of
// the executable can carry another version to update to.
extern const std::string_view kVersion;
inline constexpr std::string_view kIdentifier = "com.dasko.brolvek";
inline constexpr std::string_view kDescription = "Brolvek \u2014 turn long videos into ready-to-post short clips";
inline constexpr std::string_view kPlatform = "linux-x86_64";
#ifdef BROLVEK_DEBUG_BUILD
inline constexpr bool kDebugBuild = true;
#else
inline constexpr bool kDebugBuild = false;
#endif

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};

// "1.2.3" exactly (no pre-release or build part here).
error::Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct SecurityConfig {
  std::vector<std::string> asset_scope;  // paths the file route may serve, as globs
  bool freeze_prototype = false;
};

struct UpdaterConfig {
  std::string pubkey;          // minisign public key, Base64 of the two-line key file
  std::string windows_install_mode = "passive";
  std::vector<std::string> endpoints;  // none: the update check supplies its address
  bool dangerous_insecure_transport = false;
  bool dangerous_accept_invalid_certs = false;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<platform::shell::window::Config> windows;
  SecurityConfig security;
  std::string dev_url;
  std::vector<std::string> icons;
  std::map<std::string, nlohmann::json> plugins;  // plugin name -> settings
  UpdaterConfig updater;
  PackageInfo package;
  std::vector<std::string> access_table;  // granted "plugin:" command keys
};

// The release-signing public key of this build's update packages.
std::string_view update_public_key();

// Assembles the context from built-in constants.
error::Result<Context> generate_context();

}  // namespace app
