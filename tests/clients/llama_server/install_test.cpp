// The llama-server this program carries: installed into an assets tree on
// first use, repaired, replaced by a new release, never over the user's own,
// and runnable on any x86-64 processor.
#include "clients/llama_builtin.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/test_models.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using clients::llama::builtin::Installed;

namespace {

// An empty assets tree of its own for one test.
struct Root : test_support::TempDir {
  explicit Root(const std::string& name) : TempDir("brolvek-llama-install-" + name) {}
};

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// How many instructions of a binary use the 256- or 512-bit registers that
// AVX2 and AVX-512 code needs.
int wide_vector_instructions(const fs::path& binary) {
  const auto count = run("objdump -d --no-show-raw-insn '" + binary.string() + "' | grep -c -E '%[yz]mm'");
  return count.empty() ? -1 : std::stoi(count);
}

}  // namespace

TEST(CarriedServer, FirstUseInstallsItWholeAndItRuns) {
  const auto* server = clients::llama::builtin::carried();
  ASSERT_NE(server, nullptr);
  Root root("first");
  auto first = clients::llama::builtin::install(root.path(), "");
  ASSERT_TRUE(first.has_value()) << error::display(first.error());
  EXPECT_EQ(*first, Installed::Written);
  for (const auto& file : server->files) {
    std::error_code ec;
    EXPECT_EQ(fs::file_size(root.path() / file.path, ec), file.bytes.size()) << file.path;
  }
  const auto program = root.path() / "bin" / "llama-server";
  EXPECT_EQ(::access(program.c_str(), X_OK), 0);
  EXPECT_TRUE(fs::exists(root.path() / "llama-libs" / "libllama.so.0"));
  EXPECT_TRUE(fs::exists(root.path() / "llama-libs" / "libggml-cpu-x64.so"));
  EXPECT_EQ(test_models::read_text(root.path() / clients::llama::builtin::kReleaseFile), server->release);

  auto again = clients::llama::builtin::install(root.path(), "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, Installed::Current);

  // It starts from the assets tree alone: its libraries through its own
  // search path, not the build folder or the environment.
  const auto version = run("cd '" + (root.path() / "llama-libs").string() + "' && env -u LD_LIBRARY_PATH '" +
                           program.string() + "' --version 2>&1; echo \"exit $?\"");
  EXPECT_NE(version.find("version:"), std::string::npos) << version;
  EXPECT_NE(version.find("exit 0"), std::string::npos) << version;
}

TEST(CarriedServer, ADamagedFileIsRewrittenAndAnotherReleaseReplacedWhole) {
  Root root("repair");
  ASSERT_TRUE(clients::llama::builtin::install(root.path(), "").has_value());
  const auto library = root.path() / "llama-libs" / "libllama.so.0";
  const auto size = fs::file_size(library);
  fs::resize_file(library, size / 2);
  auto repaired = clients::llama::builtin::install(root.path(), "");
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(*repaired, Installed::Written);
  EXPECT_EQ(fs::file_size(library), size);

  // An install of an older release, with a CPU variant this one lacks.
  std::ofstream(root.path() / clients::llama::builtin::kReleaseFile) << "llama-server-0.1";
  const auto stale = root.path() / "llama-libs" / "libggml-cpu-stale.so";
  std::ofstream(stale) << "old";
  auto replaced = clients::llama::builtin::install(root.path(), "");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(*replaced, Installed::Written);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(test_models::read_text(root.path() / clients::llama::builtin::kReleaseFile),
            clients::llama::builtin::carried()->release);

  // An install cut short after the old server went: the next call finishes it.
  fs::remove(root.path() / "bin" / "llama-server");
  auto finished = clients::llama::builtin::install(root.path(), "");
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(*finished, Installed::Written);
  EXPECT_EQ(::access((root.path() / "bin" / "llama-server").c_str(), X_OK), 0);
}

TEST(CarriedServer, TheUsersOwnServerIsLeftAlone) {
  // By hand in the assets' bin.
  Root placed("placed");
  fs::create_directories(placed.path() / "bin");
  std::ofstream(placed.path() / "bin" / "llama-server") << "#!/bin/sh\necho mine\n";
  auto kept = clients::llama::builtin::install(placed.path(), "");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, Installed::UserServer);
  EXPECT_EQ(test_models::read_text(placed.path() / "bin" / "llama-server"), "#!/bin/sh\necho mine\n");
  EXPECT_FALSE(fs::exists(placed.path() / "llama-libs"));

  // On the PATH, with nothing in bin.
  Root elsewhere("path");
  const auto own_dir = elsewhere.path() / "own";
  fs::create_directories(own_dir);
  std::ofstream(own_dir / "llama-server") << "#!/bin/sh\n";
  fs::permissions(own_dir / "llama-server", fs::perms::owner_all);
  const auto assets = elsewhere.path() / "assets";
  auto left = clients::llama::builtin::install(assets, "/nonexistent:" + own_dir.string());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, Installed::UserServer);
  EXPECT_FALSE(fs::exists(assets / "bin" / "llama-server"));

  // A file of that name that cannot run is not a server.
  fs::permissions(own_dir / "llama-server", fs::perms::owner_read | fs::perms::owner_write);
  auto installed = clients::llama::builtin::install(assets, own_dir.string());
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(*installed, Installed::Written);
}

TEST(CarriedServer, AFailedWriteIsAnError) {
  Root root("blocked");
  std::ofstream(root.path() / "bin") << "a file where the folder goes";
  auto failed = clients::llama::builtin::install(root.path(), "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, error::ErrorKind::Io);
}

// Only the CPU variants that ggml picks by what the processor has may use
// AVX2 or AVX-512; the server, its libraries and the plain x86-64 variant run
// on any x86-64 processor.
TEST(CarriedServer, RunsOnAProcessorWithoutAvx2) {
  Root root("baseline");
  ASSERT_TRUE(clients::llama::builtin::install(root.path(), "").has_value());
  const auto libs = root.path() / "llama-libs";
  for (const auto& file : {root.path() / "bin" / "llama-server", libs / "libllama.so.0", libs / "libggml.so.0",
                           libs / "libggml-base.so.0", libs / "libggml-cpu-x64.so", libs / "libggml-cpu-sse42.so"}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(wide_vector_instructions(file), 0) << file;
  }
  // The check sees such code where it is.
  EXPECT_GT(wide_vector_instructions(libs / "libggml-cpu-haswell.so"), 0);
}
