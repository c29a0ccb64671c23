/*
 * Installs an update package held in memory and repairs an install that was cut short. After
 * unpacking, swap_in and recover both move entries through put_in_place, which notes each
 * completed move in a list. swap_in walks that list backwards when a step fails, whereas recover
 * only goes forward. What survives between runs is on disk: the record's device and inode numbers
 * tell recover which entries are already the new ones. Failures are returned as Failure values,
 * and the text of a failed move comes from errno, so it has to be read before another call changes
 * it.
 */
#include "platform/updater/package.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <cstring>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error/try.hpp"

namespace platform::updater {

namespace fs = std::filesystem;

namespace {

std::unexpected<Failure> fail(std::string text) { return std::unexpected(Failure{Failure::Kind::Install, std::move(text), false}); }

struct ZipCloser {
  // The archive is only read, so it is discarded and never written back.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// A relative name of plain components, or nothing.
std::optional<fs::path> safe_name(std::string_view name) {
  // Zip names and names from the swap record both come through here. The NUL test matters for the
  // latter, since a JSON string can contain one.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path out;
  // Iterating "lib/x/" gives "lib", "x" and an empty part, so the result is "lib/x"; "lib/../x" is
  // refused at its second part.
  for (const auto& part : fs::path(name)) {
    if (part.empty()) continue;  // the trailing "/" of a folder entry
    if (part == "." || part == "..") return std::nullopt;
    out /= part;
  }
  return out.empty() ? std::nullopt : std::optional<fs::path>(out);
}

// The entry's Unix type and permission bits, when the archive recorded them.
std::optional<mode_t> unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return std::nullopt;
  if (system != ZIP_OPSYS_UNIX) return std::nullopt;
  // Unix archives keep the mode in the upper 16 bits: 0x81A40000 gives 0x81A4, which is octal
  // 100644, a regular file with permissions 0644.
  return static_cast<mode_t>(attributes >> 16);
}

std::expected<void, Failure> write_entry(zip_t* archive, zip_uint64_t index, const fs::path& target, mode_t mode) {
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return fail(fmt::format("cannot read {} in the package: {}", target.filename().string(), zip_strerror(archive)));
  // O_EXCL makes a second entry with the same target fail instead of overwriting the first, and
  // O_NOFOLLOW refuses a link at the final name.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", target.string(), std::strerror(errno)));
  char buffer[1 << 16];
  for (;;) {
    const auto n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    // A short write counts as a failure too, so a full disk cannot leave a truncated file that
    // passes.
    if (n < 0 || ::write(fd, buffer, static_cast<std::size_t>(n)) != n) {
      ::close(fd);
      return fail(fmt::format("cannot unpack {}", target.string()));
    }
  }
  // The contents are flushed here because the later renames move only names; close still runs when
  // the flush fails, to release the descriptor.
  const bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced) return fail(fmt::format("cannot write {}", target.string()));
  return {};
}

std::expected<std::vector<std::string>, Failure> unpack_into(std::string_view package, const fs::path& into) {
  std::error_code ec;
  fs::remove_all(into, ec);
  // create_directories returns false for a folder that already exists, so old contents that could
  // not be removed stop the unpacking here.
  if (!fs::create_directories(into, ec) || ec) return fail(fmt::format("cannot create {}: {}", into.string(), ec.message()));
  zip_error_t error;
  zip_error_init(&error);
  // The zero means libzip does not take over the buffer, so `package` must stay valid while the
  // archive is open.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!source) return fail("cannot read the package");
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // A successful open takes ownership of the source; after a failed one it is still ours to
    // free.
    zip_source_free(source);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("the package is not a zip archive: " + why);
  }
  zip_error_fini(&error);

  std::set<std::string> top;
  const auto count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, 0);
    const auto name = raw ? safe_name(raw) : std::nullopt;
    if (!name) return fail(fmt::format("the package holds an entry outside its folder: {}", raw ? raw : "?"));
    const bool folder = std::string_view(raw).ends_with('/');
    const auto mode = unix_mode(archive.get(), index);
    // A mode without type bits is let through and handled as a file or folder by its name.
    if (mode && (*mode & S_IFMT) != 0 && !S_ISREG(*mode) && !S_ISDIR(*mode)) {
      return fail(fmt::format("the package holds a link or special file: {}", raw));
    }
    const auto first = name->begin()->string();
    // These folders sit beside the installed entries and are deleted after an install, so an entry
    // of that name would collide with them.
    if (first == kStagingName || first == kBackupName) return fail(fmt::format("the package holds a reserved name: {}", raw));
    const auto target = into / *name;
    // "lib/a" and "lib/b" both add just "lib". Whole top-level entries are swapped, so a file in
    // the installed "lib" that the package lacks is gone afterwards.
    top.insert(first);
    if (folder || (mode && S_ISDIR(*mode))) {
      fs::create_directories(target, ec);
      if (ec) return fail(fmt::format("cannot create {}: {}", target.string(), ec.message()));
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
    // Just the executable bits matter: recorded 0700 becomes 0755, 0600 becomes 0644, and
    // set-user-ID bits are dropped. The umask still applies.
    const mode_t permissions = mode && (*mode & 0111) ? 0755 : 0644;
    BROLVEK_TRY_VOID(write_entry(archive.get(), index, target, permissions));
  }
  if (top.empty()) return fail("the package is empty");
  return std::vector<std::string>(top.begin(), top.end());
}

}  // namespace

std::expected<std::vector<std::string>, Failure> unpack(std::string_view package, const fs::path& into) {
  auto names = unpack_into(package, into);
  if (!names) {
    // A refused package leaves nothing behind.
    std::error_code ec;
    fs::remove_all(into, ec);
  }
  return names;
}

bool move_path(MoveKind kind, const fs::path& from, const fs::path& to) {
  if (kind == MoveKind::Rename) return ::rename(from.c_str(), to.c_str()) == 0;
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0;
}

namespace {

// Where an entry lies on the disk: what tells its new copy from the old one.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // A rename within one file system keeps both numbers, so a copy is recognised in staging and in
  // its installed place alike.
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const fs::path& path) {
  struct stat info {};
  // lstat identifies a link itself, not its target. A missing path gives nothing, which never
  // compares equal to a recorded identity.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

struct RecordEntry {
  std::string name;
  Identity fresh;  // the new copy's
};

// Only these codes lead to the two-rename fallback; any other, such as EACCES, fails the step.
bool exchange_unsupported(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

// Makes a rename in `dir` survive a power cut.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The text is written and flushed under a temporary name and then renamed, so a kill leaves either
// no record or a complete one, never half of one.
std::expected<void, Failure> write_record(const fs::path& install_dir, const std::vector<RecordEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back({{"name", e.name}, {"device", e.fresh.device}, {"inode", e.fresh.inode}});
  const std::string text = nlohmann::json{{"entries", list}}.dump();
  const auto record = install_dir / kSwapRecordName;
  const auto temp = fs::path(record.string() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("cannot write {}: {}", temp.string(), std::strerror(errno)));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), record.c_str()) != 0) {
    const auto why = fmt::format("cannot write {}: {}", record.string(), std::strerror(errno));
    std::error_code ec;
    fs::remove(temp, ec);
    return fail(why);
  }
  sync_dir(install_dir);
  return {};
}

std::expected<std::vector<RecordEntry>, Failure> read_record(const fs::path& record) {
  std::ifstream in(record, std::ios::binary);
  // With exceptions off, malformed or empty input yields a discarded value, which is not an object
  // and is refused below.
  const auto value = nlohmann::json::parse(in, nullptr, false);
  std::vector<RecordEntry> entries;
  const auto list = value.is_object() ? value.find("entries") : value.end();
  if (!value.is_object() || list == value.end() || !list->is_array()) return fail("the swap record does not read");
  for (const auto& e : *list) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("device") ||
        !e["device"].is_number_unsigned() || !e.contains("inode") || !e["inode"].is_number_unsigned())
      return fail("the swap record does not read");
    const auto name = e["name"].get<std::string>();
    // The name is joined to the installation folder, so it must be a single component: "lib"
    // passes, "lib/x" and ".." do not.
    if (!safe_name(name) || name.find('/') != std::string::npos) return fail("the swap record names " + name);
    entries.push_back({name, {e["device"].get<std::uint64_t>(), e["inode"].get<std::uint64_t>()}});
  }
  return entries;
}

void remove_record(const fs::path& install_dir) {
  std::error_code ec;
  fs::remove(install_dir / kSwapRecordName, ec);
  sync_dir(install_dir);
}

// One step a swap made, so that it can be undone.
struct Done {
  // `from` and `to` are kept as the move was made; undoing a rename passes them the other way
  // round, while an exchange is its own inverse.
  MoveKind kind;
  fs::path from, to;
};

// Puts the new copy `fresh` of one entry in place of `installed`: one
// exchange, or (without one) the old entry aside into `aside`, then the new in.
bool put_in_place(const fs::path& fresh, const fs::path& installed, const fs::path& aside, const Mover& move,
                  std::vector<Done>& done) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as an installed entry.
  if (!fs::exists(fs::symlink_status(installed, ec))) {
    if (!move(MoveKind::Rename, fresh, installed)) return false;
    done.push_back({MoveKind::Rename, fresh, installed});
    return true;
  }
  if (move(MoveKind::Exchange, fresh, installed)) {
    done.push_back({MoveKind::Exchange, fresh, installed});
    return true;
  }
  // errno must still be the exchange's own, so no other call may come between the move and this
  // test.
  if (!exchange_unsupported(errno)) return false;
  fs::remove_all(aside, ec);
  if (!move(MoveKind::Rename, installed, aside)) return false;
  // Noted before the second rename: if that one fails, the undo knows that the old entry must come
  // back from `aside`.
  done.push_back({MoveKind::Rename, installed, aside});
  if (!move(MoveKind::Rename, fresh, installed)) return false;
  done.push_back({MoveKind::Rename, fresh, installed});
  return true;
}

}  // namespace

std::expected<void, Failure> swap_in(const fs::path& staging, const fs::path& install_dir, const fs::path& backup,
                                     const std::vector<std::string>& names, const Mover& move) {
  std::error_code ec;
  fs::remove_all(backup, ec);
  if (!fs::create_directories(backup, ec) || ec) return fail(fmt::format("cannot create {}: {}", backup.string(), ec.message()));
  std::vector<RecordEntry> entries;
  for (const auto& name : names) {
    // Identities are taken before any move, because after an exchange this path holds the old
    // copy. A missing name returns here with nothing moved.
    const auto fresh = identity_of(staging / name);
    if (!fresh) return fail(fmt::format("cannot find {} in the package", name));
    entries.push_back({name, *fresh});
  }
  // The record has to be on disk before the first rename, or a kill after it would leave mixed
  // versions that recover could not tell apart.
  if (auto recorded = write_record(install_dir, entries); !recorded) return recorded;
  // Every step done so far, to be undone in reverse order.
  std::vector<Done> done;
  for (const auto& name : names) {
    const auto installed = install_dir / name;
    if (!put_in_place(staging / name, installed, backup / name, move, done)) {
      // The message is built first because the undo moves below can change errno.
      const auto why = fmt::format("cannot put {} in place: {}", installed.string(), std::strerror(errno));
      // Say "a" was exchanged and "b" was set aside but its new copy failed to move: "b" returns
      // from the backup first, then "a" is exchanged back.
      for (auto it = done.rbegin(); it != done.rend(); ++it) {
        if (it->kind == MoveKind::Exchange) move(MoveKind::Exchange, it->from, it->to);
        else move(MoveKind::Rename, it->to, it->from);
      }
      // The new copies are back in staging, which install deletes next; a record left behind would
      // send recover looking for them.
      remove_record(install_dir);
      return fail(why);
    }
  }
  remove_record(install_dir);
  return {};
}

std::expected<Recovery, Failure> recover(const fs::path& install_dir, const Mover& move) {
  const auto staging = install_dir / kStagingName;
  const auto backup = install_dir / kBackupName;
  const auto record = install_dir / kSwapRecordName;
  std::error_code ec;
  // A leftover temporary record means the kill came before its rename, so no entry had been moved
  // under it.
  fs::remove(fs::path(record.string() + ".tmp"), ec);
  Recovery outcome = Recovery::Nothing;
  if (fs::exists(fs::symlink_status(record, ec))) {
    BROLVEK_TRY(entries, read_record(record));
    std::vector<Done> done;  // not undone: the record stays until the swap is finished
    for (const auto& entry : *entries) {
      const auto installed = install_dir / entry.name;
      // Already swapped before the kill. Repeating an exchange here would bring the old copy back.
      if (identity_of(installed) == entry.fresh) continue;
      if (identity_of(staging / entry.name) != entry.fresh)
        return fail(fmt::format("cannot finish the update: the new {} is gone", entry.name));
      // If the kill fell between the two fallback renames, the installed name is missing and
      // put_in_place simply moves the new copy in.
      if (!put_in_place(staging / entry.name, installed, backup / entry.name, move, done))
        return fail(fmt::format("cannot finish the update: {}: {}", installed.string(), std::strerror(errno)));
    }
    remove_record(install_dir);
    outcome = Recovery::Finished;
  } else if (fs::exists(fs::symlink_status(staging, ec)) || fs::exists(fs::symlink_status(backup, ec))) {
    outcome = Recovery::Cleaned;
  }
  // Reached only with no record left to finish; the failures above return earlier and keep both
  // folders for the next attempt.
  fs::remove_all(staging, ec);
  fs::remove_all(backup, ec);
  return outcome;
}

std::expected<void, Failure> install(const Update& update, std::string_view package, const fs::path& install_dir,
                                     std::string_view executable, const Mover& move) {
  // A swap an earlier install left unfinished is finished before its backup goes.
  BROLVEK_TRY_VOID(recover(install_dir, move));
  const auto staging = install_dir / kStagingName;
  const auto backup = install_dir / kBackupName;
  BROLVEK_TRY(names, unpack(package, staging));
  std::error_code ec;
  // The status is that of the entry itself, so a folder with the executable's name does not pass.
  if (!fs::is_regular_file(fs::symlink_status(staging / fs::path(executable), ec))) {
    fs::remove_all(staging, ec);
    return fail(fmt::format("the package holds no {}", executable));
  }
  // The hook waits until the package has proved usable, but it runs before the swap, which can
  // still fail.
  if (update.before_exit) update.before_exit();
  auto swapped = swap_in(staging, install_dir, backup, *names, move);
  // Both folders go on either outcome: after a successful exchange staging holds the old entries,
  // after an undone swap the new ones.
  fs::remove_all(staging, ec);
  fs::remove_all(backup, ec);
  return swapped;
}

}  // namespace platform::updater
