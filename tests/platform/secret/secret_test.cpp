#include "platform/secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace platform::secret;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "brolvek-secret-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

Options file_only(const fs::path& dir) { return Options{dir, false}; }

}  // namespace

class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override { forget_cached_keys(); }
  TempDir dir;
};

TEST_F(SecretFile, RoundTripWithPrivateKeyFile) {
  const auto sealed = seal(file_only(dir.path), "sk-test-1234");
  ASSERT_TRUE(sealed) << error::display(sealed.error());
  EXPECT_TRUE(is_sealed(*sealed));
  EXPECT_EQ(key_place(*sealed), KeyPlace::File);
  EXPECT_EQ(sealed->find("sk-test-1234"), std::string::npos);

  struct stat info {};
  ASSERT_EQ(::stat((dir.path / kKeyFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);

  EXPECT_EQ(open(file_only(dir.path), *sealed), "sk-test-1234");
  // A fresh process (no cached key) reads the key back from the file.
  forget_cached_keys();
  EXPECT_EQ(open(file_only(dir.path), *sealed), "sk-test-1234");
  // Sealing twice gives different texts (random nonce) that both open.
  const auto again = seal(file_only(dir.path), "sk-test-1234");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(open(file_only(dir.path), *again), "sk-test-1234");
}

TEST_F(SecretFile, AlteredOrForeignValuesDoNotOpen) {
  const auto sealed = seal(file_only(dir.path), "sk-secret");
  ASSERT_TRUE(sealed);
  std::string flipped = *sealed;
  flipped[flipped.size() - 6] = flipped[flipped.size() - 6] == 'A' ? 'B' : 'A';
  std::string relabelled = *sealed;
  relabelled.replace(0, std::string("brolvek-sealed:file:").size(), "brolvek-sealed:keyring:");

  TempDir other;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one character changed", flipped},
      {"truncated", sealed->substr(0, sealed->size() - 8)},
      {"not base64", "brolvek-sealed:file:@@@@"},
      {"empty payload", "brolvek-sealed:file:"},
      {"clear text", "sk-plain"},
  };
  for (const auto& [name, value] : cases) {
    EXPECT_EQ(open(file_only(dir.path), value), std::nullopt) << name;
  }
  EXPECT_EQ(open(file_only(dir.path), relabelled), std::nullopt) << "keyring label with the keyring off";
  // Another data directory has another key (a database copied elsewhere).
  forget_cached_keys();
  ASSERT_TRUE(seal(file_only(other.path), "x"));
  EXPECT_EQ(open(file_only(other.path), *sealed), std::nullopt);
}

TEST_F(SecretFile, BroadKeyFilePermissionsAreNarrowed) {
  ASSERT_TRUE(seal(file_only(dir.path), "a"));
  const auto key_file = dir.path / kKeyFileName;
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  forget_cached_keys();
  const auto sealed = seal(file_only(dir.path), "b");
  ASSERT_TRUE(sealed);
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SecretFile, DamagedKeyFileIsAnErrorNotANewKey) {
  std::ofstream(dir.path / kKeyFileName) << "short";
  const auto sealed = seal(file_only(dir.path), "a");
  EXPECT_FALSE(sealed);
}

TEST_F(SecretFile, RacingFirstUsersShareOneKey) {
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] {
      auto s = seal(file_only(dir.path), "k" + std::to_string(i));
      if (s) sealed[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  forget_cached_keys();
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    EXPECT_EQ(open(file_only(dir.path), sealed[i]), "k" + std::to_string(i));
  }
}

// Runs against a real Secret Service: scripts/with_keyring.sh starts a private
// D-Bus session with an unlocked keyring and sets BROLVEK_TEST_KEYRING=1.
TEST(SecretKeyring, RoundTripThroughTheKeyring) {
  if (!std::getenv("BROLVEK_TEST_KEYRING")) GTEST_SKIP() << "no keyring session (run through scripts/with_keyring.sh)";
  forget_cached_keys();
  TempDir dir;
  const Options options{dir.path, true};
  const auto sealed = seal(options, "sk-keyring");
  ASSERT_TRUE(sealed) << error::display(sealed.error());
  EXPECT_EQ(key_place(*sealed), KeyPlace::Keyring);
  EXPECT_FALSE(fs::exists(dir.path / kKeyFileName)) << "the keyring holds the key, no file is written";
  forget_cached_keys();
  EXPECT_EQ(open(options, *sealed), "sk-keyring");
  // With the keyring unreachable the value stays closed rather than wrong.
  EXPECT_EQ(open(Options{dir.path, false}, *sealed), std::nullopt);
}
