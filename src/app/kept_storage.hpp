#pragma once
// The user's choices that the page keeps in its web storage (theme, guided
// tours seen, panel sizes), kept again beside the web view's own data. A
// page's storage belongs to its origin, and ours carries the loopback port,
// which moves on when the usual one is taken; a page on a new port takes the
// choices back from here (ui/src/lib/storage.ts). Every change is one
// revision on, so that a page can tell whether its own storage saw the latest.
//
// What is kept is bounded as a whole (kMaxKeptBytes of JSON text): a change
// that would take it past the bound is refused and changes nothing. A change
// is laid over the choices in memory and answered at once; a writer thread
// of the keeper writes the file after it, the latest choices only, so no
// caller (an HTTP worker of the bridge) waits for the disk or for another
// caller's write.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "error/error.hpp"

namespace app::kept_storage {

// Only the interface's own keys are kept.
inline constexpr std::string_view kKeyPrefix = "brolvek-";
// A few short texts are all the interface keeps; this leaves them room many times over.
inline constexpr std::size_t kMaxKeptBytes = 256u * 1024;

struct Kept {
  std::uint64_t revision = 0;
  // None: a key the page removed, which a page on an older origin removes too.
  std::map<std::string, std::optional<std::string>> values;
};

// The file below the data directory.
std::filesystem::path file_in(const std::filesystem::path& data_dir);

// What the file keeps; a missing or unreadable file keeps nothing.
Kept read(const std::filesystem::path& file);

// `kept` with `change` (a JSON object from kept keys to texts, or null for a
// removed key) laid over it, one revision on.
error::Result<Kept> apply(Kept kept, std::string_view change);

// The JSON text of what is kept: {"revision":N,"values":{...}}.
error::Result<std::string> to_json(const Kept& kept);

// Writes the JSON text to the file whole (or leaves the file as it was).
using FileWriter = std::function<error::Result<void>(const std::filesystem::path& file, const std::string& text)>;
error::Result<void> write_file(const std::filesystem::path& file, const std::string& text);

// The choices of one file, read once, and its writer thread. Destroying it
// writes what is not written yet and ends the thread.
class Keeper {
 public:
  explicit Keeper(std::filesystem::path file, FileWriter writer = write_file);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Lays a change over the choices; the new revision. Refused (and nothing
  // changed) when it is not a change of kept keys, or when the choices would
  // pass kMaxKeptBytes.
  error::Result<std::uint64_t> change(std::string_view change);
  // The JSON text of the choices, as the latest change left them.
  std::string json();
  // Blocks until the file holds the latest revision (or its write failed).
  void flush();

 private:
  void write_loop();

  const std::filesystem::path file_;
  const FileWriter writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Kept kept_;
  std::string text_;                  // kept_ as JSON
  std::uint64_t handled_ = 0;         // the last revision the writer wrote (or failed to)
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace app::kept_storage
