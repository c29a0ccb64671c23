#include "config/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "config/cancel.hpp"
#include "platform/thread_priority.hpp"

namespace {

using namespace std::chrono_literals;
using config::process::Stdio;

config::process::Command shell(const std::string& script) {
  return config::process::command("/bin/sh", {"-c", script});
}

// True once the process is gone or only a zombie waiting for its new parent.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return process_ended(pid);
}

std::string first_line(config::process::Pipe& pipe) {
  std::string line;
  char c;
  while (true) {
    auto n = pipe.read_some({&c, 1});
    if (!n || *n == 0 || c == '\n') return line;
    line += c;
  }
}

TEST(GuardedChild, KillReachesTheWholeGroupIncludingGrandchildren) {
  auto cmd = shell("sleep 60 & echo $!; exec sleep 60");
  cmd.stdout_mode = Stdio::Pipe;
  auto child = config::process::spawn_guarded(std::move(cmd));
  ASSERT_TRUE(child.has_value()) << child.error().io.message;
  auto out = child->take_stdout();
  ASSERT_TRUE(out.has_value());
  pid_t grandchild = std::stoi(first_line(*out));

  child->kill();
  child->kill();  // a second kill before the reap is harmless
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(ends_within(grandchild, 2s));
  child->kill();  // after the reap: nothing to do
}

// A file size limit holds what the child and the programs it starts write,
// however fast they write; without one the same writes go through whole.
TEST(GuardedChild, AFileSizeLimitHoldsTheWritesOfTheChildAndItsDescendants) {
  const auto dir = std::filesystem::temp_directory_path() / ("brolvek-fsize-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const struct {
    std::optional<std::uint64_t> limit;
    std::uintmax_t expected;
  } cases[] = {{100'000, 100'000}, {std::nullopt, 300'000}};
  for (const auto& c : cases) {
    auto cmd = shell("head -c 300000 /dev/zero > own; sh -c 'head -c 300000 /dev/zero > descendant'; exit 0");
    cmd.cwd = dir;
    cmd.max_file_bytes = c.limit;
    auto child = config::process::spawn_guarded(std::move(cmd));
    ASSERT_TRUE(child.has_value()) << child.error().io.message;
    ASSERT_TRUE(child->wait().has_value());
    for (const char* name : {"own", "descendant"})
      EXPECT_EQ(std::filesystem::file_size(dir / name), c.expected) << name << " with limit " << c.limit.value_or(0);
  }
  std::filesystem::remove_all(dir);
}

TEST(GuardedChild, WaitEndsWithTheMainProcessWhileADescendantRuns) {
  auto cmd = shell("sleep 60 & echo $!; exit 0");
  cmd.stdout_mode = Stdio::Pipe;
  auto child = config::process::spawn_guarded(std::move(cmd));
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  ASSERT_TRUE(out.has_value());
  pid_t descendant = std::stoi(first_line(*out));
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  // Reaping the main process does not touch the rest of its group.
  EXPECT_FALSE(process_ended(descendant));
  ::kill(descendant, SIGKILL);
  EXPECT_TRUE(ends_within(descendant, 2s));
}

TEST(GuardedChild, WaitAndTryWaitKeepTheRealExitStatus) {
  auto child = config::process::spawn_guarded(shell("exit 3"));
  ASSERT_TRUE(child.has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->success());

  auto again = child->wait();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, error::ErrorKind::Io);
  EXPECT_EQ(again.error().io.message, "guarded child already reaped");

  // A reaped failure never turns into success.
  auto polled = child->try_wait();
  ASSERT_TRUE(polled.has_value());
  ASSERT_TRUE(polled->has_value());
  EXPECT_EQ((*polled)->code, 3);
  EXPECT_FALSE(child->take_stdout().has_value());
}

TEST(GuardedChild, TryWaitReportsNothingWhileRunningThenReaps) {
  auto child = config::process::spawn_guarded(shell("sleep 0.2"));
  ASSERT_TRUE(child.has_value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  std::optional<config::process::ExitStatus> seen;
  for (int i = 0; i < 200 && !seen; ++i) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.has_value());
    seen = *polled;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->success());
  EXPECT_EQ(child->pid(), -1);
  EXPECT_FALSE(child->wait().has_value());
}

TEST(GuardedChild, PipesEnvironmentDirectoryAndStdin) {
  auto cmd = shell("echo \"$BROLVEK_PROCESS_TEST\"; pwd; cat; echo oops >&2; [ -z \"$HOME_GONE\" ]");
  cmd.stdout_mode = Stdio::Pipe;
  cmd.stderr_mode = Stdio::Pipe;
  cmd.env["BROLVEK_PROCESS_TEST"] = "value with spaces";
  cmd.env["HOME_GONE"] = std::nullopt;
  cmd.cwd = "/";
  auto child = config::process::spawn_guarded(std::move(cmd));
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  ASSERT_TRUE(out && err);
  EXPECT_FALSE(child->take_stdout().has_value());  // only once
  std::string err_text;
  std::thread reader([&] { err_text = err->read_to_end().value_or("read failed"); });
  auto out_text = out->read_to_end();
  reader.join();
  ASSERT_TRUE(out_text.has_value());
  // `cat` reads /dev/null and ends at once.
  EXPECT_EQ(*out_text, "value with spaces\n/\n");
  EXPECT_EQ(err_text, "oops\n");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(GuardedChild, MissingProgramIsAnIoErrorAndRegistersNothing) {
  std::size_t before = config::process::registered_count();
  auto child = config::process::spawn_guarded(config::process::command("/nonexistent/brolvek-tool"));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, error::ErrorKind::Io);
  EXPECT_NE(child.error().io.os_code, 0);
  EXPECT_EQ(config::process::registered_count(), before);

  auto cmd = shell("true");
  cmd.cwd = "/nonexistent/brolvek-dir";
  auto in_missing_dir = config::process::spawn_guarded(std::move(cmd));
  ASSERT_FALSE(in_missing_dir.has_value());
  EXPECT_EQ(in_missing_dir.error().kind, error::ErrorKind::Io);
  EXPECT_EQ(config::process::registered_count(), before);
}

TEST(GuardedChild, DroppingAnUnreapedChildKillsAndReapsIt) {
  pid_t pid;
  std::size_t before = config::process::registered_count();
  {
    auto child = config::process::spawn_guarded(shell("exec sleep 60"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_EQ(config::process::registered_count(), before + 1);
  }
  EXPECT_EQ(config::process::registered_count(), before);
  // Reaped too, not left as a zombie: the pid no longer exists.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(GuardedChild, IdsGrowAndUnregisterTakesTheChildOutOfKillAll) {
  auto first = config::process::spawn_guarded(shell("exec sleep 60"));
  auto second = config::process::spawn_guarded(shell("exec sleep 0.3"));
  ASSERT_TRUE(first && second);
  EXPECT_GT(second->id(), first->id());
  config::process::unregister(second->id());
  config::process::unregister(second->id());  // unknown id: nothing happens
  config::process::kill_all();
  auto killed = first->wait();
  auto untouched = second->wait();
  ASSERT_TRUE(killed && untouched);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_TRUE(untouched->success());
  config::process::kill_all();  // empty registry: nothing to do
}

TEST(GuardedChild, CancelDuringWaitIsSeenPromptly) {
  const std::string key = "process-test-cancel";
  ASSERT_TRUE(config::cancel::begin(key));
  auto child = config::process::spawn_guarded(shell("sleep 60 & exec sleep 60"));
  ASSERT_TRUE(child.has_value());
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(config::cancel::cancel(key));
  });
  auto status = child->wait();
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(config::cancel::is_cancelled());
  // One 50 ms poll plus scheduling slack.
  EXPECT_LT(returned_at - cancelled_at, 3s);
  config::cancel::clear_if_current(key);
  EXPECT_FALSE(config::cancel::is_cancelled());
}

// The cancel's kill pass may run while a tool is still starting: a child that
// registers once the flag is up is killed at once, whatever the timing was.
TEST(GuardedChild, ChildStartedAfterACancelIsKilledAtOnce) {
  const std::string key = "process-test-late-start";
  ASSERT_TRUE(config::cancel::begin(key));
  ASSERT_TRUE(config::cancel::cancel(key));
  auto child = config::process::spawn_guarded(shell("exec sleep 60"));
  ASSERT_TRUE(child.has_value());
  auto status = child->wait();
  config::cancel::clear_if_current(key);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);

  // Once the cancelled operation has ended, tools run normally again.
  auto after = config::process::spawn_guarded(shell("exit 3"));
  ASSERT_TRUE(after.has_value());
  auto later = after->wait();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->code, 3);
}

// True once the process is gone, not even a zombie left.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A guarded shell running `script` with its output piped, and the pid it printed first.
struct PrintingChild {
  config::process::GuardedChild child;
  pid_t printed;
};

std::optional<PrintingChild> start_printing_pid(const std::string& script) {
  auto cmd = shell(script);
  cmd.stdout_mode = Stdio::Pipe;
  auto child = config::process::spawn_guarded(std::move(cmd));
  if (!child) return std::nullopt;
  auto out = child->take_stdout();
  if (!out) return std::nullopt;
  const pid_t printed = std::stoi(first_line(*out));
  return PrintingChild{std::move(*child), printed};
}

TEST(GuardedChild, CancelReachesADescendantInASessionOfItsOwnAndReapsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As the application does at start-up; in a process of its own, so the
  // other tests' orphans keep their usual parent.
  EXPECT_EXIT(
      {
        if (!platform::process_group::become_subreaper()) std::exit(10);
        const std::string key = "process-test-escape";
        if (!config::cancel::begin(key)) std::exit(11);
        auto started = start_printing_pid("setsid sh -c 'echo $$; exec sleep 60' & exec sleep 60");
        if (!started) std::exit(12);
        auto& child = started->child;
        const pid_t escaped = started->printed;
        config::cancel::cancel(key);
        auto status = child.wait();
        if (!status || status->signal != SIGKILL) std::exit(13);
        // Killed, and its exit collected here rather than left a zombie.
        if (!gone_within(escaped, 2s)) std::exit(14);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(GuardedChild, KillReapsADescendantThatDiedBeforeItsParent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The grandchild ends first and its parent (sleep, after the exec) never
  // collects it: a zombie, not ours until the kill takes its parent too.
  EXPECT_EXIT(
      {
        if (!platform::process_group::become_subreaper()) std::exit(10);
        auto started = start_printing_pid("sh -c 'echo $$; exec sleep 0.2' & exec sleep 60");
        if (!started) std::exit(12);
        auto& child = started->child;
        const pid_t grandchild = started->printed;
        if (!ends_within(grandchild, 2s)) std::exit(13);
        child.kill();
        auto status = child.wait();
        if (!status || status->signal != SIGKILL) std::exit(14);
        // Left a zombie, its time and its process slot would never be given back.
        if (!gone_within(grandchild, 2s)) std::exit(15);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(GuardedChild, ChildOutlivesTheThreadThatStartedIt) {
  // A pipeline stage starts a server on its own thread for the next stage.
  std::optional<platform::process_group::ProcessGroup> group;
  std::thread([&group] {
    auto spawned = platform::process_group::spawn(shell("exec sleep 60"));
    if (spawned) group = std::move(*spawned);
  }).join();
  ASSERT_TRUE(group);
  const pid_t pid = group->pid;
  const bool ended = ends_within(pid, 500ms);
  ::kill(pid, SIGKILL);
  (void)platform::process_group::reap(pid);
  EXPECT_FALSE(ended);
}

TEST(GuardedChild, ChildDiesWithTheApplicationKilledOutright) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker cannot start threads in a process forked from a threaded one";
#endif
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  const pid_t application = ::fork();
  ASSERT_GE(application, 0);
  if (application == 0) {
    auto group = platform::process_group::spawn(shell("exec sleep 60"));
    const pid_t child = group ? group->pid : -1;
    [[maybe_unused]] auto written = ::write(pid_pipe[1], &child, sizeof child);
    for (;;) ::pause();
  }
  ::close(pid_pipe[1]);
  pid_t child = -1;
  const auto got = ::read(pid_pipe[0], &child, sizeof child);
  ::close(pid_pipe[0]);
  ::kill(application, SIGKILL);
  ::waitpid(application, nullptr, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0);
  const bool ended = ends_within(child, 2s);
  if (!ended) ::kill(child, SIGKILL);
  (void)::waitpid(child, nullptr, WNOHANG);  // ours only when this process adopts orphans
  EXPECT_TRUE(ended);
}

TEST(ProcessRegistry, ShutdownKillsEveryRegisteredChildAndStaysSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The shutting-down flag is never cleared, so this runs in a process of its own.
  EXPECT_EXIT(
      {
        auto a = config::process::spawn_guarded(shell("exec sleep 60"));
        auto b = config::process::spawn_guarded(shell("sleep 60 & exec sleep 60"));
        if (!a || !b) std::exit(10);
        config::process::shutdown();
        config::process::shutdown();  // a second call finds the registry empty
        auto sa = a->wait();
        auto sb = b->wait();
        if (!sa || !sb || sa->signal != SIGKILL || sb->signal != SIGKILL) std::exit(11);
        if (config::process::registered_count() != 0) std::exit(12);
        if (!config::cancel::is_shutting_down() || !config::cancel::is_cancelled()) std::exit(13);
        // A fresh claim does not lift it.
        if (!config::cancel::begin("after-shutdown") || !config::cancel::is_cancelled()) std::exit(14);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ProcessRegistry, KillChildrenAndExitShutsDownBeforeCleaningUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto child = config::process::spawn_guarded(shell("exec sleep 60"));
        if (!child) std::exit(10);
        bool children_gone_first = false;
        config::process::kill_children_and_exit([&] {
          children_gone_first = config::process::is_shutting_down() && config::process::registered_count() == 0;
        });
        auto status = child->wait();
        if (!children_gone_first || !status || status->signal != SIGKILL) std::exit(11);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace

// A background tool runs only on cores nothing else wants, and so does
// whatever it starts in turn (ffmpeg behind a wrapper); others run as usual.
// Where sessions are scheduled as groups, its session's group steps back too.
TEST(GuardedChild, IdlePriorityReachesTheChildAndItsDescendants) {
  std::ifstream autogroups("/proc/sys/kernel/sched_autogroup_enabled");
  int grouped = 0;
  autogroups >> grouped;
  // What a shell line prints when started with or without idle priority.
  const auto output_of = [](const char* line, bool idle) -> std::string {
    auto cmd = shell(line);
    cmd.stdout_mode = Stdio::Pipe;
    cmd.idle_priority = idle;
    auto child = config::process::spawn_guarded(std::move(cmd));
    if (!child) return "spawn failed";
    auto out = child->take_stdout()->read_to_end();
    if (!child->wait() || !out) return "no output";
    return *out;
  };
  for (const bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "idle" : "normal");
    if (grouped) {
      const auto out = output_of("cat /proc/self/autogroup", idle);
      EXPECT_TRUE(out.ends_with(idle ? " nice 19\n" : " nice 0\n")) << out;
    }
    // Field 41 of /proc/PID/stat is the scheduling policy: 5 is SCHED_IDLE.
    EXPECT_EQ(output_of("awk '{print $41}' /proc/self/stat; sh -c \"awk '{print \\$41}' /proc/self/stat\"", idle), idle ? "5\n5\n" : "0\n0\n");
  }
}

namespace priority {

// What one child tells of itself: its nice level, then its session's
// scheduling group where sessions are grouped.
constexpr const char* kReportLevels = "awk '{print $19}' /proc/self/stat; cat /proc/self/autogroup 2>/dev/null";

std::string report_of_a_child() {
  auto cmd = shell(kReportLevels);
  cmd.stdout_mode = Stdio::Pipe;
  auto group = platform::process_group::spawn(cmd);
  if (!group) return "spawn failed";
  auto out = group->stdout_pipe->read_to_end();
  (void)platform::process_group::reap(group->pid);
  return out ? *out : "no output";
}

struct Reports {
  std::string lowered, plain;  // of a lowered thread's child, of the main thread's
};

// In a process of its own, forked without exec, so that it has no forking
// thread yet: the first spawn makes it, from the lowered thread or from the
// main one.
Reports reports_in_a_fresh_process(int steps, bool lowered_first) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t process = ::fork();
  if (process == 0) {
    ::close(out[0]);
    Reports reports;
    const auto lowered = [&] {
      std::thread([&] {
        platform::thread_priority::lower_current_thread(steps);
        reports.lowered = report_of_a_child();
      }).join();
    };
    if (lowered_first) lowered();
    reports.plain = report_of_a_child();
    if (!lowered_first) lowered();
    const std::string text = reports.lowered + '\0' + reports.plain;
    [[maybe_unused]] auto written = ::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(process, nullptr, 0);
  const auto zero = text.find('\0');
  if (zero == std::string::npos) return {};
  return {text.substr(0, zero), text.substr(zero + 1)};
}

// Whether this process may put a thread back below its raised level.
bool may_lower_again(int level) {
  struct rlimit limit {};
  return ::geteuid() == 0 || (::getrlimit(RLIMIT_NICE, &limit) == 0 && 20 - static_cast<int>(limit.rlim_cur) <= level);
}

}  // namespace priority

// A job's lowered thread runs its tools at its own level and the interface's
// commands run theirs at the application's, whichever of them made the one
// thread that forks every child, and whatever level the tests run at. The
// children's session groups are left at the default: only the background
// preview's group steps back.
TEST(GuardedChild, ALoweredThreadsPriorityReachesItsChildrenButNotTheirGroup) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker cannot start threads in a process forked from a threaded one";
#endif
  const int base = platform::thread_priority::current_nice();
  const int steps = std::min(5, 19 - base);
  if (steps <= 0) GTEST_SKIP() << "the tests run at nice 19: no thread can go lower";
  std::ifstream autogroups("/proc/sys/kernel/sched_autogroup_enabled");
  int grouped = 0;
  autogroups >> grouped;
  const auto level_of = [](const std::string& report) { return report.substr(0, report.find('\n')); };
  const auto group_of = [](const std::string& report) { return report.substr(report.find('\n') + 1); };
  for (const bool lowered_first : {true, false}) {
    SCOPED_TRACE(lowered_first ? "the lowered thread spawns first" : "the main thread spawns first");
    const auto reports = priority::reports_in_a_fresh_process(steps, lowered_first);
    EXPECT_EQ(level_of(reports.lowered), std::to_string(base + steps)) << reports.lowered;
    if (!lowered_first || priority::may_lower_again(base))
      EXPECT_EQ(level_of(reports.plain), std::to_string(base)) << reports.plain;
    if (grouped) {
      EXPECT_TRUE(group_of(reports.lowered).ends_with(" nice 0\n")) << reports.lowered;
      EXPECT_TRUE(group_of(reports.plain).ends_with(" nice 0\n")) << reports.plain;
    }
  }
  // And in this process, whose forking thread exists by now.
  EXPECT_EQ(level_of(priority::report_of_a_child()), std::to_string(base));
  EXPECT_EQ(platform::thread_priority::current_nice(), base);
}
