/*
 * Runs a short tool and hands back its exit status and whole output, and offers the text helpers
 * that make such output usable. run_captured drains each pipe on its own thread while the calling
 * thread polls for the exit or the time limit, and both threads are joined before the result is
 * read. utf8_sequence_length is the judge of what counts as valid UTF-8, and lossy_utf8 walks its
 * input with it.
 */
#include "clients/ffmpeg_tool.hpp"

#include <chrono>
#include <thread>

#include "config/cancel.hpp"
#include "error/try.hpp"

namespace clients::ffmpeg {

namespace {

// A failed read leaves `into` as it was, so the caller sees an empty output rather than an error.
// `into` must outlive the thread.
void drain(std::optional<config::process::Pipe> pipe, std::string& into) {
  if (!pipe) return;
  if (auto all = pipe->read_to_end()) into = std::move(*all);
}

}  // namespace

error::Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                        int timeout_ms) {
  return run_captured(config::process::command(program, args), timeout_ms);
}

error::Result<CapturedRun> run_captured(config::process::Command cmd, int timeout_ms) {
  cmd.stdout_mode = config::process::Stdio::Pipe;
  cmd.stderr_mode = config::process::Stdio::Pipe;
  BROLVEK_TRY(child, config::process::spawn_guarded(std::move(cmd)));

  // Both pipes are taken before any wait: a reaped child hands out none.
  CapturedRun run;
  auto out_pipe = child->take_stdout();
  auto err_pipe = child->take_stderr();
  std::thread out_reader, err_reader;
  try {
    out_reader = std::thread(drain, std::move(out_pipe), std::ref(run.out));
    err_reader = std::thread(drain, std::move(err_pipe), std::ref(run.err));
  } catch (const std::system_error& e) {
    // If only the second thread failed to start, the first still writes into `run`, so the kill
    // ends its read and the join comes before `run` goes away.
    child->kill();
    (void)child->wait();
    if (out_reader.joinable()) out_reader.join();
    return error::fail(error::internal(std::string("cannot start a reader thread: ") + e.what()));
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  error::Result<config::process::ExitStatus> status = error::fail(error::internal("not waited"));
  while (true) {
    auto polled = child->try_wait();
    if (!polled) {
      status = error::fail(polled.error());
      child->kill();
      break;
    }
    if (*polled) {
      status = **polled;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      child->kill();
      status = child->wait();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The pipes end when the group is gone; a killed group never keeps them open.
  out_reader.join();
  err_reader.join();
  if (!status) return error::fail(status.error());
  // A tool killed by a cancel failed because of it, not on its own.
  if (!status->success() && config::cancel::is_cancelled())
    return error::fail(kInterrupted);
  run.status = *status;
  return run;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  unsigned min = 0;
  // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 code points past
  // U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) len = 2, min = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) len = 3, min = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) len = 4, min = 0x10000;
  else return 0;
  if (bytes.size() < len) return 0;
  // Keeps the payload bits of the lead. For E2 82 AC, len is 3 and 0xE2 & 0x0F is 2; the next two
  // bytes add 6 bits each and give 0x20AC, the euro sign.
  unsigned cp = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto len = utf8_sequence_length(bytes);
    if (len == 0) {
      out += "\uFFFD";
      // Only one byte is skipped, so a valid character right after a bad byte is kept; a
      // three-byte sequence cut off after two bytes gives two U+FFFD.
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, len));
      bytes.remove_prefix(len);
    }
  }
  return out;
}

}  // namespace clients::ffmpeg
