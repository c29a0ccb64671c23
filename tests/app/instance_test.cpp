// One running application per data folder, and what a second start gets
// from the first: a fresh launch address over a socket only the folder's
// user may open.
#include "app/instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <vector>

#include "support/app_client.hpp"
#include "support/app_process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace instance = app::instance;
using namespace std::chrono_literals;

namespace {

TEST(Instance, ASecondStartGetsAFreshAddressFromTheOneThatHoldsTheFolder) {
  test_support::TempDir dir{"brolvek-instance"};
  // Longer than a socket's own path may be: the hand-over does not care.
  const auto data = dir.path() / std::string(120, 'd');
  auto held = instance::take(data);
  ASSERT_TRUE(held) << held.error().detail;
  auto second = instance::take(data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().running);
  EXPECT_FALSE(instance::ask_running(data, 500ms));  // nothing serves yet

  auto asked = std::make_shared<std::atomic<int>>(0);
  auto served = instance::serve_handover(*held, data, [asked] {
    return "http://127.0.0.1:1420/?token=t" + std::to_string(++*asked);
  });
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(instance::ask_running(data, 2s), "http://127.0.0.1:1420/?token=t1");
  EXPECT_EQ(instance::ask_running(data, 2s), "http://127.0.0.1:1420/?token=t2");
  EXPECT_EQ(fs::status(data / instance::kSocketName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Another user of the computer may reach the folder, but not the socket:
// created under the most open file mask, it still admits its owner alone.
TEST(Instance, NoOtherUserMayAskForAnAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  test_support::TempDir dir{"brolvek-instance"};
  const auto data = dir.path() / "data";
  auto held = instance::take(data);
  ASSERT_TRUE(held);
  // Every folder on the way is open to all: only the socket's own mode may refuse.
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(data, fs::perms::all);
  const mode_t mask = ::umask(0);
  auto served = instance::serve_handover(*held, data, [] { return std::string("http://127.0.0.1:1420/?token=t"); });
  ::umask(mask);
  ASSERT_TRUE(served) << served.error();
  ASSERT_TRUE(instance::ask_running(data, 2s));

  // The child makes no allocation: only system calls on what is ready here.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = (data / instance::kSocketName).string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EACCES;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The real executable, from an installation folder of its own.
class Starts : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install);
    std::error_code ec;
    fs::create_hard_link(fs::path(BROLVEK_BINARY_DIR) / "brolvek", executable, ec);
    if (ec) fs::copy_file(fs::path(BROLVEK_BINARY_DIR) / "brolvek", executable);
  }
  void TearDown() override {
    for (auto& app : apps)
      if (app.pid > 0) test_support::kill_group(app);
  }

  test_support::AppProcess& start() {
    apps.push_back(test_support::spawn_app(
        {executable.string()}, {"XDG_DATA_HOME=" + (work.path() / "xdg").string(), "DISPLAY=", "WAYLAND_DISPLAY="},
        work.path() / ("start" + std::to_string(apps.size()) + ".err")));
    return apps.back();
  }

  // What one start said: "serving" with its address, or "handed" with the
  // address it was handed.
  std::pair<std::string, std::string> said(test_support::AppProcess& app) {
    static const std::regex kSaid(R"((is serving at|is already running at) (http://\S+))");
    if (!test_support::wait_for_output(app, kSaid, 60s)) return {"nothing", app.output};
    std::smatch m;
    std::regex_search(app.output, m, kSaid);
    return {m.str(1) == "is serving at" ? "serving" : "handed", m.str(2)};
  }

  test_support::TempDir work{"brolvek-starts"};
  fs::path install = work.path() / "install";
  fs::path executable = install / "brolvek";
  std::vector<test_support::AppProcess> apps;
};

TEST_F(Starts, OfSixAtOnceOneServesAndEveryOtherHandsOverAnAddressThatAdmits) {
  apps.reserve(8);
  for (int i = 0; i < 6; ++i) start();
  int serving = 0;
  std::set<std::string> addresses;
  for (auto& app : apps) {
    const auto [what, address] = said(app);
    ASSERT_NE(what, "nothing") << address << test_support::read_file(app.err_file);
    addresses.insert(address);
    if (what == "serving") {
      ++serving;
      continue;
    }
    EXPECT_EQ(test_support::wait_for_exit(app), 0);
    test_support::AppClient client;
    EXPECT_TRUE(client.open(address)) << address;
    EXPECT_EQ(client.invoke("get_ui_locale").status, 200);
    EXPECT_FALSE(test_support::AppClient().open(address)) << "an address admits one visit";
  }
  EXPECT_EQ(serving, 1);
  EXPECT_EQ(addresses.size(), 6u);

  // An update swap of the running instance's installation, as a second start
  // would find it mid-way: it is the running instance's, not the second's.
  const auto staging = install / ".brolvek-update";
  fs::create_directories(staging);
  std::ofstream(staging / "brolvek") << "new version";
  auto& later = start();
  EXPECT_EQ(said(later).first, "handed") << test_support::read_file(later.err_file);
  EXPECT_EQ(test_support::wait_for_exit(later), 0);
  EXPECT_TRUE(fs::exists(staging / "brolvek"));
}

}  // namespace
