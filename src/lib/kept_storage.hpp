#pragma once
// The user's choices that the page keeps in its web storage (theme, guided
// tours seen, panel sizes), kept again beside the web view's own data. A
// page's storage belongs to its origin, and ours carries the loopback port,
// which moves on when the usual one is taken; a page on a new port takes the
// choices back from here (ui/src/lib/storage.ts). Every change is one
// revision on, so that a page can tell whether its own storage saw the latest.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace lib::kept_storage {

// Only the interface's own keys are kept.
inline constexpr std::string_view kKeyPrefix = "brolvek-";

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

// Reads, applies and writes back the file, one change at a time; the new revision.
error::Result<std::uint64_t> change(const std::filesystem::path& file, std::string_view change);

// The JSON text of what is kept: {"revision":N,"values":{...}}.
error::Result<std::string> to_json(const Kept& kept);

}  // namespace lib::kept_storage
