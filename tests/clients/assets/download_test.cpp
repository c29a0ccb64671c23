// On-demand downloads against a loopback asset host: resume with ranges,
// retries and their limits, integrity checks, stalls and stops, the status of
// the assets tree and a whole run with its events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "clients/assets.hpp"
#include "clients/assets/hosted.hpp"
#include "commands/asset.hpp"
#include "config/sha256.hpp"
#include "error/error.hpp"
#include "platform/shell/events.hpp"
#include "servers/asset_host.hpp"
#include "support/asset_files.hpp"
#include "support/files.hpp"
#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = clients::assets::download;
using test_servers::AssetHost;
using test_servers::HostReply;
using testing::HasSubstr;
using Kind = HostReply::Kind;
using test_support::read_file;

// Equal arguments give equal bytes, so a test can build the expected content again instead of
// keeping it. Different seeds keep files apart.
std::string content(std::size_t size, char seed = 'a') { return test_support::asset_bytes(size, seed); }
std::string sha_of(const std::string& bytes) { return test_support::sha256_of(bytes); }

// Creates missing parent folders. The stream is a temporary and closes at the end of the
// statement, so the bytes are in the file on return.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Short waits so that five attempts take well under a second of sleeping.
// The loopback host answers within the read timeout even on a loaded machine;
// the stall tests shorten it where a stall is what they show.
dl::Settings quick() {
  dl::Settings s;
  s.wait_unit = std::chrono::milliseconds(5);
  s.read_timeout = std::chrono::milliseconds(20'000);
  s.connect_timeout = std::chrono::milliseconds(5000);
  return s;
}

// One file of 5000 bytes, served by the fixture's own host, and the place it is to be installed.
// Tests put a part file in place or script the host's next replies, call fetch, then compare the
// files and the requests the host saw.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    body = content(5000);
    host.put("/common/models/a.onnx", body);
    destination = dir.path() / "assets" / "models" / "a.onnx";
  }

  // An empty sha stands for the true digest of body. Length and digest are taken from body and not
  // from what the host serves, so a test can make the two disagree by putting other content on the
  // host.
  error::Result<void> fetch(std::string sha = "", const clients::assets::StopFn& stop = nullptr,
                            const clients::assets::ProgressSink& sink = nullptr,
                            std::optional<std::chrono::milliseconds> read_timeout = std::nullopt) {
    dl::ProgressContext context{sink, "models/a.onnx", 0, 1, 0, body.size()};
    auto settings = quick();
    if (read_timeout) settings.read_timeout = *read_timeout;
    return dl::download([&]() -> error::Result<std::string> { return host.base_url() + "/common/models/a.onnx"; },
                        destination, body.size(), sha.empty() ? sha_of(body) : sha, stop, context, settings);
  }
  // One entry per request in the order of the host's list, with nullopt for a request that had no
  // Range header.
  std::vector<std::optional<std::string>> ranges() {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : host.requests()) out.push_back(r.range);
    return out;
  }
  fs::path part() { return dl::part_path(destination); }

  test_support::TempDir dir;
  AssetHost host;
  std::string body;
  fs::path destination;
};

TEST_F(Downloads, FetchesVerifiesAndRenamesWithRunningEvents) {
  std::vector<clients::assets::AssetsProgress> events;
  auto got = fetch("", nullptr, [&](const auto& p) { events.push_back(p); });
  ASSERT_TRUE(got) << error::display(got.error());
  EXPECT_EQ(read_file(destination), body);
  EXPECT_FALSE(fs::exists(part()));
  for (const auto& e : events) {
    EXPECT_EQ(e.status, "running");
    EXPECT_EQ(e.current_file, "models/a.onnx");
    // The count must never pass the size of the file.
    EXPECT_LE(e.downloaded_bytes, body.size());
  }
}

TEST_F(Downloads, PartFilesResumeWithARangeOrStartOverWhenTheHostIgnoresIt) {
  // With 1000 bytes already there, a 206 brings the missing 4000 to append. A 200 brings all 5000,
  // which must replace the part: appending them would give 6000 bytes.
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "200" : "206");
    // The first pass leaves a finished file, which must not be what the second pass finds.
    fs::remove(destination);
    write(part(), body.substr(0, 1000));
    if (ignore) host.script("/common/models/a.onnx", {{Kind::IgnoreRange}});
    // The host's list grows over both passes, so requests are counted from here.
    auto before = host.requests().size();
    auto got = fetch();
    ASSERT_TRUE(got) << error::display(got.error());
    EXPECT_EQ(read_file(destination), body);
    ASSERT_EQ(host.requests().size(), before + 1);
    EXPECT_EQ(host.requests().back().range, "bytes=1000-");
  }
}

TEST_F(Downloads, APartAsLongAsTheFileIsDroppedAndFetchedWithoutRange) {
  // 5010 bytes against 5000 expected: a range from there would start past the end, and the bytes
  // are not the file's anyway.
  write(part(), std::string(body.size() + 10, 'z'));
  ASSERT_TRUE(fetch());
  EXPECT_EQ(read_file(destination), body);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(Downloads, ARefusalEndsAtOnceButTroubleAndRateLimitsAreRetried) {
  write(part(), body.substr(0, 100));
  host.put("/common/models/a.onnx", body.substr(0, 100));  // the range starts past the end: 416
  auto refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error::asset_download("a.onnx: the server refused the download (416)"));
  // One request only: a 416 is final, and waiting would not change it.
  EXPECT_EQ(host.requests().size(), 1u);

  host.put("/common/models/a.onnx", body);
  fs::remove(part());
  host.script("/common/models/a.onnx", {{Kind::Status, 429}, {Kind::Status, 503}});
  ASSERT_TRUE(fetch());
  EXPECT_EQ(read_file(destination), body);
  // The refused request, the 429, the 503 and the one that succeeds. Scripted replies are used up
  // one per request, then the stored file is served.
  EXPECT_EQ(host.requests().size(), 4u);
}

TEST_F(Downloads, FiveAttemptsWithoutProgressEndTheFileWithTheLastMessage) {
  for (int status : {503, 429}) {
    // Exactly as many failures as there are attempts; a sixth request would get the file and the
    // fetch would succeed.
    host.script("/common/models/a.onnx", std::vector<HostReply>(5, {Kind::Status, status}));
    auto before = host.requests().size();
    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, fmt::format("a.onnx: the server answered {}. Check your connection and retry \u2014 "
                                            "the download continues where it stopped.",
                                            status));
    EXPECT_EQ(host.requests().size(), before + 5);
    // Both statuses are retried alike, but the user is told of a rate limit in different words
    // than of a server in trouble.
    EXPECT_EQ(error::classify(got.error()).msg.key,
              status == 429 ? "error.assets.rateLimited" : "error.assets.serverTrouble");
  }
}

TEST_F(Downloads, ShortBodiesResumeWhereTheyStoppedAndProgressResetsTheCount) {
  // Four cuts that each add bytes, then four plain failures: progress keeps it going.
  host.script("/common/models/a.onnx", {{Kind::Truncate, 0, 1000}, {Kind::Truncate, 0, 1000}, {Kind::Truncate, 0, 1000},
                                        {Kind::Truncate, 0, 1000}, {Kind::Status, 503}, {Kind::Status, 503},
                                        {Kind::Status, 503}, {Kind::Status, 503}});
  // Eight failures in all, more than the five allowed in a row. The fetch lives on because bytes
  // arriving reset the count, and only four failures come after the last of them.
  auto got = fetch();
  ASSERT_TRUE(got) << error::display(got.error());
  EXPECT_EQ(read_file(destination), body);
  auto seen = ranges();
  // Four cut replies, four 503s and the one that completes the file.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[0], std::nullopt);
  EXPECT_EQ(seen[1], "bytes=1000-");
  // Each cut reply adds 1000 bytes to the part, so the fifth request starts at 4 x 1000. The 503s
  // add none, and the start stays there up to the last request.
  EXPECT_EQ(seen[4], "bytes=4000-");
  EXPECT_EQ(seen[8], "bytes=4000-");
}

TEST_F(Downloads, ACutBodyOnTheLastAttemptNamesTheBytes) {
  // These replies carry no bytes at all, so nothing resets the count and the fifth ends the fetch.
  host.script("/common/models/a.onnx", std::vector<HostReply>(5, {Kind::Truncate, 0, 0}));
  write(part(), body.substr(0, 4000));
  auto got = fetch();
  ASSERT_FALSE(got);
  // The number is the length of the part on disk, with the 4000 bytes from before, not what this
  // run received.
  EXPECT_THAT(got.error().text, HasSubstr("a.onnx: the connection closed after 4000 of 5000 bytes. Check"));
  EXPECT_EQ(error::classify(got.error()).msg.key, "error.assets.interrupted");
  EXPECT_EQ(read_file(part()), body.substr(0, 4000));  // kept for the next run
}

TEST_F(Downloads, AWrongDigestFetchesTheWholeFileOnceMore) {
  host.script("/common/models/a.onnx", {{Kind::Damaged}});
  ASSERT_TRUE(fetch());
  EXPECT_EQ(read_file(destination), body);
  // The second request has no range: after a wrong digest none of the bytes can be told good from
  // bad, so the part is not resumed.
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));

  // Upper-case hex in the manifest is the same digest.
  fs::remove(destination);
  std::string upper = sha_of(body);
  // std::toupper is undefined for negative values, hence the step through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(fetch(upper));
}

TEST_F(Downloads, ASecondWrongDigestFailsAsDamagedAndLeavesNothing) {
  // One fresh fetch is granted after a wrong digest, so two damaged replies in a row use it up.
  host.script("/common/models/a.onnx", {{Kind::Damaged}, {Kind::Damaged}});
  auto got = fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, error::ErrorKind::AssetIntegrity);
  EXPECT_THAT(got.error().text, HasSubstr("a.onnx: sha256 "));
  // The message holds both digests, the computed one before the expected one.
  EXPECT_THAT(got.error().text, HasSubstr(" != expected " + sha_of(body)));
  EXPECT_EQ(error::classify(got.error()).msg.key, "error.assets.damaged");
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(part()));  // damaged bytes are not kept to resume from

  // A file that differs from the manifest's length is never trusted either.
  host.put("/common/models/a.onnx", body + "tail");
  auto longer = fetch();
  ASSERT_FALSE(longer);
  // The host now has 5000 + 4 bytes while fetch still expects 5000. The length alone condemns the
  // file, and the message names lengths instead of digests.
  EXPECT_EQ(longer.error(), error::asset_integrity("a.onnx: downloaded 5004 bytes, expected 5000"));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(Downloads, AStallIsRetriedFromWhereItStopped) {
  host.script("/common/models/a.onnx", {{Kind::Stall, 0, 2500}});
  // The host sends 2500 bytes and then goes silent. The shorter read timeout ends the wait after a
  // second, and the 2500 bytes count as a place to resume from.
  auto got = fetch("", nullptr, nullptr, std::chrono::milliseconds(1000));
  host.release_stalls();
  ASSERT_TRUE(got) << error::display(got.error());
  EXPECT_EQ(read_file(destination), body);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=2500-"}));
}

TEST_F(Downloads, AStopDuringAStallEndsPromptlyAndTheNextRunResumes) {
  host.script("/common/models/a.onnx", {{Kind::Stall, 0, 3000}});
  std::atomic<bool> stop = false;
  // No read timeout to help: only the stop can end this wait.
  auto settings = quick();
  // Ten minutes, far above the 60 seconds allowed below, so a fetch that noticed the stop only at
  // a timeout would fail the test.
  settings.read_timeout = std::chrono::milliseconds(600'000);
  std::thread stopper([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    // While the part doesn't exist, file_size reports through ec and returns a value other than
    // 3000, so the loop goes on without throwing. The deadline ends it in any case, and the join
    // below can't hang.
    while (fs::file_size(part(), ec) != 3000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
  });
  dl::ProgressContext context{nullptr, "models/a.onnx", 0, 1, 0, body.size()};
  auto started = std::chrono::steady_clock::now();
  auto got = dl::download([&]() -> error::Result<std::string> { return host.base_url() + "/common/models/a.onnx"; },
                          destination, body.size(), sha_of(body), [&] { return stop.load(); }, context, settings);
  // Joined before the first ASSERT: leaving the test with a joinable thread would end the whole
  // process.
  stopper.join();
  ASSERT_FALSE(got);
  // A stop is reported as this bare word, without the file's name in front as failures have it.
  EXPECT_EQ(got.error(), error::asset_download("cancelled"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(read_file(part()), body.substr(0, 3000));
  host.release_stalls();

  // The stopped run left 3000 bytes, so this one only asks for the other 2000.
  ASSERT_TRUE(fetch());
  EXPECT_EQ(read_file(destination), body);
  EXPECT_EQ(host.requests().back().range, "bytes=3000-");
}

TEST_F(Downloads, NoHostIsATransportFailureRetriedThenReported) {
  dl::ProgressContext context{nullptr, "models/a.onnx", 0, 1, 0, body.size()};
  auto got = dl::download([]() -> error::Result<std::string> { return std::string("http://127.0.0.1:1/x"); },
                          destination, body.size(), sha_of(body), nullptr, context, quick());
  ASSERT_FALSE(got);
  // No server answered, so there is no status to name. The text after the colon comes from the
  // transport and is left open here.
  EXPECT_THAT(got.error().text, HasSubstr("a.onnx: transport failure: "));
  EXPECT_EQ(error::classify(got.error()).msg.key, "error.assets.interrupted");
}

// ---- the assets tree and whole runs ----

using clients::assets::ManifestEntry;

// Builds a manifest entry whose length and digest match the given bytes. The first folder of the
// path selects the group and is not part of the install path: linux-x86_64/models/m.onnx installs
// as models/m.onnx. A path outside the platform's groups yields no entry.
ManifestEntry entry(const std::string& path, const std::string& bytes) {
  config::assets::ManifestFile file{path, bytes.size(), sha_of(bytes)};
  auto made = config::assets::manifest_group(config::assets::platform_groups(), file);
  EXPECT_TRUE(made) << path;
  return *made;
}

TEST(AssetsTree, HiddenBuiltinsAreLeftOutAndPresenceGoesByLength) {
  test_support::TempDir dir;
  auto root = dir.path();
  std::vector<ManifestEntry> entries = {entry("common/footage/x.mp4", "12345"), entry("common/sfx/pop.wav", "abc"),
                                        entry("linux-x86_64/models/m.onnx", "model!")};
  EXPECT_EQ(entries[2].install_path, fs::path("models/m.onnx"));
  write(root / "sfx/pop.wav", "xyz");  // wrong bytes, right length: present
  write(root / "models/m.onnx", "short");
  auto status = clients::assets::status(root, entries, {"footage\\x.mp4"});
  // The hidden x.mp4 counts nowhere, though its entry uses / and the hidden list \. Of the other
  // two, pop.wav has 3 bytes and m.onnx 6, so the total is 9. "short" has 5 bytes instead of 6, so
  // m.onnx is pending and only 3 bytes are present.
  EXPECT_EQ(status, (clients::assets::AssetsStatus{false, 9, 3, 1, 2}));
  EXPECT_EQ(json::record::write(status).value(),
            R"({"ready":false,"total_bytes":9,"present_bytes":3,"pending_count":1,"total_count":2})");
  EXPECT_TRUE(clients::assets::is_hidden("footage/x.mp4", {"footage/x.mp4"}));
  // A hidden name has to match in full; the beginning of a path hides nothing.
  EXPECT_FALSE(clients::assets::is_hidden("footage/x.mp4", {"footage/x.mp"}));
  // With everything hidden nothing is left to fetch, and an empty set counts as ready.
  EXPECT_EQ(clients::assets::status(root, entries, {"footage/x.mp4", "sfx/pop.wav", "models/m.onnx"}),
            (clients::assets::AssetsStatus{true, 0, 0, 0, 0}));
}

// Returns the payloads of the events sent so far, oldest first. Ordered JSON keeps the fields as
// they were sent, which lets tests compare a dump with an exact text.
std::vector<nlohmann::ordered_json> events(app::App& app) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : platform::shell::events::since(app.events, 0)) {
    auto parsed = nlohmann::ordered_json::parse(e.data);
    EXPECT_EQ(parsed["event"], "assets://progress");
    out.push_back(parsed["payload"]);
  }
  return out;
}

TEST(AssetsRun, InstallsWhatIsMissingInOrderThenSendsOneFinalEvent) {
  test_support::TempDir dir;
  AssetHost host;
  std::vector<ManifestEntry> entries = {entry("common/sfx/pop.wav", content(300)),
                                        entry("common/images/a.jpg", content(700, 'b')),
                                        entry("linux-x86_64/models/m.onnx", content(1000, 'c'))};
  host.put("/common/sfx/pop.wav", content(300));
  host.put("/common/images/a.jpg", content(700, 'b'));
  host.put("/linux-x86_64/models/m.onnx", content(1000, 'c'));
  write(dir.path() / "sfx/pop.wav", content(300));

  app::App app;
  app::RunningFlag running;
  // The flag is claimed before the run, as the run itself gives it back at its end.
  ASSERT_TRUE(app::claim(running));
  // Called directly and not on a thread of its own, so on return every event has been sent and the
  // flag can be checked at once.
  commands::asset::assets_download_thread(app, {dir.path(), host.base_url(), {}, entries, {}, quick()}, running);
  EXPECT_FALSE(app::is_set(running));
  EXPECT_EQ(read_file(dir.path() / "models/m.onnx"), content(1000, 'c'));
  EXPECT_EQ(host.requests().size(), 2u);  // the present file is skipped
  auto sent = events(app);
  // At least one event for each of the two fetched files, and the final one.
  ASSERT_GE(sent.size(), 3u);
  // The totals cover the file that was already there: 300 + 700 + 1000 = 2000. At the end the
  // index equals the number of files and no file is named.
  EXPECT_EQ(sent.back().dump(),
            R"({"status":"completed","current_file":"","file_index":3,"total_files":3,"downloaded_bytes":2000,)"
            R"("total_bytes":2000,"fraction":1.0,"error":null})");
  EXPECT_EQ(sent[sent.size() - 2]["current_file"], "models/m.onnx");
  // The index counts from 0, so the last of three files is 2. Its byte count is that of the whole
  // run: 1000 from the files before it and its own 1000.
  EXPECT_EQ(sent[sent.size() - 2]["file_index"], 2);
  EXPECT_EQ(sent[sent.size() - 2]["downloaded_bytes"], 2000);
}

TEST(AssetsRun, AFailureEndsTheRunWithATranslatedEventAndKeepsFinishedFiles) {
  test_support::TempDir dir;
  AssetHost host;
  std::vector<ManifestEntry> entries = {entry("common/sfx/pop.wav", content(300)),
                                        entry("common/images/a.jpg", content(700, 'b')),
                                        entry("common/songs/s.mp3", content(100, 'd'))};
  host.put("/common/sfx/pop.wav", content(300));  // a.jpg is missing on the host: 404

  app::App app;
  app::RunningFlag running;
  commands::asset::assets_download_thread(app, {dir.path(), host.base_url(), {}, entries, {}, quick()}, running);
  EXPECT_TRUE(fs::exists(dir.path() / "sfx/pop.wav"));
  // One request for pop.wav and one for a.jpg: a 404 is a refusal, so it is not retried and ends
  // the run.
  EXPECT_EQ(host.requests().size(), 2u);  // s.mp3 is never tried
  auto sent = events(app);
  ASSERT_FALSE(sent.empty());
  // The index stays at the file that failed, 1, and the bytes are those of finished files: 300 of
  // 300 + 700 + 100 = 1100, a fraction of 0.2727. The error is a sentence for the user, without
  // the status or the file name that the raw message has.
  EXPECT_EQ(sent.back().dump(),
            R"({"status":"failed","current_file":"","file_index":1,"total_files":3,"downloaded_bytes":300,)"
            R"("total_bytes":1100,"fraction":0.2727272727272727,)"
            R"("error":"The download server turned the request down. Try the download again."})");
}

TEST(HostManifest, FailuresReadAsTheDownloadsDoAndOnlyAReadableOneIsKept) {
  test_support::TempDir dir;
  AssetHost host;
  // The name of the manifest on the host, and the one path wanted from it.
  const config::assets::HostedFiles hosted{"assets-manifest.json", {"linux-x86_64/models/a.onnx"}};
  auto refresh = [&](const std::string& base) {
    return clients::assets::hosted::refresh(dir.path(), base, hosted, nullptr, quick());
  };
  struct Case {
    std::string base;
    std::optional<HostReply> reply;
    error::ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Its digests decide which files are kept: never over plain http to another computer.
      {"http://assets.example", std::nullopt, error::ErrorKind::AssetDownload,
       "assets-manifest.json: the asset host must be an https address"},
      {host.base_url(), HostReply{Kind::Status, 503}, error::ErrorKind::AssetDownload,
       "assets-manifest.json: the server answered 503"},
      {host.base_url(), std::nullopt, error::ErrorKind::AssetDownload,
       "assets-manifest.json: the server refused the download (404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Just one 503 is scripted and no manifest is on the host yet, so a second attempt would get a
    // 404 and change the message. Expecting 503 thus shows that refresh asks once and doesn't
    // retry as file downloads do.
    if (c.reply) host.script("/assets-manifest.json", {*c.reply});
    auto got = refresh(c.base);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text, c.text);
  }
  host.put("/assets-manifest.json", R"({"files": 3})");
  auto unreadable = refresh(host.base_url());
  ASSERT_FALSE(unreadable.has_value());
  // The reply is valid JSON, but files is a number and no list. It is treated like damaged
  // content, and nothing may be written that a later start would read.
  EXPECT_EQ(error::classify(unreadable.error()).msg.key, "error.assets.damaged");
  EXPECT_FALSE(fs::exists(dir.path() / clients::assets::hosted::kKeptFile));
  // Without a kept file the answer is an empty list, not an error.
  EXPECT_TRUE(clients::assets::hosted::kept_entries(dir.path(), hosted).empty());

  host.put("/assets-manifest.json", test_support::host_manifest({{"linux-x86_64/models/a.onnx", "abc"}}));
  auto fresh = refresh(host.base_url());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text;
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].install_path, fs::path("models/a.onnx"));
  // What refresh returned and what is read back from the kept file must be equal, so a later start
  // without the host sees the same entries.
  EXPECT_EQ(clients::assets::hosted::kept_entries(dir.path(), hosted), *fresh);
}

}  // namespace
