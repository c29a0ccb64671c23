#include "pipeline/preview.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clients/ffmpeg_run.hpp"
#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "error/recent.hpp"
#include "error/try.hpp"
#include "pipeline/context.hpp"
#include "pipeline/files.hpp"
#include "pipeline/source.hpp"
#include "platform/process_group.hpp"
#include "platform/thread_priority.hpp"
#include "store/video.hpp"

namespace pipeline::preview {

namespace {

namespace pg = platform::process_group;

// The worker's state. Never destroyed: the worker thread is detached and
// may still run while the process exits.
struct Worker {
  std::mutex mutex;
  std::condition_variable changed;
  app::App* app = nullptr;
  std::optional<db::Db> db;
  bool started = false;
  std::deque<std::string> queue;
  std::map<std::string, Pending, std::less<>> pending;  // queued or being made
  std::string current;       // the video being made
  bool stop_current = false;  // its run was told to stop
  pid_t tool = -1;           // its running tool's group, while it runs
  std::string tool_tag;      // and the tag its whole tree carries
  bool tool_paused = false;  // stopped for a render
  bool tool_starting = false;  // a tool is being started: its group is not known yet
  int render_holds = 0;      // renders under way
};

Worker& worker() {
  static auto* w = new Worker;
  return *w;
}

fs::path note_path(const fs::path& data_dir, std::string_view video_id) {
  return notes_dir(data_dir) / (std::string(video_id) + ".json");
}

// A note's window: none for the whole video; a note that cannot be read is no note.
struct Note {
  std::optional<TrimWindow> window;
};

std::optional<Note> read_note(const fs::path& path) {
  auto bytes = config::artifacts::read_bytes(path);
  if (!bytes || !*bytes) return std::nullopt;
  const auto j = nlohmann::json::parse(**bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Note note;
  const auto w = j.find("window");
  if (w != j.end() && w->is_object()) {
    const auto start = w->value("start_secs", -1.0), length = w->value("duration_secs", -1.0);
    if (!(start >= 0) || !(length > 0)) return std::nullopt;
    note.window = TrimWindow{start, length};
  }
  return note;
}

error::Result<void> write_note(const fs::path& path, const std::optional<TrimWindow>& window) {
  nlohmann::json j = {{"window", nullptr}};
  if (window) j["window"] = {{"start_secs", window->start_secs}, {"duration_secs", window->duration_secs}};
  return config::artifacts::write_bytes(path, j.dump());
}

// The level the video being made is waited for at; none while nobody waits.
// With the lock held.
std::optional<int> hurried_locked(const Worker& w) {
  const auto it = w.pending.find(w.current);
  if (it == w.pending.end()) return std::nullopt;
  return it->second.hurried_nice;
}

// Whether the video being made steps aside now: a render is under way and
// nobody waits for the preview. With the lock held.
bool held_locked(const Worker& w) { return w.render_holds > 0 && !hurried_locked(w); }

// Stops the running tool, or lets it go on, as the holds now say. With the lock held.
void follow_holds_locked(Worker& w) {
  if (w.tool <= 0 || held_locked(w) == w.tool_paused) return;
  w.tool_paused = !w.tool_paused;
  if (w.tool_paused) pg::pause_tree(w.tool, w.tool_tag);
  else pg::resume_tree(w.tool, w.tool_tag);
}

bool stop_asked(Worker& w) {
  std::lock_guard lock(w.mutex);
  return w.stop_current || config::cancel::is_shutting_down();
}

// One ffmpeg run of the worker: at idle priority unless someone waits for
// it, outside the registry a job's cancel kills (a cancel of the running job
// must not stop it), its group noted so that forget() and hurry() can.
error::Result<void> run_idle(const clients::ffmpeg::Args& args, double duration_secs,
                             const source::ProgressFn& progress) {
  Worker& w = worker();
  auto command = pg::command(config::assets::tool_path("ffmpeg").string(), args);
  {
    std::unique_lock lock(w.mutex);
    // Nothing starts while clips render (a stop is asked for every 100 ms).
    while (held_locked(w) && !w.stop_current && !config::cancel::is_shutting_down())
      w.changed.wait_for(lock, std::chrono::milliseconds(100));
    command.nice = hurried_locked(w);
    command.idle_priority = !command.nice;
    w.tool_starting = true;
  }
  command.stdout_mode = pg::Stdio::Pipe;
  command.stderr_mode = pg::Stdio::Pipe;
  auto group = pg::spawn(command);
  {
    std::lock_guard lock(w.mutex);
    w.tool_starting = false;
    if (!group) {
      w.changed.notify_all();
      return error::fail(group.error());
    }
    if (w.stop_current || config::cancel::is_shutting_down()) {
      pg::kill_group(group->pid);
    } else {
      w.tool = group->pid;
      w.tool_tag = group->tag;
      w.tool_paused = false;
      // Hurried, or a render began, between the choice above and now.
      if (const auto nice = hurried_locked(w); command.idle_priority && nice)
        pg::leave_idle_priority(w.tool, w.tool_tag, *nice);
      follow_holds_locked(w);
    }
  }
  w.changed.notify_all();  // a hurry waits for the tool's start
  auto shared = std::make_shared<clients::ffmpeg_run::SharedCapture>();
  std::thread reader;
  if (group->stderr_pipe) reader = std::thread(clients::ffmpeg_run::stderr_reader_thread, shared,
                                               std::move(*group->stderr_pipe));
  const double total_us = duration_secs > 0 ? duration_secs * 1e6 : 0;
  if (group->stdout_pipe) {
    clients::ffmpeg_run::LineReader lines(*group->stdout_pipe);
    while (auto line = clients::ffmpeg_run::next_line(lines))
      if (total_us > 0 && progress)
        if (auto t = clients::ffmpeg::parse_out_time_us(*line)) progress(std::min(1.0, *t / total_us));
    group->stdout_pipe->close();
  }
  {
    // Not reaped yet: the group cannot have been reused while a kill may still come.
    std::lock_guard lock(w.mutex);
    w.tool = -1;
    w.tool_tag.clear();
    w.tool_paused = false;
  }
  auto status = pg::reap(group->pid);
  if (reader.joinable()) reader.join();
  if (!status) return error::fail(status.error());
  if (stop_asked(w)) return error::fail(error::internal("aborted: interrupted"));
  if (status->success()) return {};
  std::lock_guard lock(shared->mutex);
  const auto text = shared->capture.error_text();
  return error::fail(error::ffmpeg(text.empty() ? "ffmpeg failed." : text));
}

void set_progress(std::string_view video_id, double fraction) {
  Worker& w = worker();
  std::lock_guard lock(w.mutex);
  if (auto it = w.pending.find(video_id); it != w.pending.end()) {
    it->second.making = true;
    it->second.progress = std::max(it->second.progress, std::clamp(fraction, 0.0, 1.0));
  }
}

enum class Made { Done, Again, Failed, Dropped };

// A failed making is tried this many times in all. A cancel of the running
// job kills every probe it finds, the maker's own ones too.
constexpr int kTries = 3;

// Makes one noted preview. Again: stopped while its note stays (a new
// window was handed over, or the application is closing). Failed: the note
// stays for another try.
Made make_one(app::App& app, db::Db& db, const std::string& video_id) {
  const auto note_file = note_path(app.data_dir, video_id);
  const auto note = read_note(note_file);
  if (!note) {
    files::remove_quietly(note_file);
    return Made::Dropped;
  }
  const auto dirs = context::cache_dirs(app.data_dir);
  auto video = store::video::source_info(db, video_id);
  const auto original = video ? source::original_file(*video, video_id, dirs.downloads) : std::nullopt;
  if (!original) {
    files::remove_quietly(note_file);
    return Made::Dropped;
  }
  const source::ToolRuns tools{run_idle, [] { return stop_asked(worker()); }};
  auto made = source::prepare_source_in(tools, [&](double x) { set_progress(video_id, x); }, video_id, *original,
                                        dirs.proxies, notes_dir(app.data_dir), note->window);
  if (!made) {
    if (stop_asked(worker())) return files::exists(note_file) ? Made::Again : Made::Dropped;
    fmt::print(stderr, "preview: {}: {}\n", video_id, error::display(made.error()));
    return Made::Failed;
  }
  if (stop_asked(worker()) && !files::exists(note_file)) return Made::Dropped;  // forgotten meanwhile
  if (auto stored = store::video::set_local_path(db, video_id, files::text(*made)); !stored)
    fmt::print(stderr, "preview: {}: {}\n", video_id, error::display(stored.error()));
  files::remove_quietly(note_file);
  app::emit(app, "preview://ready", nlohmann::json{{"videoId", video_id}});
  return Made::Done;
}

// After a failure: once no cancel is under way, true to try again; false
// after the last try, the note dropped.
bool try_again(app::App& app, const std::string& video_id, int& tries) {
  if (++tries >= kTries) {
    error::recent::log(fmt::format("preview: {}: not made after {} tries", video_id, kTries));
    files::remove_quietly(note_path(app.data_dir, video_id));
    return false;
  }
  while (config::cancel::is_cancelled() && !config::cancel::is_shutting_down())
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return true;
}

void run_worker() {
  Worker& w = worker();
  std::map<std::string, int> tries;
  for (;;) {
    std::string video_id;
    std::optional<db::Db> db;
    {
      std::unique_lock lock(w.mutex);
      w.changed.wait(lock, [&] { return !w.queue.empty(); });
      video_id = std::move(w.queue.front());
      w.queue.pop_front();
      w.current = video_id;
      w.stop_current = false;
      db = w.db;
    }
    const auto made = config::cancel::is_shutting_down() ? Made::Again : make_one(*w.app, *db, video_id);
    const bool retry = made == Made::Failed && try_again(*w.app, video_id, tries[video_id]);
    if (!retry) tries.erase(video_id);
    {
      std::lock_guard lock(w.mutex);
      w.current.clear();
      const bool again = (made == Made::Again || retry) && !config::cancel::is_shutting_down();
      if (again) {
        w.queue.push_back(video_id);
      } else if (std::find(w.queue.begin(), w.queue.end(), video_id) == w.queue.end()) {
        w.pending.erase(video_id);
      }
    }
    w.changed.notify_all();
    if (config::cancel::is_shutting_down()) return;
  }
}

void queue(app::App& app, db::Db& db, std::string_view video_id, std::optional<StandIn> original) {
  Worker& w = worker();
  {
    std::lock_guard lock(w.mutex);
    w.app = &app;
    w.db = db;
    w.pending.try_emplace(std::string(video_id)).first->second.original = std::move(original);
    if (std::find(w.queue.begin(), w.queue.end(), video_id) == w.queue.end() && w.current != video_id)
      w.queue.emplace_back(video_id);
    if (!w.started) {
      std::thread(run_worker).detach();
      w.started = true;
    }
  }
  w.changed.notify_all();
}

// Tells the run of `video_id`, if it is the one being made, to stop. With the lock held.
void stop_locked(Worker& w, std::string_view video_id) {
  if (w.current != video_id) return;
  w.stop_current = true;
  if (w.tool > 0) pg::kill_group(w.tool);
}

// The original in place of the preview of a cut stretch, when the page can play it.
std::optional<StandIn> stand_in(const fs::path& original, const error::Result<clients::ffmpeg::ProbeInfo>& probe,
                                const std::optional<TrimWindow>& window) {
  if (!window || !probe || !plays_in_page(*probe, original)) return std::nullopt;
  return StandIn{original, std::llround(window->start_secs * 1000.0)};
}

}  // namespace

fs::path notes_dir(const fs::path& data_dir) { return data_dir / "cache" / "previews"; }

bool plays_in_page(const clients::ffmpeg::ProbeInfo& probe, const fs::path& path) {
  static constexpr std::string_view kVideo[] = {"h264", "vp8", "vp9", "av1"};
  static constexpr std::string_view kAudio[] = {"", "aac", "mp3", "opus", "vorbis", "flac"};
  static constexpr std::string_view kContainers[] = {".mp4", ".m4v", ".mov", ".webm", ".mkv"};
  auto lower = files::text(path.extension());
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto in = [](const auto& list, std::string_view v) { return std::find(std::begin(list), std::end(list), v) != std::end(list); };
  return in(kVideo, probe.video_codec) && in(kAudio, probe.audio_codec) && in(kContainers, lower);
}

error::Result<void> hand_off(app::App& app, db::Db& db, std::string_view video_id,
                             const std::optional<TrimWindow>& window) {
  BROLVEK_TRY(video, store::video::source_info(db, video_id));
  const auto note_file = note_path(app.data_dir, video_id);
  const auto before = read_note(note_file);
  const bool same = before && before->window.has_value() == window.has_value() &&
                    (!window || (before->window->start_secs == window->start_secs &&
                                 before->window->duration_secs == window->duration_secs));
  if (!same)
    if (auto noted = write_note(note_file, window); !noted) return noted;
  const fs::path original =
      source::original_file(*video, video_id, context::cache_dirs(app.data_dir).downloads).value_or(fs::path());
  auto probe = clients::ffmpeg::probe_info(files::text(original));
  // The original shows the clips' timeline only when the preview is not cut.
  const bool stands_in = !window && probe && plays_in_page(*probe, original);
  auto pointed = stands_in ? store::video::set_local_path(db, video_id, files::text(original))
                           : store::video::clear_local_path(db, video_id);
  if (!pointed) return pointed;
  auto standing_in = stand_in(original, probe, window);
  if (!same) {
    // A preview of another window being made is made again from the new note.
    Worker& w = worker();
    std::lock_guard lock(w.mutex);
    stop_locked(w, video_id);
  }
  queue(app, db, video_id, std::move(standing_in));
  return {};
}

void resume(app::App& app) {
  const auto dir = notes_dir(app.data_dir);
  files::remove_work_files(dir);
  std::error_code ec;
  std::vector<std::string> noted;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.ends_with(".json") && !files::is_work_file_name(name)) noted.push_back(it->path().stem().string());
  }
  if (!app.db) return;
  for (const auto& id : noted) {
    const auto note = read_note(note_path(app.data_dir, id));
    auto video = store::video::source_info(*app.db, id);
    std::optional<StandIn> standing_in;
    const auto original =
        note && note->window && video ? source::original_file(*video, id, context::cache_dirs(app.data_dir).downloads)
                                      : std::nullopt;
    if (original) standing_in = stand_in(*original, clients::ffmpeg::probe_info(files::text(*original)), note->window);
    queue(app, *app.db, id, std::move(standing_in));
  }
}

std::optional<Pending> pending(std::string_view video_id) {
  Worker& w = worker();
  std::lock_guard lock(w.mutex);
  const auto it = w.pending.find(video_id);
  if (it == w.pending.end()) return std::nullopt;
  return it->second;
}

bool hurry(std::string_view video_id) {
  Worker& w = worker();
  {
    std::unique_lock lock(w.mutex);
    // A tool being started is known once started: it leaves idle priority
    // before this returns, as the running one does.
    w.changed.wait(lock, [&] { return !w.tool_starting; });
    const auto it = w.pending.find(video_id);
    if (it == w.pending.end()) return false;
    // The interface's level: that of the thread that asks (the command server's).
    const int nice = platform::thread_priority::current_nice();
    it->second.hurried_nice = nice;
    if (w.current == video_id) {
      if (w.tool > 0) pg::leave_idle_priority(w.tool, w.tool_tag, nice);
      follow_holds_locked(w);  // waited for: no longer held back by a render
    } else if (const auto queued = std::find(w.queue.begin(), w.queue.end(), video_id); queued != w.queue.end()) {
      std::rotate(w.queue.begin(), queued, std::next(queued));
    }
  }
  w.changed.notify_all();
  return true;
}

void forget(const fs::path& data_dir, std::string_view video_id) {
  files::remove_quietly(note_path(data_dir, video_id));
  Worker& w = worker();
  std::unique_lock lock(w.mutex);
  std::erase(w.queue, std::string(video_id));
  stop_locked(w, video_id);
  w.changed.wait(lock, [&] { return w.current != video_id; });
  w.pending.erase(std::string(video_id));
}

RenderHold::RenderHold() {
  Worker& w = worker();
  std::lock_guard lock(w.mutex);
  ++w.render_holds;
  follow_holds_locked(w);
}

RenderHold::~RenderHold() {
  Worker& w = worker();
  {
    std::lock_guard lock(w.mutex);
    --w.render_holds;
    follow_holds_locked(w);
  }
  w.changed.notify_all();
}

bool held_for_render() {
  Worker& w = worker();
  std::lock_guard lock(w.mutex);
  return w.render_holds > 0;
}

bool wait_until_made(std::string_view video_id, const std::function<bool()>& stopped) {
  Worker& w = worker();
  std::unique_lock lock(w.mutex);
  while (w.pending.find(video_id) != w.pending.end()) {
    if (stopped && stopped()) return false;
    w.changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace pipeline::preview
