/*
 * Runs the real application as a child process against a loopback update host and follows an
 * update from the offer to the new version serving pages. Both tests copy the test executable into
 * a temporary install folder, offer a signed zip with the next version's executable, and send
 * commands through an AppClient opened on the address the application prints. The check has to
 * come before the install, which takes up the offer the check left. In the first test the
 * application restarts by itself; in the second it is killed inside the swap and started again by
 * the test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "servers/update_host.hpp"
#include "support/app_client.hpp"
#include "support/app_process.hpp"
#include "support/files.hpp"
#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// The whole update on the real executable: an installed copy of the
// application checks the loopback service, downloads and verifies a package
// holding the application of the next version, swaps it in and restarts
// into it, in the same process.
TEST(UpdateRestart, TheInstalledApplicationRestartsIntoTheNewVersion) {
  test_support::TempDir base;
  const fs::path servers = fs::path(BROLVEK_BINARY_DIR) / "tests" / "servers";
  const auto install = base.path() / "install";
  fs::create_directories(install);
  // The update replaces the executable it runs from, so the test works on a copy and leaves the
  // built one as it was.
  fs::copy_file(servers / "brolvek_update_test_app", install / "brolvek");

  const auto next = read_file(servers / "brolvek_update_test_next");
  ASSERT_FALSE(next.empty());
  const auto package = test_servers::make_zip({{"brolvek", next, 0755}});
  test_servers::UpdateHost host;
  test_servers::MinisignKey key;
  host.put_package("brolvek.zip", package);
  // The signature has to cover exactly the bytes that put_package serves, so both are made from
  // the same `package`.
  host.script_checks({{200, host.release(BROLVEK_NEXT_VERSION, "brolvek.zip", key.sign(package))}});

  // The data directory lies under the temporary folder, the empty display variables hide any
  // desktop session, and the last three entries lead the application to the loopback host, its
  // certificate and the test's key.
  const std::vector<std::string> env = {
      "XDG_DATA_HOME=" + (base.path() / "xdg").string(), "DISPLAY=", "WAYLAND_DISPLAY=",
      "BROLVEK_SUPPORT_BASE_URL=" + host.base_url(), "BROLVEK_TEST_UPDATE_CA=" + host.ca_file().string(),
      "BROLVEK_TEST_UPDATE_KEY=" + key.public_key()};
  auto app = test_support::spawn_app({(install / "brolvek").string()}, env, base.path() / "app.err");
  ASSERT_TRUE(test_support::wait_for_url(app, std::chrono::seconds(60))) << test_support::read_file(app.err_file);
  test_support::AppClient client;
  ASSERT_TRUE(client.open(app.url));
  const auto offer = client.invoke("check_for_update");
  ASSERT_EQ(offer.status, 200) << offer.value.dump();
  EXPECT_EQ(offer.value["version"], BROLVEK_NEXT_VERSION);
  const auto started = client.invoke("install_update");
  ASSERT_EQ(started.status, 200) << started.value.dump();

  // The new version prints to the output of the same child process, so `app` is still the handle
  // to read and to stop. Naming the next version keeps the first start's line from matching; group
  // 1 is the new address.
  const std::regex restarted("Brolvek " BROLVEK_NEXT_VERSION R"( is serving at (http://127\.0\.0\.1:\d+/\S*))");
  const auto url = test_support::wait_for_output(app, restarted, std::chrono::seconds(180));
  ASSERT_TRUE(url) << app.output << test_support::read_file(app.err_file)
                   << test_support::read_file(base.path() / "xdg/com.dasko.brolvek/update.log");
  test_support::AppClient after;
  ASSERT_TRUE(after.open(*url));
  const auto about = after.invoke("about_info");
  EXPECT_EQ(about.value["version"], BROLVEK_NEXT_VERSION);

  // Compared inside EXPECT_TRUE, so that a mismatch does not print two whole executables.
  EXPECT_TRUE(read_file(install / "brolvek") == next);
  EXPECT_FALSE(fs::exists(install / ".brolvek-update"));
  EXPECT_FALSE(fs::exists(install / ".brolvek-previous"));
  const auto log = read_file(base.path() / "xdg/com.dasko.brolvek/update.log");
  EXPECT_NE(log.find("installed; restarting"), std::string::npos) << log;
  test_support::stop_app(app);
}

// The application killed outright before each step of its swap: the next
// start finishes the update and runs the new version, with nothing left over.
TEST(UpdateRestart, AnUpdateKilledAtAnyStepStartsAsTheNewVersion) {
  const fs::path servers = fs::path(BROLVEK_BINARY_DIR) / "tests" / "servers";
  const auto next = read_file(servers / "brolvek_update_test_next");
  ASSERT_FALSE(next.empty());
  const auto package = test_servers::make_zip({{"brolvek", next, 0755}, {"share/notes.txt", "next notes"}});
  test_servers::UpdateHost host;
  test_servers::MinisignKey key;
  host.put_package("brolvek.zip", package);
  // Group 1 is the version here, not the address, so the wait returns whichever version came up.
  const std::regex serving("Brolvek (\\d+\\.\\d+\\.\\d+) is serving at http");

  // The swap has two steps (the executable's exchange, the new folder's
  // rename): a kill before the first, and one between them.
  for (int stop : {1, 2}) {
    SCOPED_TRACE(stop);
    test_support::TempDir base;
    const auto install = base.path() / "install";
    // The package's share folder meets one that already exists, empty, in the installation.
    fs::create_directories(install / "share");
    fs::copy_file(servers / "brolvek_update_test_app", install / "brolvek");
    // A new check answer is scripted for each pass, while the package put on the host before the
    // loop serves both.
    host.script_checks({{200, host.release(BROLVEK_NEXT_VERSION, "brolvek.zip", key.sign(package))}});
    // The kill setting has to stay the last entry, because pop_back takes it off again for the
    // second start.
    std::vector<std::string> env = {
        "XDG_DATA_HOME=" + (base.path() / "xdg").string(), "DISPLAY=", "WAYLAND_DISPLAY=",
        "BROLVEK_SUPPORT_BASE_URL=" + host.base_url(), "BROLVEK_TEST_UPDATE_CA=" + host.ca_file().string(),
        "BROLVEK_TEST_UPDATE_KEY=" + key.public_key(), "BROLVEK_TEST_UPDATE_KILL_AT=" + std::to_string(stop)};
    auto app = test_support::spawn_app({(install / "brolvek").string()}, env, base.path() / "app.err");
    ASSERT_TRUE(test_support::wait_for_url(app, std::chrono::seconds(60))) << test_support::read_file(app.err_file);
    test_support::AppClient client;
    ASSERT_TRUE(client.open(app.url));
    ASSERT_EQ(client.invoke("check_for_update").status, 200);
    ASSERT_EQ(client.invoke("install_update").status, 200);
    // install_update has already answered by now; the kill comes afterwards, while the install
    // goes on. A normal exit or another signal would mean the swap was not stopped where the test
    // wanted it.
    const int status = test_support::wait_for_exit(app);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << test_support::read_file(app.err_file);

    env.pop_back();
    auto again = test_support::spawn_app({(install / "brolvek").string()}, env, base.path() / "again.err");
    const auto version = test_support::wait_for_output(again, serving, std::chrono::seconds(60));
    // No check or install is requested in this run, so the new version can only come from what the
    // start itself finishes.
    EXPECT_EQ(version, std::optional<std::string>(BROLVEK_NEXT_VERSION)) << test_support::read_file(again.err_file);
    EXPECT_TRUE(read_file(install / "brolvek") == next);
    EXPECT_EQ(read_file(install / "share/notes.txt"), "next notes");
    for (auto leftover : {".brolvek-update", ".brolvek-previous", ".brolvek-swap"})
      EXPECT_FALSE(fs::exists(install / leftover)) << leftover;
    test_support::stop_app(again);
  }
}

}  // namespace
