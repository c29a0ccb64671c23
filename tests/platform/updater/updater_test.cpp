/*
 * Tests self-update from signature to finished swap: minisign verification, version order,
 * unpacking, installing, recovery after a kill, and the check against a local HTTPS host. The
 * install tests build a fresh old installation in a temporary folder, run the swap through a mover
 * callback that can fail or kill at a chosen step, and then compare the folder with the wholly old
 * or wholly new version. Counting mover calls lets the loops find the number of steps themselves,
 * so a swap that gains a step is covered without editing them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/updater/minisign.hpp"
#include "platform/updater/package.hpp"
#include "platform/updater/updater.hpp"
#include "servers/update_host.hpp"
#include "support/files.hpp"
#include "support/temp_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace updater = platform::updater;
using test_servers::MinisignKey;
using test_servers::ZipEntry;
using test_support::read_file;

// The parent folders come first because an output stream does not create them. The temporary
// stream closes at the end of the statement, so the bytes can be read back straight away.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Minisign, OnlyTheKeysUnalteredSignatureOfTheSameBytesPasses) {
  const MinisignKey key, other;
  const std::string package = "package bytes";
  const auto signature = key.sign(package);
  struct Case {
    const char* name;
    std::string signature;
    std::string message;
    bool passes;
  } cases[] = {
      {"prehashed", signature, package, true},
      {"legacy", key.sign(package, "timestamp:1", false), package, true},
      {"altered bytes", signature, "package bytez", false},
      {"altered trusted comment", test_servers::with_altered_comment(signature), package, false},
      {"another key", other.sign(package), package, false},
      {"not Base64", "%%%", package, false},
      {"empty", "", package, false},
      {"Base64 of nonsense", updater::minisign::base64_encode("a\nb\nc\nd\n"), package, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::minisign::verify(key.public_key(), c.signature, c.message).has_value(), c.passes) << c.name;
  }
  // The table shows just pass or fail. Checking the text here proves the refusal came from the key
  // mismatch and not from, say, a parsing error.
  const auto foreign = updater::minisign::verify(key.public_key(), other.sign(package), package);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text, "the signature was made with another key");
}

TEST(Versions, ComparedByNumber) {
  // Compared as text, "0.2.10" would sort before "0.2.9"; as numbers, 10 is greater than 9.
  EXPECT_EQ(updater::compare_versions("0.2.10", "0.2.9"), 1);
  EXPECT_EQ(updater::compare_versions("v1.0.0", "1.0.0"), 0);
  EXPECT_EQ(updater::compare_versions("0.9.9", "1.0.0"), -1);
  // An empty string, too few parts, a letter, too many parts and an empty part are all turned down
  // instead of being given an order.
  for (const auto* bad : {"", "1.2", "1.2.x", "1.2.3.4", "1..2"}) EXPECT_FALSE(updater::compare_versions(bad, "1.0.0")) << bad;
}

TEST(Package, UnpacksPlainFilesWithTheirExecutableBit) {
  test_support::TempDir dir;
  const auto names = updater::unpack(test_servers::make_zip({{"brolvek", "#!new", 0755}, {"share/readme.txt", "hi", 0644}}),
                                     dir.path() / "staging");
  ASSERT_TRUE(names) << names.error().text;
  // The result lists top-level names, not files: share/readme.txt is reported as "share".
  EXPECT_EQ(*names, (std::vector<std::string>{"brolvek", "share"}));
  EXPECT_EQ(read_file(dir.path() / "staging/brolvek"), "#!new");
  EXPECT_EQ(read_file(dir.path() / "staging/share/readme.txt"), "hi");
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "staging/brolvek").c_str(), &info), 0);
  // S_IXUSR is octal 0100, so it is set in 0755 and clear in 0644.
  EXPECT_TRUE(info.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((dir.path() / "staging/share/readme.txt").c_str(), &info), 0);
  EXPECT_FALSE(info.st_mode & S_IXUSR);
}

TEST(Package, RefusesEntriesThatLeaveTheStagingFolder) {
  test_support::TempDir dir;
  // The third name goes into a, back out, and then one level above staging. The fourth has the
  // symbolic link type in its mode (0120000), with the content as its target. The last stays
  // inside the folder but is refused for its name.
  const std::vector<std::vector<ZipEntry>> refused = {
      {{"../escape", "x"}},
      {{"/etc/brolvek", "x"}},
      {{"a/../../escape", "x"}},
      {{"link", "/etc/passwd", 0120777}},
      {{".brolvek-previous/x", "x"}},
  };
  for (const auto& entries : refused) {
    EXPECT_FALSE(updater::unpack(test_servers::make_zip(entries), dir.path() / "staging")) << entries.front().name;
    EXPECT_FALSE(fs::exists(dir.path() / "staging")) << entries.front().name;  // nothing left behind
  }
  // Seen from staging, both "../escape" and "a/../../escape" lead to this one path.
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
  EXPECT_FALSE(updater::unpack("not a zip", dir.path() / "staging"));
  EXPECT_FALSE(fs::exists(dir.path() / "staging"));
}

// An installation folder with the running version's files.
struct Installation {
  test_support::TempDir dir;
  Installation() {
    write(dir.path() / "brolvek", "old executable");
    write(dir.path() / "share/readme.txt", "old readme");
    // No package in these tests contains this file, so it shows whether an install or a recovery
    // touches files it does not own.
    write(dir.path() / "user-notes.txt", "not in the package");
  }
  const fs::path& path() const { return dir.path(); }
};

const std::string kPackage = test_servers::make_zip(
    {{"brolvek", "new executable", 0755}, {"share/readme.txt", "new readme"}, {"lib/added.txt", "new only"}});

// Checks for one version throughout, so a mix of old and new files fails whichever value `fresh`
// has. The staging, backup and swap record names must be gone in both cases.
void expect_version(const fs::path& dir, bool fresh, const std::string& trace) {
  SCOPED_TRACE(trace);
  EXPECT_EQ(read_file(dir / "brolvek"), fresh ? "new executable" : "old executable");
  EXPECT_EQ(read_file(dir / "share/readme.txt"), fresh ? "new readme" : "old readme");
  EXPECT_EQ(fs::exists(dir / "lib/added.txt"), fresh);
  EXPECT_EQ(read_file(dir / "user-notes.txt"), "not in the package");
  for (auto name : {updater::kStagingName, updater::kBackupName, updater::kSwapRecordName})
    EXPECT_FALSE(fs::exists(dir / name)) << name;
}

// The default steps, or the same without an atomic exchange (as on a file
// system that has none): the old entry then moves aside first.
updater::Mover with_exchange(bool exchange) {
  // The flag is captured by value because the returned function outlives the parameter. errno is
  // set before returning false, as a failed system call would leave it.
  return [exchange](updater::MoveKind kind, const fs::path& from, const fs::path& to) {
    if (!exchange && kind == updater::MoveKind::Exchange) {
      errno = EINVAL;
      return false;
    }
    return updater::move_path(kind, from, to);
  };
}

TEST(Package, EveryFailedStepLeavesTheRunningVersionWhole) {
  for (bool exchange : {true, false}) {
    // Fail each step in turn, until an install takes no failure.
    for (int failing = 1;; ++failing) {
      // A new folder for each round, so nothing left by one failure can affect the next.
      Installation install;
      int hooks = 0;
      updater::Update update;
      update.before_exit = [&hooks] { ++hooks; };
      int calls = 0;
      const auto base = with_exchange(exchange);
      // Fails exactly one call. With failing = 2, call 1 works, call 2 reports EIO, and calls from
      // 3 on work again, so moves made to undo the swap can succeed.
      const updater::Mover flaky = [&](updater::MoveKind kind, const fs::path& from, const fs::path& to) {
        if (++calls == failing) {
          errno = EIO;
          return false;
        }
        return base(kind, from, to);
      };
      const auto installed = updater::install(update, kPackage, install.path(), "brolvek", flaky);
      const auto trace = fmt::format("exchange {} failing step {}", exchange, failing);
      // The chosen step was never reached: an install that makes 3 moves ends the loop at failing
      // = 4.
      if (calls < failing) {
        ASSERT_TRUE(installed) << trace;
        expect_version(install.path(), true, trace);
        // The bound keeps the loop from passing on too few moves. kPackage has three top-level
        // entries, hence at least 3 calls; without an exchange, the existing brolvek and share
        // must also move aside, hence at least 5.
        EXPECT_GE(failing, exchange ? 4 : 6) << trace;  // every step was failed once
        break;
      }
      ASSERT_FALSE(installed) << trace;
      EXPECT_EQ(installed.error().kind, updater::Failure::Kind::Install);
      // The hook runs before the first move, so it has run once even when step 1 fails.
      EXPECT_EQ(hooks, 1);
      expect_version(install.path(), false, trace);
    }
  }
}

// A kill before any step of the swap, the first included: the next start-up
// finishes the update, and the folder holds the whole new version.
TEST(Package, AKillAtAnyStepIsFinishedAtTheNextStart) {
  for (bool exchange : {true, false}) {
    for (int stop = 1;; ++stop) {
      Installation install;
      // The kill must take down a separate process. The child shares the folder on disk, and
      // leaving through _exit skips destructors, so its copy of `install` does not delete the
      // folder the parent is about to inspect.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int calls = 0;
        const auto base = with_exchange(exchange);
        const updater::Mover mover = [&](updater::MoveKind kind, const fs::path& from, const fs::path& to) {
          if (++calls == stop) ::raise(SIGKILL);
          return base(kind, from, to);
        };
        ::_exit(updater::install(updater::Update{}, kPackage, install.path(), "brolvek", mover) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const auto trace = fmt::format("exchange {} killed at step {}", exchange, stop);
      if (WIFEXITED(status)) {  // no step left to stop at
        EXPECT_EQ(WEXITSTATUS(status), 0) << trace;
        EXPECT_GE(stop, exchange ? 4 : 6) << trace;
        break;
      }
      // This holds even for stop = 1, where nothing has moved yet, so the record must be written
      // before the first move.
      ASSERT_TRUE(fs::exists(install.path() / updater::kSwapRecordName)) << trace;
      const auto recovered = updater::recover(install.path());
      ASSERT_TRUE(recovered) << trace << ": " << recovered.error().text;
      EXPECT_EQ(*recovered, updater::Recovery::Finished) << trace;
      expect_version(install.path(), true, trace);
    }
  }
}

// Killed while the package was unpacked: no swap had begun, so the staging
// folder is only removed; an installation without leftovers is left alone.
TEST(Package, StartUpRemovesAnUnpackedPackageThatNeverSwapped) {
  Installation install;
  EXPECT_EQ(updater::recover(install.path()).value(), updater::Recovery::Nothing);
  // A half-written file without a swap record gives Cleaned; with a record, the recovery in the
  // test above gives Finished.
  write(install.path() / updater::kStagingName / "brolvek", "new execu");
  EXPECT_EQ(updater::recover(install.path()).value(), updater::Recovery::Cleaned);
  expect_version(install.path(), false, "unpacked only");
}

TEST(Package, InstallSwapsTheNewFilesInAfterTheHook) {
  Installation install;
  std::string seen_at_hook;
  updater::Update update;
  // Reads the executable at the moment the hook is called, which proves the swap had not started.
  update.before_exit = [&] { seen_at_hook = read_file(install.path() / "brolvek"); };
  const auto installed = updater::install(update, test_servers::make_zip({{"brolvek", "new executable", 0755}}),
                                          install.path(), "brolvek");
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(seen_at_hook, "old executable");
  EXPECT_EQ(read_file(install.path() / "brolvek"), "new executable");
  EXPECT_EQ(read_file(install.path() / "share/readme.txt"), "old readme");  // not in the package: kept
  EXPECT_EQ(read_file(install.path() / "user-notes.txt"), "not in the package");
  EXPECT_FALSE(fs::exists(install.path() / updater::kStagingName));
  EXPECT_FALSE(fs::exists(install.path() / updater::kBackupName));
}

TEST(Package, APackageWithoutTheExecutableStopsBeforeTheHook) {
  Installation install;
  int hooks = 0;
  updater::Update update;
  update.before_exit = [&hooks] { ++hooks; };
  const auto installed = updater::install(update, test_servers::make_zip({{"readme.txt", "x"}}), install.path(), "brolvek");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "the package holds no brolvek");
  // The hook prepares for exit, so it must not run for a package that cannot be installed.
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(read_file(install.path() / "brolvek"), "old executable");
}

TEST(UpdaterCheck, RefusesPlainHttpBeforeAnyRequest) {
  updater::Config config;
  config.endpoint = "http://127.0.0.1:9/updates/{{target}}/{{arch}}/{{current_version}}";
  config.current_version = "0.1.0";
  const auto checked = updater::check(config);
  ASSERT_FALSE(checked);
  // The text shows that the scheme caused the refusal and not a failed connection.
  EXPECT_EQ(checked.error().text, "the update address must use https");
}

TEST(UpdaterCheck, TrustsOnlyTheNamedAuthority) {
  test_servers::UpdateHost host;
  updater::Config config;
  config.endpoint = host.base_url() + "/updates/{{target}}/{{arch}}/{{current_version}}";
  config.current_version = "0.1.0";
  // The system's authorities do not know the test server.
  EXPECT_FALSE(updater::check(config));
  config.trusted_ca = host.ca_file();
  const auto checked = updater::check(config);
  ASSERT_TRUE(checked) << checked.error().text;
  // The outer result says the check worked; the empty inner one says there is no update to offer.
  EXPECT_FALSE(*checked);
  // The first check, made without the test authority, must not have got as far as a request, so
  // just the second is counted.
  ASSERT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(host.requests()[0].path, "/updates/linux/x86_64/0.1.0");
}

}  // namespace
