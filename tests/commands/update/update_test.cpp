#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <fstream>
#include <regex>
#include <sstream>

#include "commands/update.hpp"
#include "config/cancel.hpp"
#include "config/process.hpp"
#include "i18n/i18n.hpp"
#include "main/bridge.hpp"
#include "app/context.hpp"
#include "platform/secret.hpp"
#include "platform/updater/package.hpp"
#include "servers/update_host.hpp"
#include "store/app_setting.hpp"
#include "support/ending_operation.hpp"
#include "support/files.hpp"
#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_servers::CheckReply;
using test_servers::PackageReply;
using test_support::read_file;

// The update commands through the bridge against the loopback update service.
class Update : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the key file, never the desktop keyring
    // Keys are cached for the whole process, while each test has its own data directory and so its
    // own key file.
    platform::secret::forget_cached_keys();
    i18n::set_current_locale(i18n::Locale::En);
    app.data_dir = dir.path();
    app.db = db();
    commands::update::register_commands(registry);
    app::runtime::start(app.runtime);
    app::open_gate(app);
    fs::create_directories(install_dir());
    // The text stands in for the executable; tests read it back to see whether an install touched
    // it.
    std::ofstream(install_dir() / "brolvek") << "running version";

    commands::update::Service service;
    service.base_url = host.base_url();
    service.public_key = key.public_key();
    service.trusted_ca = host.ca_file();

    service.executable = install_dir() / "brolvek";
    // Takes the place of the real restart, which would replace the test process. The counter goes
    // up last, so a test that sees it raised also finds kept_at_restart filled.
    service.restart = [this]() -> error::Result<void> {
      kept_at_restart = read_file(app::kept_storage::file_in(dir.path()));
      ++restarts;
      return {};
    };
    commands::update::replace_service_for_tests(service);
  }
  // The order matters: the install thread uses `app` and the hook, which holds a pointer to this
  // fixture, so the thread has to end before the service is put back and the runtime is stopped.
  // The wait is bounded, so a stuck install cannot hang the whole run.
  void TearDown() override {
    // An install thread may still be returning from its last event.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (commands::update::install_in_progress() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    commands::update::replace_service_for_tests(std::nullopt);
    app::runtime::stop(app.runtime);
  }

  fs::path install_dir() const { return dir.path() / "install"; }

  // Returns the command's direct reply. For install_update that just says whether the install
  // started; its outcome arrives later as events and log entries.
  platform::shell::IpcReply call(const std::string& command, const json& args = json::object()) {
    return start::bridge::handle(app, registry, command, args.dump());
  }
  std::string log() const { return read_file(dir.path() / "update.log"); }
  // The text a page would get for this error in the current language. For update errors the tests
  // pass an empty detail and still expect equal messages: the step decides the message, and the
  // detail is looked for in the log.
  std::string message_of(const error::AppError& e) { return app::error_response(e)["message"].get<std::string>(); }

  // Offers `package` signed with `signature` (the package's own by default) at the next check.
  void offer(const std::string& package, std::vector<PackageReply> replies = {}, std::optional<std::string> signature = {}) {
    host.put_package("brolvek.zip", package, std::move(replies));
    // A signature passed in may disagree with the served bytes, which is how the tests make
    // packages that fail verification. The check that follows leaves the offer pending, as
    // install_update needs it.
    host.script_checks({{200, host.release(BROLVEK_NEXT_VERSION, "brolvek.zip", signature.value_or(key.sign(package)))}});
    const auto checked = call("check_for_update");
    ASSERT_EQ(checked.status, 200) << checked.body;
  }

  // The "update://progress" payloads of one install, up to its "failed" event.
  std::vector<json> install_events() {
    // Taken before the install starts, so that its first events are not missed and the events of
    // an earlier install in the same test are left out.
    const auto after = platform::shell::events::last_id(app.events);
    const auto started = call("install_update");
    EXPECT_EQ(started.body, "null");
    std::vector<json> payloads;
    std::uint64_t seen = after;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits in slices of 200 ms, so the deadline is looked at again even when no event comes.
      for (const auto& event : platform::shell::events::wait_since(app.events, seen, std::chrono::milliseconds(200))) {
        // Moved on for other events too; otherwise the next wait would return them again.
        seen = event.id;
        const auto parsed = json::parse(event.data);
        if (parsed["event"] != "update://progress") continue;
        payloads.push_back(parsed["payload"]);
        // A successful install sends no such event and would use up the full 60 seconds, so
        // callers offer something that is bound to fail.
        if (parsed["payload"]["status"] == "failed") return payloads;
      }
    }
    ADD_FAILURE() << "no failed event";
    return payloads;
  }

  test_servers::UpdateHost host;
  test_servers::MinisignKey key;
  app::App app;
  app::Registry registry;
  // Atomic because the hook raises it on the install thread while the test reads it.
  std::atomic<int> restarts{0};
  std::string kept_at_restart;  // the kept choices' file as the restart found it
};

TEST_F(Update, CheckAnswersAndTheStateTheyLeave) {
  // Signing a mere "x" is enough: this test checks for updates but downloads no package.
  const auto offered = host.release(BROLVEK_NEXT_VERSION, "brolvek.zip", key.sign("x"));
  const std::string running(app::kVersion);
  struct Case {
    const char* name;
    CheckReply reply;
    std::string body;  // empty: a check failure
    std::string logged;
  } cases[] = {
      {"no content", {204, ""}, "null", "check: up to date"},
      {"offer", {200, offered},
       fmt::format(R"({{"version":"{}","current_version":"{}","notes":"Faster renders.","pub_date":"2026-12-01T10:00:00Z","critical":false}})",
                   BROLVEK_NEXT_VERSION, running),
       fmt::format("check: {} offered (running {})", BROLVEK_NEXT_VERSION, running)},
      {"server error", {500, ""}, "", "check failed: update Check failed: the update service answered with status: 500"},
      {"garbage", {200, "<html>"}, "", "check failed: update Check failed: the update service's answer is not a release"},
      // No answer in time: out of reach, which is no failure of the check.
      {"too slow", {200, offered, std::chrono::seconds(20)}, R"({"unreachable":true})", "check: the update service cannot be reached: "},
      {"same version", {200, host.release(running, "brolvek.zip", "sig")}, "null", "check: up to date"},
  };
  // The cases share one application and depend on their order. "offer" sets the pending update,
  // the next three (server error, garbage, too slow) must leave it there, and "same version"
  // clears it, which the install after the loop relies on.
  for (const auto& c : cases) {
    host.script_checks({c.reply});
    // The check's time limit, shortened only where the service is made slow.
    auto service = commands::update::current_service();
    // The slow answer takes 20 seconds; with a limit of 1 second the check gives up early and the
    // test stays short.
    service.check_timeout = c.reply.delay.count() > 0 ? std::chrono::seconds(1) : std::chrono::seconds(20);
    commands::update::replace_service_for_tests(service);
    const auto answer = call("check_for_update");
    if (!c.body.empty()) {
      EXPECT_EQ(answer.status, 200) << c.name;
      EXPECT_EQ(answer.body, c.body) << c.name;
    } else {
      EXPECT_NE(answer.status, 200) << c.name;
      // The page gets the general message of the Check step; the status 500 or the unreadable
      // answer shows in the log alone.
      EXPECT_EQ(json::parse(answer.body)["message"], message_of(error::update(error::UpdateStep::Check, ""))) << c.name;
    }
    EXPECT_NE(log().find(c.logged), std::string::npos) << c.name << "\n" << log();
    // An offer stays pending through failed checks; "up to date" drops it.
    const bool pending = std::string(c.name) != "no content" && std::string(c.name) != "same version";
    // The pending offer is read under its mutex, and the lock ends with each pass, before the next
    // check runs.
    std::lock_guard lock(app.update.mutex);
    EXPECT_EQ(app.update.pending.has_value(), pending) << c.name;
  }
  // With nothing pending the command fails in its direct reply, before any event, yet the request
  // itself is still logged.
  EXPECT_EQ(json::parse(call("install_update").body)["message"],
            message_of(error::internal("install_update without a pending update")));
  EXPECT_NE(log().find("install requested\n"), std::string::npos);
  EXPECT_NE(log().find("nothing to install: no update from the last check\n"), std::string::npos);
}

TEST_F(Update, ReleaseFieldsAreReadAsTheyCome) {
  platform::updater::Update update;
  update.version = "1.0.0";
  update.current_version = "0.2.6";  // as the check copied it
  // Both fields have the wrong JSON type, a number for the date and a string for the flag. They
  // become null and false instead of failing the offer.
  update.raw = json::parse(R"({"pub_date": 20261201, "critical": "true"})");
  EXPECT_EQ(commands::update::to_json(commands::update::update_info(update)).dump(),
            R"({"version":"1.0.0","current_version":"0.2.6","notes":"","pub_date":null,"critical":false})");
  // A string date is passed on as it stands, without being parsed: "yesterday" comes out
  // unchanged.
  update.raw = json::parse(R"({"pub_date": "yesterday", "critical": true})");
  update.notes = "n";
  EXPECT_EQ(commands::update::to_json(commands::update::update_info(update)).dump(),
            R"({"version":"1.0.0","current_version":"0.2.6","notes":"n","pub_date":"yesterday","critical":true})");
}

TEST_F(Update, TheTokenGoesToTheCheckOnlyAndTheLanguageFollowsTheInterface) {
  // The token is stored sealed, so the bearer header expected below also shows that the check
  // unseals it.
  auto sealed = platform::secret::seal(store::app_setting::secret_options(db()), "tok-123");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(store::app_setting::set(db(), commands::update::kAccessTokenSetting, *sealed));
  i18n::set_current_locale(i18n::Locale::Nl);
  // The check runs while the interface is Dutch, which puts lang=nl in its address. The 404 then
  // ends the install at its first package request, leaving exactly two requests: the check and the
  // download.
  offer(test_servers::make_zip({{"readme.txt", "no executable"}}), {{PackageReply::Kind::Status, 0, 404}});
  i18n::set_current_locale(i18n::Locale::En);
  install_events();
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto install_id = store::app_setting::install_id(db());
  ASSERT_TRUE(install_id);
  EXPECT_EQ(requests[0].path, fmt::format("/updates/linux/x86_64/{}?lang=nl", app::kVersion));
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok-123");
  EXPECT_EQ(requests[0].headers.at("x-brolvek-install"), *install_id);
  EXPECT_EQ(requests[1].path, "/packages/brolvek.zip");
  // The package request carries the install id but not the token, which belongs to the check.
  EXPECT_FALSE(requests[1].headers.contains("authorization"));
  EXPECT_EQ(requests[1].headers.at("x-brolvek-install"), *install_id);
  EXPECT_EQ(log().find("tok-123"), std::string::npos);
}

TEST_F(Update, AnHttpServiceFailsTheCheckWithoutARequest) {
  auto service = commands::update::current_service();
  // Refused for its scheme, before any connection: the log names https. The same port with an
  // https address counts as unreachable instead, as the next test shows.
  service.base_url = "http://127.0.0.1:9";
  commands::update::replace_service_for_tests(service);
  EXPECT_NE(call("check_for_update").status, 200);
  EXPECT_NE(log().find("check failed: update Check failed: the update address must use https"), std::string::npos) << log();
}

// A service that does not answer at all (offline, down) is a quiet state: the
// check succeeds with {"unreachable": true} and an earlier offer stays, where a
// service that answers wrongly still fails the check.
TEST_F(Update, AnUnreachableServiceIsAnAnswerNotAFailure) {
  // Leaves an offer behind, so that the unreachable check has something to preserve.
  host.script_checks({{200, host.release(BROLVEK_NEXT_VERSION, "brolvek.zip", key.sign("x"))}});
  ASSERT_EQ(call("check_for_update").status, 200);
  const auto reachable = commands::update::current_service();
  auto refused = reachable;
  refused.base_url = "https://127.0.0.1:9";  // nothing listens on the discard port
  commands::update::replace_service_for_tests(refused);
  const auto checked = call("check_for_update");
  EXPECT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.body, R"({"unreachable":true})");
  EXPECT_NE(log().find("check: the update service cannot be reached: "), std::string::npos) << log();
  {
    std::lock_guard lock(app.update.mutex);
    EXPECT_TRUE(app.update.pending.has_value());
  }
  // A service that answers, wrongly, still fails the check.
  commands::update::replace_service_for_tests(reachable);
  host.script_checks({{500, ""}});
  EXPECT_NE(call("check_for_update").status, 200);
}

// Every page that loads schedules a check: the service is asked once per
// start of the application, the pages that follow get its answer, and a
// check the user asks for asks again.
TEST_F(Update, ScheduledChecksAskTheServiceOncePerStart) {
  // Counts the checks among all requests since the test began, so the expected numbers add up: 1
  // after five scheduled calls, 2 after the user's own check.
  const auto check_requests = [&] {
    std::size_t n = 0;
    for (const auto& request : host.requests()) n += request.path.starts_with("/updates/") ? 1 : 0;
    return n;
  };
  host.script_checks({{200, host.release(BROLVEK_NEXT_VERSION, "brolvek.zip", key.sign("x"))}});
  const json scheduled = {{"scheduled", true}};
  const auto first = call("check_for_update", scheduled);
  ASSERT_EQ(first.status, 200) << first.body;
  for (int page = 0; page < 4; ++page) EXPECT_EQ(call("check_for_update", scheduled).body, first.body);
  EXPECT_EQ(check_requests(), 1u);
  const auto logged = log();
  // The first and the last "check: " entry are the same one: pages given the stored answer add
  // nothing to the log.
  EXPECT_EQ(logged.find("check: "), logged.rfind("check: ")) << logged;

  // A new answer differing from the stored offer shows which of the two the later scheduled call
  // returns.
  host.script_checks({{204, ""}});
  EXPECT_EQ(call("check_for_update").body, "null");
  EXPECT_EQ(check_requests(), 2u);
  EXPECT_EQ(call("check_for_update", scheduled).body, "null") << "the user's check is the newest answer";
  EXPECT_EQ(check_requests(), 2u);
}

// Without the executable in it, a package is refused after the download and
// before the hook: the download's whole course shows without an install.
std::string package_of(std::size_t bytes) {
  std::string filler(bytes, '\0');
  // Depends on the index alone, so the same size gives the same filler in each run. Byte 1, for
  // example, is 7919 >> 3 = 989, cut to its low eight bits, 221.
  for (std::size_t i = 0; i < bytes; ++i) filler[i] = static_cast<char>((i * 7919) >> 3);
  return test_servers::make_zip({{"filler.bin", filler}});
}

TEST_F(Update, ProgressWithAnnouncedLength) {
  const auto package = package_of(99'800);
  const auto size = package.size();
  offer(package);
  const auto events = install_events();
  // The package is smaller than the 256 KiB step between progress events, so nothing is reported
  // on the way: there is the start, the complete download, the installing step and the failure.
  ASSERT_EQ(events.size(), 4u);
  // Sent before the host has answered, so the total is still null even though this host announces
  // a length.
  EXPECT_EQ(events[0], json::parse(R"({"status":"downloading","downloaded_bytes":0,"total_bytes":null,"error":null})"));
  // Comparing parsed events ignores the order of the fields; comparing the dumped text fixes it.
  EXPECT_EQ(commands::update::to_json(commands::update::UpdateProgress{"failed", 0, std::nullopt, "x"}).dump(),
            R"({"status":"failed","downloaded_bytes":0,"total_bytes":null,"error":"x"})");
  EXPECT_EQ(events[1], (json{{"status", "downloading"}, {"downloaded_bytes", size}, {"total_bytes", size}, {"error", nullptr}}));
  EXPECT_EQ(events[2], (json{{"status", "installing"}, {"downloaded_bytes", size}, {"total_bytes", size}, {"error", nullptr}}));
  // The failure event sets the counters back to 0 and null, however much was downloaded.
  EXPECT_EQ(events[3], (json{{"status", "failed"}, {"downloaded_bytes", 0}, {"total_bytes", nullptr},
                             {"error", message_of(error::update(error::UpdateStep::Install, ""))}}));
  EXPECT_EQ(log().find("downloading: "), std::string::npos);
  EXPECT_NE(log().find(fmt::format("downloaded {} bytes; starting the installer", size)), std::string::npos);
  EXPECT_NE(log().find("install failed: update Install failed: the package holds no brolvek"), std::string::npos) << log();
  EXPECT_EQ(read_file(install_dir() / "brolvek"), "running version");
  EXPECT_EQ(restarts, 0);
}

TEST_F(Update, ProgressWithoutAnnouncedLength) {
  const auto package = package_of(10 * 1024 * 1024);
  // A chunked answer announces no length, so the total stays null until the download has ended.
  offer(package, {{PackageReply::Kind::Chunked}});
  const auto events = install_events();
  ASSERT_GE(events.size(), 4u);
  std::uint64_t last = 0;
  // Skips the starting event and the last two, installing and failed: with 6 events it looks at 1
  // to 3. Writing i + 2 on the left avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i]["status"], "downloading");
    EXPECT_TRUE(events[i]["total_bytes"].is_null());
    const auto now = events[i]["downloaded_bytes"].get<std::uint64_t>();
    // Events are spaced by bytes received, at least 256 KiB apart, so a 10 MiB package cannot
    // flood the page with one event per chunk.
    EXPECT_GE(now - last, 256u * 1024u) << i;
    last = now;
  }
  EXPECT_GE(events.size(), 6u);  // several on the way, however the bytes were grouped
  const auto& installing = events[events.size() - 2];
  EXPECT_EQ(installing["status"], "installing");
  EXPECT_EQ(installing["downloaded_bytes"], package.size());
  // Once the download is complete, the received size serves as the total.
  EXPECT_EQ(installing["total_bytes"], package.size());
  const std::regex progress_line(R"(downloading: (\d+) of None bytes)");
  const auto text = log();
  // The log is far sparser than the events: two progress lines for the 10 MiB, with "None" written
  // for the unknown total.
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), progress_line), std::sregex_iterator()), 2) << text;
}

TEST_F(Update, RefusedDownloadsNeverReachTheInstallation) {
  const auto package = test_servers::make_zip({{"brolvek", "new version", 0755}});
  auto altered = package;
  // Flips one bit and keeps the size, so the download completes and the signature has to catch the
  // change.
  altered[altered.size() / 2] ^= 0x01;
  // A valid key pair, but not the one whose public half the service was given.
  const test_servers::MinisignKey foreign;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::vector<PackageReply> replies;
    error::UpdateStep step;
  } cases[] = {
      {"not found", package, key.sign(package), {{PackageReply::Kind::Status, 0, 404}}, error::UpdateStep::Download},
      {"altered bytes", altered, key.sign(package), {}, error::UpdateStep::Signature},
      {"foreign signature", package, foreign.sign(package), {}, error::UpdateStep::Signature},
      {"altered trusted comment", package, test_servers::with_altered_comment(key.sign(package)), {}, error::UpdateStep::Signature},
      {"cut mid-download", package, key.sign(package), {{PackageReply::Kind::CutAfter, package.size() / 2}}, error::UpdateStep::Download},
      {"announced above the cap", package, key.sign(package),
       {{PackageReply::Kind::Overstated, platform::updater::kMaxPackageBytes + 1}}, error::UpdateStep::Download},
  };
  // Each refusal has to come from the step named in its case. The offers follow one another in the
  // same fixture, so each also replaces the one left by the case before.
  for (const auto& c : cases) {
    offer(c.served, c.replies, c.signature);
    const auto events = install_events();
    ASSERT_GE(events.size(), 2u) << c.name;
    EXPECT_EQ(events.front()["downloaded_bytes"], 0) << c.name;
    EXPECT_EQ(events.back(), (json{{"status", "failed"}, {"downloaded_bytes", 0}, {"total_bytes", nullptr},
                                   {"error", message_of(error::update(c.step, ""))}}))
        << c.name;
    EXPECT_EQ(read_file(install_dir() / "brolvek"), "running version") << c.name;
    // Whatever the step, no staging folder may stay behind in the installation.
    EXPECT_FALSE(fs::exists(install_dir() / platform::updater::kStagingName)) << c.name;
  }
  EXPECT_NE(log().find("install failed: update Download failed: Download request failed with status: 404"), std::string::npos);
  EXPECT_NE(log().find("install failed: update Signature failed: the signature was made with another key"), std::string::npos);
  // The limit is applied to the announced length: one byte above it is refused, although the
  // package really served is tiny.
  EXPECT_NE(log().find(fmt::format("the package's announced {} bytes are above the {}-byte limit",
                                   platform::updater::kMaxPackageBytes + 1, platform::updater::kMaxPackageBytes)),
            std::string::npos);
  // A refused update must leave the application running, so neither the shutdown flag nor the
  // restart hook may have been touched.
  EXPECT_FALSE(config::process::is_shutting_down());
  EXPECT_EQ(restarts, 0);
}

TEST_F(Update, ACutDownloadIsRetriedWithoutANewCheck) {
  const auto package = package_of(300'000);
  // One scripted reply, cut after 100,000 bytes of a package of more than 300,000; the second
  // request finds no script left and gets the whole package.
  offer(package, {{PackageReply::Kind::CutAfter, 100'000}});
  EXPECT_EQ(install_events().back()["error"], message_of(error::update(error::UpdateStep::Download, "")));
  // No new check in between: the offer has to survive the failed download. Reaching "installing"
  // shows that the retry got and verified the full package; it then fails for want of an
  // executable.
  const auto retried = install_events();
  ASSERT_GE(retried.size(), 3u);
  EXPECT_EQ(retried[retried.size() - 2]["status"], "installing");
  EXPECT_EQ(retried[retried.size() - 2]["downloaded_bytes"], package.size());
}

TEST_F(Update, AnInstallWaitsForTheSlot) {
  offer(package_of(1000));
  // Installs share one slot with the other long operations, so holding it under a job's key is
  // enough to have the install refused.
  ASSERT_TRUE(config::cancel::begin("job-1"));
  const auto busy = message_of(error::busy(i18n::msg("error.busy.somethingRunning")));
  EXPECT_EQ(json::parse(call("install_update").body)["message"], busy);
  config::cancel::clear_if_current("job-1");
  ASSERT_TRUE(config::cancel::begin(commands::update::kSlotKey));  // an install already under way
  EXPECT_EQ(json::parse(call("install_update").body)["message"], busy);
  config::cancel::clear_if_current(commands::update::kSlotKey);
  EXPECT_NE(log().find("install refused: something else is running\n"), std::string::npos);
  {
    // A refusal does not use up the offer, so the install below can start without another check.
    std::lock_guard lock(app.update.mutex);
    EXPECT_TRUE(app.update.pending.has_value());
  }
  EXPECT_EQ(install_events().back()["status"], "failed");
}

// Install pressed as a cancelled run writes its end: it waits for the slot
// and then starts.
TEST_F(Update, AnInstallAsACancelledRunEndsWaitsForItsSlot) {
  offer(package_of(1000));
  const auto started = test_support::start_as_an_operation_ends("job-1", nullptr, [&] { return call("install_update"); });
  // The test may end with the install still running; TearDown waits for it.
  EXPECT_EQ(started.body, "null");
  EXPECT_EQ(log().find("install refused"), std::string::npos) << log();
}

// An installed update restarts the application without its destructors: a
// choice the page made just before is on disk by then, even on a slow disk.
TEST_F(Update, AChoiceMadeJustBeforeTheRestartIsKept) {
  // This writer sleeps 300 ms before it writes, so the choice is still on its way to disk when the
  // install begins. An install that did not wait for it would let the hook find the file without
  // the choice.
  app.kept = std::make_shared<app::kept_storage::Keeper>(
      app::kept_storage::file_in(dir.path()), [](const fs::path& to, const std::string& text) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return app::kept_storage::write_file(to, text);
      });
  // This package does hold the executable, so the install gets as far as the restart hook. No
  // "failed" event follows, so the loop below waits for the install's end instead of using
  // install_events.
  offer(test_servers::make_zip({{"brolvek", "new version", 0755}}));
  ASSERT_TRUE(app.kept->change(R"({"brolvek-theme":"brolvek-dark"})"));
  EXPECT_EQ(call("install_update").body, "null");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (commands::update::install_in_progress() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(restarts, 1) << log();
  EXPECT_EQ(kept_at_restart, R"({"revision":1,"values":{"brolvek-theme":"brolvek-dark"}})");
}

TEST_F(Update, NotesAndTheLogsSizeRule) {
  std::string note;
  for (int i = 0; i < 150; ++i) note += "\u00e9a";  // 300 characters of 450 bytes
  // The note is cut to 300 characters, not bytes: the 450 bytes of accented text come through
  // whole and TAIL is dropped.
  EXPECT_EQ(call("note_update", {{"note", note + "TAIL"}}).body, "null");
  // An empty note still gets an entry of its own, as the second, empty match below shows.
  EXPECT_EQ(call("note_update", {{"note", ""}}).body, "null");
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ui: (.*)\n)");
  std::vector<std::string> notes;
  const auto text = log();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) notes.push_back((*it)[1]);
  EXPECT_EQ(notes, (std::vector<std::string>{note, ""}));
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // A note cannot forge an entry: its line breaks stay inside its own line.
  std::filesystem::remove(dir.path() / "update.log");
  // Each line break or tab becomes one space, so "\r\n" leaves two spaces before the b.
  EXPECT_EQ(call("note_update", {{"note", "a\n[2020-01-01 00:00:00] installed; restarting\r\nb\tc"}}).body, "null");
  const auto forged = log();
  EXPECT_EQ(std::count(forged.begin(), forged.end(), '\n'), 1) << forged;
  EXPECT_NE(forged.find("] ui: a [2020-01-01 00:00:00] installed; restarting  b c\n"), std::string::npos) << forged;

  // The two sides of the limit: a log of 65,536 bytes is still appended to, and one byte more
  // makes the next entry start the file anew.
  for (const std::uintmax_t size : {65'536u, 65'537u}) {
    { std::ofstream(dir.path() / "update.log", std::ios::trunc) << std::string(size, 'x'); }
    commands::update::log_update(app, "entry");
    const auto after = log();
    if (size == 65'536u) {
      // 21 characters of bracketed time, a space, the 5 of "entry" and the line break make 28.
      EXPECT_EQ(after.size(), size + 28);  // "[YYYY-MM-DD HH:MM:SS] entry\n" appended
    } else {
      // The pattern has to match the whole file, so none of the old x's may remain before or after
      // the entry.
      EXPECT_TRUE(std::regex_match(after, std::regex(R"(\[[^\]]+\] entry\n)"))) << after.substr(0, 80);
    }
  }
}

}  // namespace
