#include "command_support.hpp"

#include <unistd.h>

#include "i18n/i18n.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

std::filesystem::path command_data_dir() {
  static const std::filesystem::path dir = test_support::process_temp_dir("brolvek-commands") / "com.dasko.brolvek";
  return dir;
}

std::string expected_message(const error::AppError& e) { return app::error_response(e)["message"].get<std::string>(); }

void CommandTest::SetUp() {
  // Never the desktop keyring: the key file beside the database.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("BROLVEK_OPENAI_API_KEY");
  platform::secret::forget_cached_keys();
  i18n::set_current_locale(i18n::Locale::En);

  std::error_code ignored;
  std::filesystem::remove_all(command_data_dir(), ignored);
  app.data_dir = command_data_dir();
  app::runtime::start(app.runtime);
  ASSERT_TRUE(start::setup(app).has_value());
  app::open_gate(app);
  start::commands::register_all(registry);
}

void CommandTest::TearDown() {
  app::runtime::stop(app.runtime);
  ::unsetenv("BROLVEK_OPENAI_API_KEY");
  i18n::set_current_locale(i18n::Locale::En);
}

CommandTest::Answer CommandTest::call(const std::string& command, const nlohmann::json& args) {
  const auto reply = start::bridge::handle(app, registry, command, args.dump());
  return {reply.status, nlohmann::json::parse(reply.body), reply.body};
}

nlohmann::json CommandTest::ok(const std::string& command, const nlohmann::json& args) {
  auto answer = call(command, args);
  EXPECT_EQ(answer.status, 200) << command << " " << args.dump() << " -> " << answer.value.dump();
  return answer.value;
}

std::string CommandTest::failure(const std::string& command, const nlohmann::json& args) {
  auto answer = call(command, args);
  EXPECT_NE(answer.status, 200) << command << " " << args.dump() << " -> " << answer.value.dump();
  if (!answer.value.is_object() || !answer.value["message"].is_string()) {
    ADD_FAILURE() << command << ": not an error payload: " << answer.value.dump();
    return {};
  }
  return answer.value["message"].get<std::string>();
}

void CommandTest::exec(const std::string& sql) {
  auto conn = app.db->lock();
  auto ran = conn.exec_batch(sql);
  ASSERT_TRUE(ran.has_value()) << ran.error().db.message;
}

std::int64_t CommandTest::count(const std::string& sql) {
  auto conn = app.db->lock();
  auto n = conn.query_one(sql, [](const db::Statement& row) { return row.integer(0); });
  EXPECT_TRUE(n.has_value()) << sql;
  return n.value_or(-1);
}

}  // namespace test_support
