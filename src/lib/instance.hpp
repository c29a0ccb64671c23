#pragma once
// One running application per data folder. The first start holds an advisory
// lock on "brolvek.lock" in the folder for the life of its process (the
// kernel lets go of it however the process ends, and no tool it starts
// inherits it) and writes its address there. A second start on the same
// folder finds the lock held and stops before it changes anything: no job
// marked paused, no work file swept, no second server.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace lib::instance {

inline constexpr std::string_view kLockFileName = "brolvek.lock";

// The held lock; the process keeps it until it ends.
struct Lock {
  int fd = -1;
};

// Why the lock was not taken.
struct NotTaken {
  bool running = false;  // another instance holds it
  std::string address;   // what that instance wrote there; may be empty
  std::string detail;    // otherwise: the system's reason
};

// Takes the lock of `data_dir`, creating the folder when needed.
std::expected<Lock, NotTaken> take(const std::filesystem::path& data_dir);

// Records where this instance serves, for a second start to print.
void publish_address(const Lock& lock, std::string_view address);

}  // namespace lib::instance
