/*
 * Downloads one file to a ".part" neighbour, checks its length and SHA-256, and only then renames
 * it to its destination. download() loops over attempt(), which sends the request and passes the
 * answer to stream_body; finish() judges the bytes received. Each attempt reports an Outcome, and
 * the loop alone decides whether to end, wait or start over. The part file is the state carried
 * from one attempt, or one run, to the next. While the body streams, a second thread computes the
 * digest, and it must be joined before the digest is read.
 */
#include "clients/assets/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "clients/http.hpp"
#include "config/sha256.hpp"
#include "error/try.hpp"

namespace clients::assets {

nlohmann::ordered_json to_json(const AssetsProgress& progress) {
  nlohmann::ordered_json out;
  out["status"] = progress.status;
  out["current_file"] = progress.current_file;
  out["file_index"] = progress.file_index;
  out["total_files"] = progress.total_files;
  out["downloaded_bytes"] = progress.downloaded_bytes;
  out["total_bytes"] = progress.total_bytes;
  out["fraction"] = progress.fraction;
  out["error"] = progress.error ? nlohmann::ordered_json(*progress.error) : nlohmann::ordered_json(nullptr);
  return out;
}

double fraction_of(std::uint64_t done, std::uint64_t total) {
  // Nothing to fetch counts as complete, which also avoids a division by zero. The cap below keeps
  // the fraction at 1.0 if more bytes arrive than were announced.
  if (total == 0) return 1.0;
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace clients::assets

namespace clients::assets::download {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kMaxAttemptsWithoutProgress = 5;

using config::sha256::Hasher;

// A file descriptor closed on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Call this directly after the failed system call, since a later call may overwrite errno.
error::AppError io_now() { return error::io_errno(errno); }

error::Result<void> write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken. An
    // interruption by a signal before any byte was written is simply tried again.
    ssize_t written = ::write(fd, data, n);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return error::fail(io_now());
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return {};
}

std::uint64_t length_or_zero(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// How one attempt ended.
struct Outcome {
  // Done and Fatal end the download. Retry keeps the part file so the next attempt can resume;
  // Integrity discards it and is forgiven once.
  enum class Kind { Done, Retry, Integrity, Fatal };
  Kind kind = Kind::Done;
  error::AppError error;  // Retry: an AssetDownload carrying the retryable message
  bool progressed = false;
};

Outcome done() { return {}; }
Outcome retry(std::string message, bool progressed) {
  return {Outcome::Kind::Retry, error::asset_download(std::move(message)), progressed};
}
Outcome integrity(std::string message) { return {Outcome::Kind::Integrity, error::asset_integrity(std::move(message))}; }
Outcome fatal(error::AppError e) { return {Outcome::Kind::Fatal, std::move(e)}; }
Outcome cancelled() { return fatal(error::asset_download("cancelled")); }

// Holds references and a view, so it must not outlive the arguments of the download() call that
// builds it.
struct Job {
  const fs::path& destination;
  fs::path part;
  std::uint64_t size;
  std::string_view sha256;
  std::string label;
  const StopFn& is_stopped;
  const ProgressContext& progress;
  const Settings& settings;
};

// Feeds a hasher on a thread of its own, so that the digest of a file costs
// no time beside the network and the disk. At most kDepth batches wait; the
// digest is read only after `finish`. Without a thread it hashes in place.
class BackgroundHash {
 public:
  explicit BackgroundHash(Hasher& hasher) : hasher_(hasher) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // no thread to spare: hash as the bytes come
    }
  }
  // Also joins the thread when stream_body returns early on a stop or an error; destroying a
  // joinable std::thread would end the process.
  ~BackgroundHash() { finish(); }
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  void feed(const std::string& bytes) {
    if (!worker_.joinable()) return hasher_.update(bytes.data(), bytes.size());
    // Handed over in batches: a hand-over per network read would cost more than the hashing.
    batch_ += bytes;
    // With chunks of 64 KiB, the sixteenth brings the batch to 1 MiB and hands it over.
    if (batch_.size() >= kBatch) hand_over();
  }
  // Waits until every byte fed is hashed.
  void finish() {
    if (!worker_.joinable()) return;
    // The remainder is queued before closed_ is set, because the worker leaves once it finds the
    // queue empty and closed. After the join the thread is no longer joinable, so a second call
    // returns at once.
    if (!batch_.empty()) hand_over();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

 private:
  static constexpr std::size_t kDepth = 4;
  static constexpr std::size_t kBatch = 1 << 20;

  void hand_over() {
    std::unique_lock lock(mutex_);
    // Blocks the feeding thread while four batches wait. A slow hasher thus holds back the reading
    // instead of letting memory grow.
    changed_.wait(lock, [this] { return queue_.size() < kDepth; });
    queue_.push_back(std::exchange(batch_, {}));
    lock.unlock();
    changed_.notify_all();
    batch_.reserve(kBatch + kChunk);
  }

  void run() {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        // Being closed is not enough to leave: batches still queued are hashed first, in the order
        // they were fed.
        if (queue_.empty()) return;
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      // Sent before the hashing, so that a blocked feeder can fill the free slot meanwhile. The
      // mutex is no longer held here.
      changed_.notify_all();
      hasher_.update(chunk.data(), chunk.size());
    }
  }

  Hasher& hasher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::string batch_;
  bool closed_ = false;
  std::thread worker_;
};

void emit_running(const Job& job, std::uint64_t downloaded) {
  if (!job.progress.sink) return;
  const auto& p = job.progress;
  // The sink sees the progress of the whole run: with 30 bytes done before this file and 15 of it
  // here, it reports 45.
  std::uint64_t done = p.done_before + downloaded;
  p.sink({"running", p.current_file, p.file_index, p.total_files, done, p.total_bytes, fraction_of(done, p.total_bytes),
          std::nullopt});
}

// The part file is complete: trusted once its digest matches, then renamed.
Outcome finish(const Job& job, std::uint64_t downloaded, Hasher& hash, std::uint64_t existing) {
  // The part file stays for resuming. Progress means passing the length the attempt began with:
  // from 40 bytes, stopping at 60 counts, but a restart from zero that breaks off at 30 does not.
  if (downloaded < job.size)
    return retry(fmt::format("{}: the connection closed after {} of {} bytes", job.label, downloaded, job.size),
                 downloaded > existing);
  if (downloaded > job.size)
    return integrity(fmt::format("{}: downloaded {} bytes, expected {}", job.label, downloaded, job.size));
  std::string digest = hash.hex();
  if (!config::sha256::same_digest(digest, job.sha256))
    return integrity(fmt::format("{}: sha256 {} != expected {}", job.label, digest, job.sha256));
  std::error_code ec;
  // The part lies in the same directory, so this is a rename within one directory and not a copy.
  // The destination name appears only once length and digest have both matched.
  fs::rename(job.part, job.destination, ec);
  if (ec) return fatal(error::io_errno(ec.value()));
  return done();
}

// Streams the answer's body into the part file.
Outcome stream_body(const Job& job, http::Response& response, std::uint64_t existing) {
  // Only 206 means the server honoured the range. With a 200 the body starts at byte zero, so the
  // old part is truncated and both the count and the digest start afresh.
  const bool resume = existing > 0 && response.status() == 206;
  Hasher hash;
  // The digest covers the whole file: a resumed part's bytes first.
  if (resume) {
    if (auto hashed = config::sha256::hash_file(job.part, hash); !hashed) return fatal(hashed.error());
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? O_APPEND : O_TRUNC);
  Fd out(::open(job.part.c_str(), flags, 0644));
  if (out.fd < 0) return fatal(io_now());
  std::uint64_t downloaded = resume ? existing : 0;
  // Created after the old bytes are hashed, since from here the worker uses the hasher. Declared
  // after it too, so that the worker is joined before the hasher is destroyed.
  BackgroundHash hashing(hash);
  auto last_event = Clock::now();
  const http::StopTest stop = [&] { return job.is_stopped && job.is_stopped(); };
  std::string chunk;
  chunk.reserve(kChunk);
  for (;;) {
    if (stop()) return cancelled();
    auto got = response.next_chunk(stop, chunk);
    if (got == http::Chunk::Stopped) return cancelled();
    if (got == http::Chunk::Stalled) return retry(job.label + ": the connection stalled", downloaded > existing);
    if (got == http::Chunk::Error)
      return retry(fmt::format("{}: {}", job.label, response.failure_text()), downloaded > existing);
    // A body cut short is told apart by its length below.
    if (got == http::Chunk::End || got == http::Chunk::Cut) break;
    if (auto written = write_all(out.fd, chunk.data(), chunk.size()); !written) return fatal(written.error());
    downloaded += chunk.size();
    hashing.feed(chunk);
    // More than the manifest's length is already wrong: no need to take the rest.
    if (downloaded > job.size) break;
    if (Clock::now() - last_event >= job.settings.event_interval) {
      emit_running(job, downloaded);
      last_event = Clock::now();
    }
  }
  // Closed by hand because close can report a late write error, which the destructor would ignore.
  // The exchange to -1 keeps the destructor from closing the descriptor twice.
  if (::close(std::exchange(out.fd, -1)) != 0) return fatal(io_now());
  hashing.finish();
  return finish(job, downloaded, hash, existing);
}

Outcome attempt(const Job& job, const std::string& url) {
  std::uint64_t existing = length_or_zero(job.part);
  // A part as long as the whole file is never resumed: it is damaged or stale.
  if (existing >= job.size && existing > 0) {
    std::error_code ignored;
    fs::remove(job.part, ignored);
    existing = 0;
  }
  http::Agent agent({job.settings.connect_timeout, job.settings.read_timeout, std::nullopt});
  http::Request request;
  request.url = url;
  // Offsets count from zero, so a part of 40 bytes asks for "bytes=40-", the first byte it lacks.
  if (existing > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", existing));
  const http::StopTest stop = [&] { return job.is_stopped && job.is_stopped(); };
  auto response = http::send(agent, std::move(request), stop);
  if (!response) {
    if (response.error().stopped) return cancelled();
    return retry(fmt::format("{}: transport failure: {}", job.label, response.error().text), false);
  }
  long status = response->status();
  // Too many requests and server errors may pass, so they are tried again. The other 4xx answers
  // end the download at once. Neither touches the part file.
  if (status == 429 || status >= 500) return retry(fmt::format("{}: the server answered {}", job.label, status), false);
  if (status >= 400)
    return fatal(error::asset_download(fmt::format("{}: the server refused the download ({})", job.label, status)));
  return stream_body(job, *response, existing);
}

// Sleeps in slices of at most 100 ms; false when stopped meanwhile.
bool wait_unless_stopped(std::chrono::milliseconds wait, const StopFn& is_stopped) {
  // A fixed deadline keeps the slices from adding up to a longer wait: 250 ms is slept as about
  // 100, 100 and 50, with the stop test before each.
  auto until = Clock::now() + wait;
  for (;;) {
    if (is_stopped && is_stopped()) return false;
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
  }
}

}  // namespace

fs::path part_path(const fs::path& destination) {
  fs::path part = destination;
  // Appended to the full name, so a.ttf becomes a.ttf.part and files that differ only in their
  // extension do not share a part.
  part += ".part";
  return part;
}

error::Result<void> download(const UrlFn& url_for_attempt, const fs::path& destination, std::uint64_t size,
                             std::string_view sha256, const StopFn& is_stopped, const ProgressContext& progress,
                             const Settings& settings) {
  std::string label = destination.has_filename() ? destination.filename().string() : destination.string();
  Job job{destination, part_path(destination), size, sha256, std::move(label), is_stopped, progress, settings};
  bool integrity_retry_used = false;
  std::uint32_t attempts_without_progress = 0;
  for (;;) {
    BROLVEK_TRY(url, url_for_attempt());
    std::error_code ec;
    fs::create_directories(destination.parent_path().empty() ? fs::path(".") : destination.parent_path(), ec);
    if (ec) return error::fail(error::io_errno(ec.value()));

    Outcome outcome = attempt(job, *url);
    switch (outcome.kind) {
      case Outcome::Kind::Done: return {};
      case Outcome::Kind::Fatal: return error::fail(outcome.error);
      case Outcome::Kind::Integrity: {
        // Damaged bytes are no place to resume from, now or in a later run.
        std::error_code ignored;
        fs::remove(job.part, ignored);
        if (integrity_retry_used) return error::fail(outcome.error);
        integrity_retry_used = true;
        // Goes straight to the next attempt, without a wait and without counting towards the limit
        // on attempts without progress.
        continue;
      }
      case Outcome::Kind::Retry: break;
    }
    // Counts failures in a row; an attempt that gained bytes sets it back to zero, so a long
    // download may break off many times.
    attempts_without_progress = outcome.progressed ? 0 : attempts_without_progress + 1;
    if (attempts_without_progress >= kMaxAttemptsWithoutProgress)
      return error::fail(error::asset_download(
          outcome.error.text + ". Check your connection and retry \u2014 the download continues where it stopped."));
    // After failures 1 to 4 without progress the waits are 1, 2, 4 and 8 units; the fifth has
    // already returned above. After progress the wait is one unit.
    std::uint32_t doublings = attempts_without_progress < 2 ? 0 : attempts_without_progress - 1;
    if (!wait_unless_stopped(settings.wait_unit * (1 << doublings), is_stopped))
      return error::fail(error::asset_download("cancelled"));
  }
}

}  // namespace clients::assets::download
