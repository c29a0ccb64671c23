/*
 * Seals short texts and opens them again, with the key held either in a file in the data directory
 * or in the desktop keyring. seal() returns a labelled text, key_place() tells from it where the
 * key lives, and open() gives back the clear text or nothing. Keys are cached inside the process,
 * so forget_cached_keys() marks the points where a test needs the key fetched again, as a new
 * process would. The keyring tests also depend on environment variables, and the last one
 * redirects the session bus while it runs.
 */
#include "platform/secret.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace platform::secret;

namespace {

using test_support::TempDir;

// The second field turns the keyring off, so these tests give the same result whether or not the
// machine has one.
Options file_only(const fs::path& dir) { return Options{dir, false}; }

}  // namespace

// Each test gets its own temporary directory and an empty key cache, so no key carries over from
// the test before.
class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override { forget_cached_keys(); }
  TempDir dir{"brolvek-secret"};
};

TEST_F(SecretFile, RoundTripWithPrivateKeyFile) {
  const auto sealed = seal(file_only(dir.path()), "sk-test-1234");
  ASSERT_TRUE(sealed) << error::display(sealed.error());
  EXPECT_TRUE(is_sealed(*sealed));
  EXPECT_EQ(key_place(*sealed), KeyPlace::File);
  EXPECT_EQ(sealed->find("sk-test-1234"), std::string::npos);

  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / kKeyFileName).c_str(), &info), 0);
  // The mask drops the file type bits that stat() reports along with the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);

  EXPECT_EQ(open(file_only(dir.path()), *sealed), "sk-test-1234");
  // A fresh process (no cached key) reads the key back from the file.
  forget_cached_keys();
  EXPECT_EQ(open(file_only(dir.path()), *sealed), "sk-test-1234");
  // Sealing twice gives different texts (random nonce) that both open.
  const auto again = seal(file_only(dir.path()), "sk-test-1234");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(open(file_only(dir.path()), *again), "sk-test-1234");
}

TEST_F(SecretFile, AlteredOrForeignValuesDoNotOpen) {
  const auto sealed = seal(file_only(dir.path()), "sk-secret");
  ASSERT_TRUE(sealed);
  std::string flipped = *sealed;
  // Swaps in a character that is sure to differ: an A becomes B, anything else becomes A. The
  // position is a little before the end, so the change lands in the encoded data and not in
  // trailing padding.
  flipped[flipped.size() - 6] = flipped[flipped.size() - 6] == 'A' ? 'B' : 'A';
  std::string relabelled = *sealed;
  // Only the label changes; the payload remains the one the file key sealed.
  relabelled.replace(0, std::string("brolvek-sealed:file:").size(), "brolvek-sealed:keyring:");

  TempDir other{"brolvek-secret"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one character changed", flipped},
      {"truncated", sealed->substr(0, sealed->size() - 8)},
      {"not base64", "brolvek-sealed:file:@@@@"},
      {"empty payload", "brolvek-sealed:file:"},
      {"clear text", "sk-plain"},
  };
  for (const auto& [name, value] : cases) {
    EXPECT_EQ(open(file_only(dir.path()), value), std::nullopt) << name;
  }
  EXPECT_EQ(open(file_only(dir.path()), relabelled), std::nullopt) << "keyring label with the keyring off";
  // Another data directory has another key (a database copied elsewhere).
  forget_cached_keys();
  // Sealing here creates the second directory's own key, so the open that follows fails on a wrong
  // key and not on a missing one.
  ASSERT_TRUE(seal(file_only(other.path()), "x"));
  EXPECT_EQ(open(file_only(other.path()), *sealed), std::nullopt);
}

TEST_F(SecretFile, BroadKeyFilePermissionsAreNarrowed) {
  ASSERT_TRUE(seal(file_only(dir.path()), "a"));
  const auto key_file = dir.path() / kKeyFileName;
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  // Without this the second seal could use the cached key and not go back to the file, where the
  // permissions are put right.
  forget_cached_keys();
  const auto sealed = seal(file_only(dir.path()), "b");
  ASSERT_TRUE(sealed);
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SecretFile, DamagedKeyFileIsAnErrorNotANewKey) {
  // Five bytes where the key has 32. Replacing the file with a new key would leave everything
  // sealed under the old one impossible to open, so seal() has to fail instead.
  std::ofstream(dir.path() / kKeyFileName) << "short";
  const auto sealed = seal(file_only(dir.path()), "a");
  EXPECT_FALSE(sealed);
}

TEST_F(SecretFile, RacingFirstUsersShareOneKey) {
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] {
      auto s = seal(file_only(dir.path()), "k" + std::to_string(i));
      if (s) sealed[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  // Makes the opens below use the key that ended up in the file. If two threads had each sealed
  // with a key of their own, at least one of the eight texts would not open.
  forget_cached_keys();
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    EXPECT_EQ(open(file_only(dir.path()), sealed[i]), "k" + std::to_string(i));
  }
}

// Runs against a real Secret Service: scripts/with_keyring.sh starts a private
// D-Bus session with an unlocked keyring and sets BROLVEK_TEST_KEYRING=1.
TEST(SecretKeyring, RoundTripThroughTheKeyring) {
  if (!std::getenv("BROLVEK_TEST_KEYRING")) GTEST_SKIP() << "no keyring session (run through scripts/with_keyring.sh)";
  forget_cached_keys();
  TempDir dir{"brolvek-secret"};
  // The directory is still passed with the keyring on, which is what lets the test check that no
  // key file appears in it.
  const Options options{dir.path(), true};
  const auto sealed = seal(options, "sk-keyring");
  ASSERT_TRUE(sealed) << error::display(sealed.error());
  EXPECT_EQ(key_place(*sealed), KeyPlace::Keyring);
  EXPECT_FALSE(fs::exists(dir.path() / kKeyFileName)) << "the keyring holds the key, no file is written";
  forget_cached_keys();
  EXPECT_EQ(open(options, *sealed), "sk-keyring");
  // With the keyring unreachable the value stays closed rather than wrong.
  EXPECT_EQ(open(Options{dir.path(), false}, *sealed), std::nullopt);
}

namespace {

// A session bus that takes connections and never answers them, as a keyring
// stuck waiting for a prompt nobody sees.
struct SilentBus {
  // Declared first and therefore destroyed last, so the socket's directory is still there when the
  // destructor closes the listener.
  TempDir dir{"brolvek-secret"};
  int listener = -1;
  std::string address;
  SilentBus() {
    const auto path = (dir.path() / "bus").string();
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the structure was zeroed, so the path
    // always ends in a null byte.
    std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
    // The kernel completes connections to a listening socket before anyone accepts them. Up to the
    // backlog, clients therefore connect successfully and then wait for a reply that doesn't come.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 16) != 0) {
      ADD_FAILURE() << "no silent bus: " << std::strerror(errno);
    }
    address = "unix:path=" + path;
  }
  // Closes every waiting connection, so the request blocked on it returns.
  void hang_up() {
    // Makes a second call harmless: the test hangs up itself, and the destructor then calls this
    // again.
    if (listener < 0) return;
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    // The listener is non-blocking by now, so accept() fails once the queue is empty and the loop
    // ends instead of waiting for another client.
    for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) ::close(fd);
    ::close(listener);
    listener = -1;
  }
  ~SilentBus() { hang_up(); }
};

// Linux lists one directory per thread of the process under /proc/self/task.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

// Runs in a process of its own (the silent bus must be the first bus it talks
// to); through scripts/with_keyring.sh it also checks that the real keyring is
// used again once it answers.
TEST(SecretKeyringSilent, ASilentKeyringCostsOneWaitAndOneThreadAndIsUsedAgainOnceItAnswers) {
  const char* real_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string because the pointer from getenv() may no longer be valid after setenv()
  // changes the variable.
  const std::optional<std::string> saved_bus = real_bus ? std::optional<std::string>(real_bus) : std::nullopt;
  forget_cached_keys();
  TempDir dir{"brolvek-secret"};
  const Options options{dir.path(), true};
  {
    SilentBus bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    // This first call bears the wait for the silent bus, then falls back to the key file.
    const auto first = seal(options, "sk-first");
    ASSERT_TRUE(first) << error::display(first.error());
    EXPECT_EQ(key_place(*first), KeyPlace::File);
    // Counted after the first call, so a thread still blocked on the hung request is already part
    // of the baseline.
    const auto threads = thread_count();
    const auto started = std::chrono::steady_clock::now();
    // Five rounds of three calls must fit into the two seconds together. The value labelled
    // keyring makes open() want the keyring's key, which must come back as nothing without another
    // wait.
    for (int i = 0; i < 5; ++i) {
      const auto sealed = seal(options, "sk-next");
      ASSERT_TRUE(sealed);
      EXPECT_EQ(key_place(*sealed), KeyPlace::File);
      EXPECT_EQ(open(options, *sealed), "sk-next");
      EXPECT_EQ(open(options, "brolvek-sealed:keyring:AAAA"), std::nullopt);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
        << "a keyring that did not answer is not waited for again";
    EXPECT_EQ(thread_count(), threads) << "no call leaves a blocked thread behind";
    bus.hang_up();
  }
  // Without a real keyring the test ends here. The variable is removed so that it doesn't go on
  // pointing at the closed socket.
  if (!saved_bus || !std::getenv("BROLVEK_TEST_KEYRING")) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
  // The hung request returns on its own thread once its connection closes.
  std::optional<std::string> through_keyring;
  // Polls every 100 ms for up to 20 seconds, because nothing signals the moment the hung request
  // is over. Until then seal() may still answer with the file key, and those results are dropped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!through_keyring && std::chrono::steady_clock::now() < deadline) {
    const auto sealed = seal(options, "sk-keyring");
    if (sealed && key_place(*sealed) == KeyPlace::Keyring) through_keyring = *sealed;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(through_keyring) << "the keyring is used again once it answers";
  // Forces open() to fetch the key from the keyring again instead of using the one cached while
  // sealing.
  forget_cached_keys();
  EXPECT_EQ(open(options, *through_keyring), "sk-keyring");
}
