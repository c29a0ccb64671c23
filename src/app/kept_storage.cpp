/*
 * Holds the page's settings in memory as a revisioned map and has a thread write them to disk.
 * Keeper::change builds and checks the next state under mutex_, puts it in place with its text,
 * and wakes write_loop, which writes a copy with the mutex released. handled_ trails
 * kept_.revision until the writer catches up; flush and the destructor's last write depend on that
 * pair.
 */
#include "app/kept_storage.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "config/artifacts.hpp"
#include "error/try.hpp"
#include "json/record.hpp"

namespace app::kept_storage {

// The unnamed pointer only selects the type. The fallback text in Keeper's constructor spells out
// the same keys.
constexpr auto describe_json(const Kept*) {
  using namespace json::record;
  return record<Kept>("Kept", field("revision", &Kept::revision), field("values", &Kept::values));
}

namespace {

using Change = std::map<std::string, std::optional<std::string>>;

}  // namespace

std::filesystem::path file_in(const std::filesystem::path& data_dir) { return data_dir / "webview" / "kept-storage.json"; }

Kept read(const std::filesystem::path& file) {
  // A file past the bound was not written by a keeper that holds to it.
  std::error_code ec;
  // A missing file sets ec and skips this test, which leaves the matter to read_record.
  if (const auto size = std::filesystem::file_size(file, ec); !ec && size > kMaxKeptBytes) {
    std::fprintf(stderr, "interface storage: ignoring what was kept (%ju bytes, more than %zu)\n",
                 static_cast<std::uintmax_t>(size), kMaxKeptBytes);
    return {};
  }
  auto stored = config::artifacts::read_record<Kept>(file);
  if (!stored) {
    std::fprintf(stderr, "interface storage: ignoring what was kept (%s)\n", stored.error().text.c_str());
    return {};
  }
  return stored->value_or(Kept{});
}

error::Result<Kept> apply(Kept kept, std::string_view change) {
  BROLVEK_TRY(values, json::record::read<Change>(change));
  for (auto& [key, value] : *values) {
    if (!key.starts_with(kKeyPrefix)) return error::fail(error::json("not a key of the interface: " + key));
    // A removed key stays in the map as none. A null for "brolvek-theme" at revision 4 gives
    // revision 5 with that key still listed.
    kept.values[key] = std::move(value);
  }
  ++kept.revision;
  return kept;
}

error::Result<std::string> to_json(const Kept& kept) { return json::record::write(kept); }

error::Result<void> write_file(const std::filesystem::path& file, const std::string& text) {
  return config::artifacts::write_bytes(file, text);
}

Keeper::Keeper(std::filesystem::path file, FileWriter writer)
    : file_(std::move(file)), writer_(std::move(writer)), kept_(read(file_)) {
  text_ = to_json(kept_).value_or(R"({"revision":0,"values":{}})");
  // What was just read needs no writing, so the writer starts out idle.
  handled_ = kept_.revision;
  thread_ = std::thread([this] { write_loop(); });
}

Keeper::~Keeper() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

error::Result<std::uint64_t> Keeper::change(std::string_view change) {
  std::lock_guard hold(mutex_);
  BROLVEK_TRY(next, apply(kept_, change));
  BROLVEK_TRY(text, to_json(*next));
  // The bound applies to the whole resulting text. Nothing is assigned before this point, so a
  // refusal leaves the old state intact.
  if (text->size() > kMaxKeptBytes) {
    return error::fail(error::json(fmt::format("the interface's kept choices would take {} bytes, more than the {} kept",
                                               text->size(), kMaxKeptBytes)));
  }
  kept_ = std::move(*next);
  text_ = std::move(*text);
  changed_.notify_all();
  return kept_.revision;
}

std::string Keeper::json() {
  std::lock_guard hold(mutex_);
  return text_;
}

void Keeper::flush() {
  std::unique_lock hold(mutex_);
  // The revision is read again on each wake, so a change that arrives meanwhile prolongs the wait.
  changed_.wait(hold, [&] { return handled_ >= kept_.revision; });
}

void Keeper::write_loop() {
  std::unique_lock hold(mutex_);
  for (;;) {
    changed_.wait(hold, [&] { return stopping_ || handled_ < kept_.revision; });
    if (handled_ >= kept_.revision) return;  // stopping, and everything written
    const std::uint64_t revision = kept_.revision;
    // Copied because change may replace text_ while the file is being written. If revisions 6 and
    // 7 arrive during the write of 5, the next pass writes only 7.
    const std::string text = text_;
    hold.unlock();
    auto written = writer_(file_, text);
    if (!written)
      std::fprintf(stderr, "interface storage: could not keep revision %llu (%s)\n",
                   static_cast<unsigned long long>(revision), written.error().text.c_str());
    hold.lock();
    // Set after a failed write too: flush would otherwise block for good, and the loop would retry
    // without pause.
    handled_ = revision;
    changed_.notify_all();
  }
}

}  // namespace app::kept_storage
