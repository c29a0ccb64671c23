#pragma once
// One running application per data folder. The first start holds an advisory
// lock on "brolvek.lock" in the folder for the life of its process (the
// kernel lets go of it however the process ends, and no tool it starts
// inherits it). A second start on the same folder finds the lock held and
// changes nothing there: no update recovery, no job marked paused, no work
// file swept, no second server. It asks the running instance for a fresh
// launch address (and the instance brings its window to the front) and
// prints that.
//
// The hand-over goes over "brolvek.sock" in the folder, a socket only the
// folder's user may open (mode 0600, and the instance checks the caller's
// user again): a launch address admits whoever visits it, so no other user
// of the computer and no web page may ask for one.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app::instance {

inline constexpr std::string_view kLockFileName = "brolvek.lock";
inline constexpr std::string_view kSocketName = "brolvek.sock";

// The held lock; the process keeps it until it ends.
struct Lock {
  int fd = -1;
};

// Why the lock was not taken.
struct NotTaken {
  bool running = false;  // another instance holds it
  std::string detail;    // otherwise: the system's reason
};

// Takes the lock of `data_dir`, creating the folder when needed.
std::expected<Lock, NotTaken> take(const std::filesystem::path& data_dir);

// What the running instance does for a second start: a fresh launch address.
using Handover = std::function<std::string()>;

// Serves second starts on the folder's socket, on a thread of its own for
// the life of the process; the system's reason when the socket cannot be made.
std::expected<void, std::string> serve_handover(const Lock& held, const std::filesystem::path& data_dir,
                                                Handover handover);

// The launch address of the instance that serves the folder's socket; none
// when nothing answers there within `wait`.
std::optional<std::string> ask_running(const std::filesystem::path& data_dir, std::chrono::milliseconds wait);

}  // namespace app::instance
