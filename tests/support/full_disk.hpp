#pragma once
// A full disk for the tools the code under test starts while this lives: each
// file below `dir` holds at most `bytes` bytes, and a tool that writes past
// that gets ENOSPC (support/full_disk_preload.c, preloaded into every child).
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/scoped_env.hpp"

namespace test_support {

struct FullDisk {
  ScopedEnv dir;
  ScopedEnv bytes;
  ScopedEnv preload;
  FullDisk(const std::filesystem::path& folder, std::uintmax_t room)
      : dir("BROLVEK_FULL_DISK_DIR", std::filesystem::weakly_canonical(folder).c_str()),
        bytes("BROLVEK_FULL_DISK_BYTES", std::to_string(room).c_str()),
        preload("LD_PRELOAD", BROLVEK_FULL_DISK_PRELOAD) {}
};

}  // namespace test_support
