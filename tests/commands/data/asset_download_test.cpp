// The download commands through the bridge, with the embedded manifest, against
// a loopback asset host; and the real program resuming a run that was killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "command_support.hpp"
#include "i18n/i18n.hpp"
#include "platform/shell/events.hpp"
#include "servers/asset_host.hpp"
#include "support/app_client.hpp"
#include "support/app_process.hpp"
#include "support/asset_files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_servers::AssetHost;
using Kind = test_servers::HostReply::Kind;

// Every run asks the asset host for its manifest first: a loopback one here,
// which lists nothing unless a test puts files on it.
class AssetDownloads : public test_support::CommandTest {
 protected:
  // The base class goes first, and the empty manifest is in place before a test can start a run.
  void SetUp() override {
    CommandTest::SetUp();
    host.put("/assets-manifest.json", R"({"files":[]})");
  }
  // A run goes on after its command has returned, so it has to end before the base class takes the
  // app apart.
  void TearDown() override {
    wait_for_run();
    CommandTest::TearDown();
  }
  // Waits up to 60 seconds for the flag to drop. A failed ASSERT in here leaves just this helper:
  // the calling test goes on, but is marked as failed.
  void wait_for_run() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app::is_set(app.asset_download.running) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(app::is_set(app.asset_download.running));
  }
  // Reads the event log from its start and keeps the payloads of the progress channel. The ordered
  // JSON type preserves the order of the keys as sent, which the exact text comparison of the last
  // event relies on.
  std::vector<nlohmann::ordered_json> progress_events() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : platform::shell::events::since(app.events, 0)) {
      auto parsed = nlohmann::ordered_json::parse(e.data);
      if (parsed["event"] == "assets://progress") out.push_back(parsed["payload"]);
    }
    return out;
  }

  // Must stay above `base`, whose initializer asks the host for its address; members are set up in
  // the order they are declared.
  AssetHost host;
  test_support::ScopedEnv base{"BROLVEK_ASSET_BASE_URL", host.base_url().c_str()};
};

TEST_F(AssetDownloads, ARunOverNothingMissingSendsOnlyCompleted) {
  auto status = call("assets_status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(json::parse(status.body)["ready"], true);
  EXPECT_TRUE(ok("download_assets").is_null());
  wait_for_run();
  auto sent = progress_events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], "completed");
  // With no files the total is 0 bytes, and the fraction must still come out as 1.0 and not as the
  // result of dividing by zero.
  EXPECT_EQ(sent[0]["fraction"], 1.0);
}

TEST_F(AssetDownloads, AnUnreadableDeletionListIsAnErrorNotAnEmptyList) {
  // Takes away the table the commands read the user's deletions from. Treating that failure as
  // "nothing deleted" would download files the user had removed.
  exec("DROP TABLE library_default_override");
  EXPECT_NE(call("assets_status").status, 200);
  EXPECT_NE(call("download_assets").status, 200);
  // The refused run left the flag down: nothing is running.
  EXPECT_FALSE(app::is_set(app.asset_download.running));
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(AssetDownloads, ASecondCallDuringARunStartsNothing) {
  // The test takes the flag itself, so there is no real run whose timing could matter. The command
  // still succeeds with null, as if it had joined the run.
  ASSERT_TRUE(app::claim(app.asset_download.running));  // a run under way
  EXPECT_TRUE(ok("download_assets").is_null());
  EXPECT_TRUE(app::is_set(app.asset_download.running));
  EXPECT_TRUE(progress_events().empty());
  // Without this the wait in TearDown would last its full 60 seconds and then fail the test.
  app::clear(app.asset_download.running);
}

// The files the embedded manifest hosts, from a loopback asset host that lists
// them in its own manifest beside a tool it may not add.
class HostedDownloads : public AssetDownloads {
 protected:
  // The sizes differ by a factor of 100, so the sums 300,000 and 303,000 tell which files a
  // progress event has counted.
  const std::string model = test_support::asset_bytes(300'000, 'm');
  const std::string beep = test_support::asset_bytes(3'000, 'b');
  static constexpr const char* kModel = "linux-x86_64/models/lr_asd.onnx";
  static constexpr const char* kBeep = "linux-x86_64/sfx/censor-beep.wav";

  // The base class has to go first, since it publishes an empty manifest that would otherwise
  // replace the one put here.
  void SetUp() override {
    AssetDownloads::SetUp();
    host.put(std::string("/") + kModel, model);
    host.put(std::string("/") + kBeep, beep);
    // The tool is both listed and available, so its absence after a run shows that the client
    // declined it and not that the host had nothing to give.
    host.put("/linux-x86_64/bin/yt-dlp", "#!/bin/sh\n");
    host.put("/assets-manifest.json",
             test_support::host_manifest({{kModel, model}, {"linux-x86_64/bin/yt-dlp", "#!/bin/sh\n"}, {kBeep, beep}}));
  }
  fs::path assets() { return data_dir() / "assets"; }
  // Gives each request as its path, followed by the range if one was asked for, so one list shows
  // order, repeats and resumes together.
  std::vector<std::string> requested() {
    std::vector<std::string> out;
    for (const auto& r : host.requests()) out.push_back(r.path + (r.range ? " " + *r.range : ""));
    return out;
  }
};

TEST_F(HostedDownloads, InstallsTheHostedFilesVerifiedWithProgressAndCountsThemFromThen) {
  // Before any run nothing hosted is known, so a fresh machine is not held at the download step.
  EXPECT_EQ(json::parse(call("assets_status").body)["total_count"], 0);
  EXPECT_TRUE(ok("download_assets").is_null());
  wait_for_run();

  // The platform folder at the front of the hosted path is dropped:
  // "linux-x86_64/models/lr_asd.onnx" is installed as "models/lr_asd.onnx".
  EXPECT_EQ(test_support::read_file(assets() / "models" / "lr_asd.onnx"), model);
  EXPECT_EQ(test_support::read_file(assets() / "sfx" / "censor-beep.wav"), beep);
  EXPECT_FALSE(fs::exists(assets() / "bin" / "yt-dlp"));
  // The manifest comes first, then the files in its order, each once and without a range. The tool
  // is not even requested.
  EXPECT_EQ(requested(), (std::vector<std::string>{"/assets-manifest.json", std::string("/") + kModel,
                                                   std::string("/") + kBeep}));
  auto sent = progress_events();
  ASSERT_GE(sent.size(), 3u);
  // In the closing event file_index equals total_files, one past the last file, and both byte
  // counts are 303,000. Neither includes the tool.
  EXPECT_EQ(sent.back().dump(), fmt::format(R"({{"status":"completed","current_file":"","file_index":2,)"
                                            R"("total_files":2,"downloaded_bytes":{0},"total_bytes":{0},)"
                                            R"("fraction":1.0,"error":null}})",
                                            model.size() + beep.size()));
  // Each finished file is told with the run's bytes so far.
  auto told = [&](const char* file, std::size_t index, std::size_t bytes) {
    // Searches all events, because how many arrive within a file depends on the download; just the
    // one at each file's end is certain.
    return std::any_of(sent.begin(), sent.end(), [&](const auto& e) {
      return e["status"] == "running" && e["current_file"] == file && e["file_index"] == index &&
             e["downloaded_bytes"] == bytes;
    });
  };
  EXPECT_TRUE(told("models/lr_asd.onnx", 0, model.size()));
  EXPECT_TRUE(told("sfx/censor-beep.wav", 1, model.size() + beep.size()));

  EXPECT_EQ(call("assets_status").body,
            fmt::format(R"({{"ready":true,"total_bytes":{0},"present_bytes":{0},"pending_count":0,"total_count":2}})",
                        model.size() + beep.size()));
  // A deleted built-in is no longer counted or fetched.
  exec("INSERT INTO library_default_override (path, hidden) VALUES ('sfx/censor-beep.wav', 1)");
  EXPECT_EQ(json::parse(call("assets_status").body)["total_count"], 1);
}

TEST_F(HostedDownloads, ACutBodyResumesWithARangeAndAFileDamagedTwiceFailsTheRun) {
  // The host stops after 120,000 of 300,000 bytes. The scripted reply is used once, so the next
  // request for the file is answered normally.
  host.script(std::string("/") + kModel, {{Kind::Truncate, 200, 120'000}});
  host.script(std::string("/") + kBeep, {{Kind::Damaged}, {Kind::Damaged}});
  EXPECT_TRUE(ok("download_assets").is_null());
  wait_for_run();

  EXPECT_EQ(test_support::read_file(assets() / "models" / "lr_asd.onnx"), model);
  EXPECT_FALSE(fs::exists(assets() / "sfx" / "censor-beep.wav"));
  // Bytes that failed the check are removed, so a later run can't resume on top of them.
  EXPECT_FALSE(fs::exists(assets() / "sfx" / "censor-beep.wav.part"));
  // The cut file continues at byte 120,000, while the damaged one is fetched again from the start,
  // with no range. After the second bad copy there is no third request.
  EXPECT_EQ(requested(), (std::vector<std::string>{"/assets-manifest.json", std::string("/") + kModel,
                                                   std::string("/") + kModel + " bytes=120000-",
                                                   std::string("/") + kBeep, std::string("/") + kBeep}));
  auto sent = progress_events();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["status"], "failed");
  EXPECT_EQ(sent.back()["error"], i18n::translate({"error.assets.damaged", {}}, i18n::Locale::En));
  // Counting from 0, this names the second file. The first stays installed, so one file is left
  // pending below.
  EXPECT_EQ(sent.back()["file_index"], 1);
  EXPECT_EQ(json::parse(call("assets_status").body)["pending_count"], 1);
}

TEST_F(HostedDownloads, AHostInTroubleFailsTheRunBeforeAnyFile) {
  host.script("/assets-manifest.json", {{Kind::Status, 503}});
  EXPECT_TRUE(ok("download_assets").is_null());
  wait_for_run();
  auto sent = progress_events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], "failed");
  EXPECT_EQ(sent[0]["error"], i18n::translate({"error.assets.serverTrouble", {}}, i18n::Locale::En));
  EXPECT_EQ(requested(), std::vector<std::string>{"/assets-manifest.json"});
  // With no manifest read, no hosted file is known to be missing, so the app still counts as ready
  // even though the run failed.
  EXPECT_EQ(json::parse(call("assets_status").body)["ready"], true);
}

// The real program killed during a download, then started again on the same data.
TEST(HostedDownloadsAcrossRuns, AKilledRunResumesInTheNextProgramFromThePartFile) {
  test_support::TempDir dir;
  AssetHost host;
  const auto model = test_support::asset_bytes(400'000, 'k');
  host.put("/linux-x86_64/models/lr_asd.onnx", model);
  host.put("/assets-manifest.json", test_support::host_manifest({{"linux-x86_64/models/lr_asd.onnx", model}}));
  // The host sends 150,000 of 400,000 bytes and then holds the connection open, which gives the
  // kill a fixed point to aim for.
  host.script("/linux-x86_64/models/lr_asd.onnx", {{Kind::Stall, 200, 150'000}});
  const auto assets = dir.path() / "xdg" / "com.dasko.brolvek" / "assets";
  const auto part = assets / "models" / "lr_asd.onnx.part";

  // Starts the program and asks for a download. Both starts get the same XDG_DATA_HOME, which is
  // how the second finds the first one's part file. EXPECT is used because ASSERT needs a function
  // returning void.
  auto start = [&](const std::string& name) {
    auto app = test_support::spawn_app({std::string(BROLVEK_BINARY_DIR) + "/brolvek"},
                                       {"XDG_DATA_HOME=" + (dir.path() / "xdg").string(), "DISPLAY=",
                                        "WAYLAND_DISPLAY=", "BROLVEK_ASSET_BASE_URL=" + host.base_url()},
                                       dir.path() / (name + ".err"));
    EXPECT_TRUE(test_support::wait_for_url(app, std::chrono::seconds(60))) << test_support::read_file(app.err_file);
    test_support::AppClient client;
    EXPECT_TRUE(client.open(app.url));
    EXPECT_EQ(client.invoke("download_assets").status, 200);
    return app;
  };
  auto until = [](auto done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Asks once more after the loop, so a condition met right at the deadline still counts.
    return done();
  };
  // Before the file exists this gives 0 and doesn't throw, so it can be polled from the start.
  auto part_size = [&] {
    std::error_code ec;
    auto size = fs::file_size(part, ec);
    return ec ? 0 : size;
  };

  auto first = start("first");
  // The kill must wait until all bytes sent are on disk; otherwise the resume offset checked at
  // the end would vary from run to run.
  ASSERT_TRUE(until([&] { return part_size() == 150'000; }));
  test_support::kill_group(first);
  // Lets the host finish the reply it was holding for the killed program.
  host.release_stalls();

  auto second = start("second");
  EXPECT_TRUE(until([&] { return fs::exists(assets / "models" / "lr_asd.onnx"); }))
      << test_support::read_file(second.err_file);
  // The program is stopped before its files are examined, so nothing changes them during the
  // checks.
  test_support::stop_app(second);
  EXPECT_EQ(test_support::read_file(assets / "models" / "lr_asd.onnx"), model);
  EXPECT_FALSE(fs::exists(part));
  auto requests = host.requests();
  ASSERT_FALSE(requests.empty());
  // Together with the content check above, this shows that the 150,000 saved bytes were kept and
  // just the remaining 250,000 were fetched.
  EXPECT_EQ(requests.back().range, "bytes=150000-");
}

}  // namespace
