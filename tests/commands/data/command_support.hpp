#pragma once
// Calls commands through the dispatcher, as the page does, on an application
// whose start-up ran in a fresh data directory. The artifact and asset roots
// are process-wide and set once, so every test of this program shares one
// data directory path and starts from an empty one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "main/bridge.hpp"
#include "main/commands.hpp"
#include "main/setup.hpp"
#include "app/state.hpp"
#include "platform/secret.hpp"

namespace test_support {

std::filesystem::path command_data_dir();

// The message that a failed body's reply carries for this error.
std::string expected_message(const error::AppError& e);

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  struct Answer {
    int status = 0;
    nlohmann::json value;
    std::string body;  // the reply as sent, keys in their order
  };

  // One call with its arguments as a JSON object.
  Answer call(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // A call that must succeed; its result.
  nlohmann::json ok(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // A call whose body must fail; the translated message of its ErrorPayload.
  std::string failure(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

  db::Db& db() { return *app.db; }
  void exec(const std::string& sql);
  std::int64_t count(const std::string& sql);
  const std::filesystem::path& data_dir() const { return app.data_dir; }

  app::App app;
  app::Registry registry;
};

}  // namespace test_support
