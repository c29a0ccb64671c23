/*
 * Runs a child tool to its end while reading both of its outputs, and turns the ending into a
 * result or an error that quotes the tool. The run functions all end in run_body, which hands
 * standard output line by line to a callback on the calling thread while stderr_reader_thread
 * fills a StderrCapture behind a mutex. The capture is read only once the child is reaped and the
 * reader joined, when error_text picks the words to report. A render also holds a GraphScript for
 * as long as its ffmpeg runs.
 */
#include "clients/ffmpeg_run.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <thread>
#include <type_traits>

#include "clients/ffmpeg_tool.hpp"
#include "clients/ytdlp.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "error/try.hpp"

namespace clients::ffmpeg_run {

bool is_error_line(std::string_view line) {
  if (line.starts_with("ERROR:")) return true;
  static constexpr std::array<std::string_view, 7> markers = {
      "[Eval @", "Invalid data found", "No such file or directory", "Unable to find a suitable output format",
      "Error opening", "Error initializing", "Cannot load"};
  for (auto marker : markers)
    if (line.find(marker) != std::string_view::npos) return true;
  return false;
}

bool is_write_error_line(std::string_view line) {
  static constexpr std::array<std::string_view, 5> markers = {
      "No space left on device", "Disk quota exceeded", "File too large", "Error writing trailer",
      "Error closing file"};
  for (auto marker : markers)
    if (line.find(marker) != std::string_view::npos) return true;
  return false;
}

std::string truncate_chars(std::string_view line) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Count lead bytes only, so the cut never splits a character.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    // Reached at the lead byte of character 241, so a line of exactly 240 comes back whole and the
    // bytes of the last kept character are all in.
    if (chars == kErrorLineChars) return std::string(line.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(line);
}

void StderrCapture::push_line(std::string_view line) {
  if (!first_error && is_error_line(line)) first_error = truncate_chars(line);
  // Tested apart from the first error, as one line can be both: "Error opening output: No space
  // left on device" fills both fields.
  if (!write_error && is_write_error_line(line)) write_error = truncate_chars(line);
  last_line = std::string(line);
}

std::string StderrCapture::error_text() const {
  // Cut before the comparison, so a single error line longer than the limit equals its own kept
  // copy and is not quoted twice.
  std::string last = truncate_chars(last_line);
  const auto& first = write_error ? write_error : first_error;
  if (first && *first != last) return *first + " (" + last + ")";
  return last;
}


// ---- the runner ----

namespace {

bool valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    auto len = clients::ffmpeg::utf8_sequence_length(bytes);
    if (len == 0) return false;
    bytes.remove_prefix(len);
  }
  return true;
}

struct RunEnd {
  config::process::ExitStatus status;
  std::string error_text;
  bool write_failed = false;
  bool stopped = false;  // on_line said no more
};

// The common body: start, read stderr on a thread and stdout here, wait, join.
template <class OnLine>
error::Result<RunEnd> run_body(config::process::Command command, OnLine on_line) {
  // A cancel kills only the tools running at that moment: one asked for
  // afterwards must not start.
  if (config::cancel::is_cancelled()) return error::fail(error::internal("aborted: interrupted"));
  // Both pipes are drained at the same time; a tool blocks once a pipe nobody reads is full.
  command.stdout_mode = config::process::Stdio::Pipe;
  command.stderr_mode = config::process::Stdio::Pipe;
  BROLVEK_TRY(child, config::process::spawn_guarded(std::move(command)));
  // A cancel that landed while the child was starting found nothing to kill:
  // its flag was set before the kills, so looking again here closes the gap.
  if (config::cancel::is_cancelled()) child->kill();

  // Shared ownership, because a detached reader can outlive this call and still push lines.
  auto shared = std::make_shared<SharedCapture>();
  std::thread reader;
  if (auto err = child->take_stderr()) {
    try {
      reader = std::thread(stderr_reader_thread, shared, std::move(*err));
    } catch (const std::system_error& e) {
      child->kill();
      (void)child->wait();
      return error::fail(error::internal(std::string("cannot start the stderr reader: ") + e.what()));
    }
  }
  bool stopped = false;
  if (auto out = child->take_stdout()) {
    LineReader lines(*out);
    while (auto line = next_line(lines)) {
      if constexpr (std::is_same_v<decltype(on_line(*line)), bool>) {
        if (!on_line(*line)) {
          stopped = true;
          child->kill();
          break;
        }
      } else {
        on_line(*line);
      }
    }
    // Reached also when next_line gave up on a read failure or invalid UTF-8. Closing before the
    // wait makes a tool that is still writing fail instead of blocking on a full pipe, which would
    // leave the wait hanging.
    out->close();
  }
  auto status = child->wait();
  if (!status) {
    if (reader.joinable()) reader.detach();  // ends by itself when the pipe closes
    return error::fail(status.error());
  }
  // Joined before the capture is read, or the tool's last words could be missing.
  if (reader.joinable()) reader.join();
  std::lock_guard lock(shared->mutex);
  return RunEnd{*status, shared->capture.error_text(), shared->capture.write_error.has_value(), stopped};
}

}  // namespace

// Bytes move from the buffer into `line` until a line feed turns up, refilling as often as needed.
// With reads of "ab\r" and "\ncd", the first pass keeps "ab\r", the second finds the line feed at
// once and drops the "\r", so the answer is "ab"; the next call gives "cd" at the end of the pipe.
std::optional<std::string> LineReader::next_raw() {
  std::string line;
  bool any = false;
  while (true) {
    if (pos_ == len_) {
      if (done_) return any ? std::optional(line) : std::nullopt;
      auto n = pipe_.read_some(std::span<char>(buffer_.data(), buffer_.size()));
      if (!n) {
        // A failed read drops the partial line, while a plain end below still hands it out.
        done_ = true;
        return std::nullopt;
      }
      if (*n == 0) {
        done_ = true;
        return any ? std::optional(line) : std::nullopt;
      }
      pos_ = 0;
      len_ = *n;
    }
    any = true;
    const char* start = buffer_.data() + pos_;
    const char* end = buffer_.data() + len_;
    const char* nl = std::find(start, end, '\n');
    line.append(start, nl);
    pos_ = static_cast<std::size_t>(nl - buffer_.data());
    if (nl != end) {
      ++pos_;
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
  }
}

std::optional<std::string> next_line(LineReader& reader) {
  auto line = reader.next_raw();
  if (!line || !valid_utf8(*line)) return std::nullopt;
  return line;
}

void stderr_reader_thread(std::shared_ptr<SharedCapture> shared, config::process::Pipe pipe) {
  LineReader lines(pipe);
  while (auto raw = lines.next_raw()) {
    auto text = clients::ffmpeg::lossy_utf8(*raw);
    auto trimmed = clients::ffmpeg::trim_blanks(text);
    if (trimmed.empty()) continue;
    // Locked for the push alone, not across a blocking read.
    std::lock_guard lock(shared->mutex);
    shared->capture.push_line(trimmed);
  }
  pipe.close();
}

error::Result<void> run_ffmpeg(clients::ffmpeg::Args args, double duration_secs, const ProgressFn& progress,
                               const std::map<std::string, std::optional<std::string>>& env) {
  double total_us = duration_secs * 1'000'000.0;
  if (!(total_us > 0)) total_us = 0;  // negative or not a number
  auto command = config::process::command(config::assets::tool_path("ffmpeg").string(), std::move(args));
  command.env.insert(env.begin(), env.end());
  BROLVEK_TRY(end, run_body(std::move(command), [&](const std::string& line) {
    if (total_us <= 0 || !progress) return;
    // With a duration of 10 seconds, 2500000 gives 0.25, and 12000000 is held at 1.
    if (auto t = clients::ffmpeg::parse_out_time_us(line)) progress(std::min(1.0, static_cast<double>(*t) / total_us));
  }));
  if (end->status.success() && !end->write_failed) return {};
  return error::fail(error::ffmpeg(end->error_text.empty() ? "ffmpeg failed." : end->error_text));
}

// The write uses path_, so path_ has to stay declared before written_. A failed write is kept for
// the caller to check rather than thrown.
GraphScript::GraphScript(const clients::ffmpeg::RenderGraphInput& in)
    : path_(in.graph_script), written_(config::artifacts::write_bytes(path_, clients::ffmpeg::render_graph_text(in))) {}

GraphScript::~GraphScript() {
  // A destructor must not throw, and the file may not be there if the write failed.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

error::Result<void> run_render(const clients::ffmpeg::RenderGraphInput& in, double duration_secs,
                               const ProgressFn& progress) {
  // Lives until run_ffmpeg has returned, so the graph file is there for the whole run.
  GraphScript script(in);
  if (!script.written()) return error::fail(script.written().error());
  std::map<std::string, std::optional<std::string>> env;
  if (in.fontconfig_file) env["FONTCONFIG_FILE"] = *in.fontconfig_file;
  return run_ffmpeg(clients::ffmpeg::render_filter_graph(in), duration_secs, progress, env);
}

error::Result<ToolRunOutcome> run_command(config::process::Command command) {
  BROLVEK_TRY(end, run_body(std::move(command), [](const std::string&) {}));
  return ToolRunOutcome{end->status.success(), end->error_text};
}

error::Result<ToolRunOutcome> run_command_with_percent(config::process::Command command, const ProgressFn& progress) {
  return run_command_with_lines(std::move(command), [&](const std::string& line) {
    if (auto f = clients::ytdlp::parse_ytdlp_progress(line); f && progress) progress(*f);
    return true;
  });
}

error::Result<ToolRunOutcome> run_command_with_lines(config::process::Command command, const LineFn& on_line) {
  BROLVEK_TRY(end, run_body(std::move(command), [&](const std::string& line) { return on_line(line); }));
  // A stopped run is no success even if the tool had already exited with 0 before the kill.
  return ToolRunOutcome{end->status.success() && !end->stopped, end->error_text, end->stopped};
}

}  // namespace clients::ffmpeg_run
