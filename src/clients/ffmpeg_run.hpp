#pragma once
// The one runner of long tool runs (ffmpeg encodes, extractions, yt-dlp
// downloads): the child goes through the child-process registry so a cancel
// kills it, standard output is read on the calling thread, standard error on
// a reader thread, and a failure keeps the tool's own words. No run starts
// once the current operation is cancelled or the application shuts down.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_render.hpp"
#include "config/process.hpp"
#include "error/error.hpp"

namespace clients::ffmpeg_run {

// A kept error line is cut to this many characters, then gets "…".
inline constexpr std::size_t kErrorLineChars = 240;

// What a run keeps of the tool's standard error.
struct StderrCapture {
  std::string last_line;                  // the last non-empty line, whole
  std::optional<std::string> first_error; // the first error-like line, cut
  std::optional<std::string> write_error; // the first line saying the output could not be written, cut

  void push_line(std::string_view line);
  // "first error (last line)", or the cut last line alone. A write failure
  // stands in for the first error: it is what the run failed on.
  std::string error_text() const;
};

// Whether a trimmed stderr line looks like an error.
bool is_error_line(std::string_view line);
// Whether it says that the output could not be written: a full disk or
// quota, or ffmpeg's own report of a failed trailer or close.
bool is_write_error_line(std::string_view line);
// At most kErrorLineChars characters (UTF-8 scalar values), then "…".
std::string truncate_chars(std::string_view line);

// The result of a run whose failure the caller judges itself.
struct ToolRunOutcome {
  bool success = false;
  std::string error_text;
  bool stopped = false;  // the line reader asked for the run to end, and the tool was killed
};

using ProgressFn = std::function<void(double)>;

// Runs the ffmpeg of the tool path with `args` exactly as given. Progress is
// min(1, out_time / duration) for every "out_time_us=" line on standard output
// (nothing when `duration_secs` is not above 0). A non-zero exit is an Ffmpeg
// error with the tool's own words, or "ffmpeg failed." when it wrote none; so
// is an exit 0 after a write failure (ffmpeg exits 0 when only its trailer
// could not be written, as on a full disk).
// `env` changes the child's environment over this process's own.
error::Result<void> run_ffmpeg(clients::ffmpeg::Args args, double duration_secs, const ProgressFn& progress,
                               const std::map<std::string, std::optional<std::string>>& env = {});

// A render's graph written to its `graph_script` file, which goes with this
// object however the render ended (done, failed, cancelled).
class GraphScript {
 public:
  explicit GraphScript(const clients::ffmpeg::RenderGraphInput& in);
  ~GraphScript();
  GraphScript(const GraphScript&) = delete;
  GraphScript& operator=(const GraphScript&) = delete;
  // Io when the file could not be written.
  const error::Result<void>& written() const { return written_; }

 private:
  std::string path_;
  error::Result<void> written_;
};

// run_ffmpeg of a render's argument list, with its graph file in place.
error::Result<void> run_render(const clients::ffmpeg::RenderGraphInput& in, double duration_secs,
                               const ProgressFn& progress);
// Any tool; standard output is read and dropped.
error::Result<ToolRunOutcome> run_command(config::process::Command command);
// yt-dlp: each standard-output line goes to the progress-marker parser.
error::Result<ToolRunOutcome> run_command_with_percent(config::process::Command command, const ProgressFn& progress);
// Any tool whose standard-output lines the caller reads: `on_line` answers
// whether the run may go on; on false the tool is killed and the outcome is
// `stopped`.
using LineFn = std::function<bool(const std::string& line)>;
error::Result<ToolRunOutcome> run_command_with_lines(config::process::Command command, const LineFn& on_line);

// A pipe read line by line through an 8192-byte buffer.
class LineReader {
 public:
  explicit LineReader(config::process::Pipe& pipe) : pipe_(pipe) {}
  // The next line without "\n" or "\r\n"; none at the end or on a read failure.
  // Raw bytes: the caller decides what invalid UTF-8 means.
  std::optional<std::string> next_raw();

 private:
  config::process::Pipe& pipe_;
  std::vector<char> buffer_ = std::vector<char>(8192);
  std::size_t pos_ = 0, len_ = 0;
  bool done_ = false;
};

// The next line; none at the end, on a read failure or for bytes that are not UTF-8.
std::optional<std::string> next_line(LineReader& reader);

// The shared capture of one run.
struct SharedCapture {
  std::mutex mutex;
  StderrCapture capture;
};

// Reads standard error to its end, pushing every non-blank trimmed line.
// Invalid UTF-8 is replaced, not a reason to stop: a tool whose error pipe
// closed early would die on its next write.
void stderr_reader_thread(std::shared_ptr<SharedCapture> shared, config::process::Pipe pipe);

}  // namespace clients::ffmpeg_run
