#pragma once
// An application with the support commands, its runtime and a database, for
// the bridge and attachment tests; images are written into its directory.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/support/support.hpp"
#include "config/assets.hpp"
#include "main/bridge.hpp"
#include "support/temp_db.hpp"

namespace support_test {

inline const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
inline const std::string kGif("GIF89a\1\0\1\0", 10);

class SupportApp : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    for (const char* name : {"BROLVEK_SUPPORT_BASE_URL", "BROLVEK_SUPPORT_TOKEN", "BROLVEK_OPENAI_API_KEY"}) {
      ::unsetenv(name);
    }
    app.data_dir = dir.path();
    app.db = db();
    // The diagnostics report looks for ffmpeg in the assets tree first.
    config::assets::set_root(dir.path() / "assets");
    commands::support::register_commands(registry);
    app::runtime::start(app.runtime);
    app::open_gate(app);
  }
  void TearDown() override {
    app::runtime::stop(app.runtime);
    ::unsetenv("BROLVEK_SUPPORT_BASE_URL");
    ::unsetenv("BROLVEK_SUPPORT_TOKEN");
  }

  platform::shell::IpcReply call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return start::bridge::handle(app, registry, command, args.dump());
  }

  // A file in the test's directory; chosen by the user unless told otherwise.
  std::string image(const std::string& name, const std::string& bytes, bool chosen = true) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    if (chosen) app::allow_chosen(app, path);
    return path.string();
  }

  app::App app;
  app::Registry registry;
};

}  // namespace support_test
