/*
 * File helpers that report failure through results, or ignore it where cleaning up is only a best
 * effort, and the handling of unfinished output files. Temporary files carry a random token or a
 * part suffix, so that the sweeps here can tell them from finished ones by name. claim_part_path
 * reserves a part file beside the final path and records it in a notes directory; the PartNote it
 * returns deletes that record when it is destroyed. If the process dies first, the record stays,
 * and remove_noted_parts uses it to find and delete the orphaned part.
 */
#include "pipeline/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "clients/ffmpeg_tool.hpp"
#include "pipeline/context.hpp"

namespace pipeline::files {

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  // An error while looking, such as a directory that may not be searched, counts as not there.
  return std::filesystem::exists(path, ec) && !ec;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

error::Result<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return error::fail(error::io_errno(ec.value()));
  return {};
}

error::Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  // On POSIX this replaces an existing target in one step, but only within one file system; across
  // two it fails.
  std::filesystem::rename(from, to, ec);
  if (ec) return error::fail(error::io_errno(ec.value()));
  return {};
}

namespace {

// The errno of a failed read of `in` or write to `out`, or 0 when the whole stream was copied.
int copy_stream(int in, int out) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const auto got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    // write may accept fewer bytes than it was given, so the rest is offered again until the whole
    // block is out.
    for (std::size_t written = 0; written < static_cast<std::size_t>(got);) {
      const auto n = ::write(out, buffer.data() + written, static_cast<std::size_t>(got) - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      written += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace

error::Result<void> copy_into_part(const std::filesystem::path& source, const std::filesystem::path& part) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return error::fail(error::io_errno(errno));
  // An existing part is emptied and overwritten, but a symbolic link in its place makes the open
  // fail instead of being written through.
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    // Saved first, since close may overwrite errno.
    const int code = errno;
    ::close(in);
    return error::fail(error::io_errno(code));
  }
  int code = copy_stream(in, out);
  ::close(in);
  // A full disk may show only when the last blocks are written out.
  if (::close(out) != 0 && code == 0) code = errno;
  if (code == 0) return {};
  // Reached only once the part was opened for writing, so a half-written copy never stays behind
  // under that name.
  remove_quietly(part);
  return error::fail(error::io_errno(code));
}

std::string text(const std::filesystem::path& path) { return clients::ffmpeg::lossy_utf8(path.string()); }

std::filesystem::path run_work_file(const std::filesystem::path& dir, std::string_view stem, std::string_view suffix) {
  static std::mutex mutex;
  // One generator serves all threads, and drawing from it changes its state, hence the lock.
  static std::mt19937_64 random{std::random_device{}()};
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mutex);
    token = random();
  }
  // The token is padded to 16 hex digits: stem "part", token 255 and suffix "part-note" give
  // "part.00000000000000ff.part-note". The dot before the suffix is added here, so callers pass it
  // without one.
  return dir / fmt::format("{}.{:016x}.{}", stem, token, suffix);
}

bool is_work_file_name(std::string_view name) {
  // Names of finished files hold exactly one dot: ids have none.
  const auto first = name.find('.');
  // "abc.mp4" has one dot and is left alone; "abc.00000000000000ff.mp4" has two and counts as a
  // work file.
  return first != std::string_view::npos && name.find('.', first + 1) != std::string_view::npos;
}

void remove_work_files(const std::filesystem::path& dir, std::optional<std::string_view> id) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    // The dot is part of the prefix, so that id "ab" does not also match the files of "abc".
    if (id && !name.starts_with(std::string(*id) + ".")) continue;
    if (is_work_file_name(name)) remove_quietly(it->path());
  }
}

void remove_clip_work_files(const std::filesystem::path& data_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator video(data_dir / "clips", ec), end; !ec && video != end; video.increment(ec)) {
    // A separate error code, so that one unreadable entry, or one that is no directory, ends only
    // its own walk and not the outer one.
    std::error_code inner;
    for (std::filesystem::directory_iterator it(video->path(), inner); !inner && it != end; it.increment(inner)) {
      const auto name = it->path().filename().string();
      std::error_code ignored;
      // Directories whose name starts with a dot go with all their contents, whatever the number
      // of dots; plain files are judged by the two-dot rule.
      if (name.starts_with(".") && it->is_directory(ignored)) std::filesystem::remove_all(it->path(), ignored);
      else if (is_work_file_name(name)) remove_quietly(it->path());
    }
  }
}

void remove_cache_work_files(const std::filesystem::path& data_dir, std::optional<std::string_view> id) {
  // Kept in a local because the loop below holds pointers to its members.
  const auto dirs = context::cache_dirs(data_dir);
  for (const auto* dir : {&dirs.proxies, &dirs.media, &dirs.masters, &dirs.downloads}) remove_work_files(*dir, id);
}

namespace {

constexpr std::string_view kNoteSuffix = ".part-note";
// A note written before its part is made: the name may still turn out to be
// taken by a file of the user's.
constexpr std::string_view kClaimSuffix = ".part-claim";

// `part` into `note`, whole or not at all.
bool write_note(const std::filesystem::path& note, const std::filesystem::path& part) {
  const auto temp = std::filesystem::path(note.string() + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << part.string();
    // Flushing here brings a failed write to light before the rename. The enclosing block then
    // closes the file, so a note never appears under its real name half written.
    if (!out.flush()) {
      remove_quietly(temp);
      return false;
    }
  }
  if (rename_over(temp, note)) return true;
  remove_quietly(temp);
  return false;
}

}  // namespace

PartNote::PartNote(const std::filesystem::path& notes_dir, const std::filesystem::path& part) {
  // When no note can be made, note_ stays empty and the object simply does nothing later.
  if (!create_dirs(notes_dir)) return;
  const auto note = run_work_file(notes_dir, "part", kNoteSuffix.substr(1));
  if (write_note(note, part)) note_ = note;
}

// Once the note is gone nothing records the part any more, so the owner should have renamed or
// removed it by then.
PartNote::~PartNote() {
  if (!note_.empty()) remove_quietly(note_);
}

// The source is emptied explicitly, because a moved-from path may keep its value and its
// destructor would then delete the note that now belongs here.
PartNote::PartNote(PartNote&& other) noexcept : note_(std::exchange(other.note_, {})) {}

PartNote& PartNote::operator=(PartNote&& other) noexcept {
  if (this != &other) {
    if (!note_.empty()) remove_quietly(note_);
    note_ = std::exchange(other.note_, {});
  }
  return *this;
}

std::filesystem::path part_path_for(const std::filesystem::path& final_path) {
  std::filesystem::path part = final_path;
  // "talk.mov" and "talk.mp4" both give "talk.part.mp4", one reason why claim_part_path may have
  // to try further names.
  if (final_path.has_extension()) return part.replace_extension("part.mp4");
  return std::filesystem::path(final_path.string() + ".part.mp4");
}

namespace {

// "talk.part.mp4" -> "talk.{n}.part.mp4", keeping the part suffix that start-up cleaning looks for.
std::filesystem::path numbered_part(const std::filesystem::path& part, int n) {
  auto name = part.filename().string();
  name.insert(name.size() - kPartSuffix.size(), fmt::format(".{}", n));
  return part.parent_path() / name;
}

constexpr int kMaxPartNumber = 1000;

}  // namespace

error::Result<ClaimedPart> claim_part_path(const std::filesystem::path& final_path,
                                           const std::filesystem::path& notes_dir) {
  std::filesystem::path claim;
  // Without a usable notes directory claim stays empty; the part is still claimed, only without a
  // record.
  if (!notes_dir.empty() && create_dirs(notes_dir)) claim = run_work_file(notes_dir, "part", kClaimSuffix.substr(1));
  const auto drop_claim = [&] {
    if (!claim.empty()) remove_quietly(claim);
  };
  const auto plain = part_path_for(final_path);
  for (int n = 1; n <= kMaxPartNumber; ++n) {
    const auto part = n == 1 ? plain : numbered_part(plain, n);
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as taken. If the look
    // itself fails, the open below is tried anyway and its errno tells why.
    if (std::filesystem::symlink_status(part, ec).type() != std::filesystem::file_type::not_found && !ec) continue;
    // Noted before it exists: a kill right after the open leaves a note for it.
    const bool noted = !claim.empty() && write_note(claim, part);
    // O_EXCL joins the check and the creation in one step, so of two processes after the same name
    // only one succeeds.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      ClaimedPart claimed{part, {}};
      const auto note = run_work_file(notes_dir, "part", kNoteSuffix.substr(1));
      // The file is now known to be ours, so the claim becomes a full note, which
      // remove_noted_parts trusts without comparing times.
      if (noted && rename_over(claim, note)) claimed.note.note_ = note;
      else drop_claim();
      return claimed;
    }
    // EEXIST means that someone took the name after the look above, and the next number is tried.
    // Other errors would meet every number alike, so they end the search.
    if (errno != EEXIST) {
      const int code = errno;
      drop_claim();
      return error::fail(error::io_errno(code));
    }
  }
  drop_claim();
  return error::fail(error::io_errno(EEXIST));
}

std::filesystem::path private_part_path_for(const std::filesystem::path& final_path) {
  // The part lies in the directory of the final file, so that a later rename stays within one file
  // system. The leading dot hides it from ordinary listings.
  return run_work_file(final_path.parent_path(), fmt::format(".{}", final_path.filename().string()),
                       kPrivatePartSuffix.substr(1));
}

namespace {

// Whether `part` is what a claim noted at `note` made: an empty regular file
// whose inode changed no earlier than the note was written. A file the user
// had there before is older than the note, and the claim never writes into it.
bool made_by_claim(const std::filesystem::path& part, const std::filesystem::path& note) {
  struct stat part_stat {}, note_stat {};
  if (::lstat(part.c_str(), &part_stat) != 0 || ::stat(note.c_str(), &note_stat) != 0) return false;
  if (!S_ISREG(part_stat.st_mode) || part_stat.st_size != 0) return false;
  // The inode change time is used because programs can set a file's modification time back at
  // will, but not this one. The note keeps its modification time through the rename in write_note.
  const auto& made = part_stat.st_ctim;
  const auto& noted = note_stat.st_mtim;
  return made.tv_sec > noted.tv_sec || (made.tv_sec == noted.tv_sec && made.tv_nsec >= noted.tv_nsec);
}

}  // namespace

void remove_noted_parts(const std::filesystem::path& notes_dir) {
  std::error_code ec;
  // The names are gathered before anything is deleted, as it is unspecified whether a directory
  // walk notices files removed under it.
  std::vector<std::filesystem::path> notes;
  for (std::filesystem::directory_iterator it(notes_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.ends_with(kNoteSuffix) || name.ends_with(kClaimSuffix)) notes.push_back(it->path());
  }
  for (const auto& note : notes) {
    std::ifstream in(note, std::ios::binary);
    const std::string part((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::filesystem::path path(part);
    std::error_code type_ec;
    // Only a part file of ours: never what a damaged note might name instead.
    const auto name = path.filename().string();
    // An empty or unreadable note gives an empty path, which is not absolute, so nothing but the
    // note itself is deleted.
    const bool ours = path.is_absolute() && (name.ends_with(kPartSuffix) || name.ends_with(kPrivatePartSuffix)) &&
                      std::filesystem::is_regular_file(std::filesystem::symlink_status(path, type_ec));
    const bool claimed = note.filename().string().ends_with(kClaimSuffix);
    if (ours && (!claimed || made_by_claim(path, note))) remove_quietly(path);
    // The note goes after its part: a kill between the two leaves the note, and the next run
    // finishes the work.
    remove_quietly(note);
  }
}

}  // namespace pipeline::files
