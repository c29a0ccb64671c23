/*
 * Keeps a map of interface settings in one JSON file. A change goes through read, apply and
 * write_record in that order, and apply works on its own copy, so a refused change leaves the file
 * as it was.
 */
#include "lib/kept_storage.hpp"

#include <cstdio>
#include <mutex>

#include "config/artifacts.hpp"
#include "json/record.hpp"

namespace lib::kept_storage {

constexpr auto describe_json(const Kept*) {
  using namespace json::record;
  return record<Kept>("Kept", field("revision", &Kept::revision), field("values", &Kept::values));
}

namespace {

using Change = std::map<std::string, std::optional<std::string>>;

std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::filesystem::path file_in(const std::filesystem::path& data_dir) { return data_dir / "webview" / "kept-storage.json"; }

Kept read(const std::filesystem::path& file) {
  auto stored = config::artifacts::read_record<Kept>(file);
  if (!stored) {
    std::fprintf(stderr, "interface storage: ignoring what was kept (%s)\n", stored.error().text.c_str());
    return {};
  }
  return stored->value_or(Kept{});
}

error::Result<Kept> apply(Kept kept, std::string_view change) {
  auto values = json::record::read<Change>(change);
  if (!values) return error::fail(std::move(values.error()));
  for (auto& [key, value] : *values) {
    if (!key.starts_with(kKeyPrefix)) return error::fail(error::json("not a key of the interface: " + key));
    // A null is stored, not erased: revision 4 with "brolvek-a" set to "x", changed by
    // {"brolvek-a":null}, becomes revision 5 with that key present and empty of a value.
    kept.values[key] = std::move(value);
  }
  ++kept.revision;
  return kept;
}

error::Result<std::uint64_t> change(const std::filesystem::path& file, std::string_view change) {
  // Held from the read to the write; otherwise two threads could start from the same revision and
  // one change would be lost.
  const std::lock_guard hold(file_lock());
  auto next = apply(read(file), change);
  if (!next) return error::fail(std::move(next.error()));
  if (auto written = config::artifacts::write_record(file, *next); !written) return error::fail(std::move(written.error()));
  return next->revision;
}

error::Result<std::string> to_json(const Kept& kept) { return json::record::write(kept); }

}  // namespace lib::kept_storage
