#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child that then exits normally; its exit status.
template <typename Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// What is left behind: a scope's folder once the scope ends, a process's
// folder once the process exits (but not when a child it forked exits), and a
// folder of a process that ended without its cleanup once another process
// makes one of the same kind.
TEST(TempDir, FoldersAreGoneWhenTheirScopeProcessOrMakerEnds) {
  const std::string prefix = "brolvek-temp-dir-test-" + std::to_string(::getpid());
  fs::path scoped;
  {
    test_support::TempDir dir(prefix);
    scoped = dir.path();
    fs::create_directories(scoped / "inner");
    std::ofstream(scoped / "inner" / "file") << "x";
    EXPECT_EQ(scoped.parent_path(), fs::temp_directory_path());
  }
  EXPECT_FALSE(fs::exists(scoped));

  const auto ours = test_support::process_temp_dir(prefix);
  fs::path childs;
  const int status = in_child([&] {
    childs = test_support::process_temp_dir(prefix);
    std::ofstream(fs::temp_directory_path() / (prefix + ".child")) << childs.string();
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream(fs::temp_directory_path() / (prefix + ".child")) >> childs;
  fs::remove(fs::temp_directory_path() / (prefix + ".child"));
  ASSERT_FALSE(childs.empty());
  EXPECT_FALSE(fs::exists(childs)) << "the child's own folder is removed when it exits";
  EXPECT_TRUE(fs::is_directory(ours)) << "the parent's folder outlives the child";

  // A process killed before its exit handlers ran; a kind this process has
  // made no folder of yet, so the child is the first to look.
  const std::string kind = prefix + "-sweep";
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const auto left = fs::temp_directory_path() / (kind + "-" + std::to_string(ended) + "-abcdef");
  fs::create_directories(left / "inner");
  const auto alive = fs::temp_directory_path() / (kind + "-" + std::to_string(::getpid()) + "-abcdef");
  fs::create_directories(alive);
  const auto other_kind = fs::temp_directory_path() / (kind + "-x-" + std::to_string(ended) + "-abcdef");
  fs::create_directories(other_kind);
  EXPECT_EQ(in_child([&] { test_support::process_temp_dir(kind); }), 0);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::is_directory(alive)) << "a live process's folder stays";
  EXPECT_TRUE(fs::is_directory(other_kind)) << "a name of another kind stays";
  fs::remove_all(alive);
  fs::remove_all(other_kind);
}

// A folder kept on purpose stays after its maker has exited, when the next
// process makes one of the same kind.
TEST(TempDir, AKeptFolderOutlivesItsMakerAndTheNextOfItsKind) {
  const std::string kind = "brolvek-temp-dir-test-kept-" + std::to_string(::getpid());
  fs::path first;
  const int status = in_child([&] {
    first = test_support::kept_temp_dir(kind);
    std::ofstream(fs::temp_directory_path() / (kind + ".child")) << first.string();
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream(fs::temp_directory_path() / (kind + ".child")) >> first;
  fs::remove(fs::temp_directory_path() / (kind + ".child"));
  ASSERT_FALSE(first.empty());
  const auto second = test_support::kept_temp_dir(kind);
  EXPECT_TRUE(fs::is_directory(first)) << "the first run's folder is still there to look at";
  EXPECT_NE(first, second);
  fs::remove_all(first);
  fs::remove_all(second);
}

}  // namespace
