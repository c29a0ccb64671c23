#include "main/builder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <chrono>
#include <string_view>
#include <thread>

#include "main/bridge.hpp"
#include "app/capabilities.hpp"
#include "main/commands.hpp"
#include "app/context.hpp"
#include "app/instance.hpp"
#include "main/setup.hpp"
#include "app/shutdown.hpp"
#include "platform/opener/opener.hpp"
#include "platform/process_group.hpp"
#include "platform/updater/package.hpp"
#include "platform/shell/restart.hpp"
#include "platform/shell/server.hpp"
#include "platform/shell/window.hpp"
#include "error/recent.hpp"
#include "platform/updater/package.hpp"

namespace start {

namespace {

constexpr std::size_t kContextStack = 8u * 1024 * 1024;

struct ContextJob {
  error::Result<app::Context> result = error::fail(error::internal("not built"));
};

void* context_thread(void* data) {
  static_cast<ContextJob*>(data)->result = app::generate_context();
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
app::Context build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 job.result.error().text.c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

// SIGINT and SIGTERM end the application through its shutdown. Libraries
// start threads of their own before main (the script engine does), so
// blocking the signals cannot cover every thread: a handler on whichever
// thread receives one writes the signal to a pipe that one place reads.
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const auto written = ::write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

void catch_stop_signals() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "startup: no pipe for stop signals: %s\n", std::strerror(errno));
    std::exit(1);
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Blocks until a stop signal arrives and returns its number.
int wait_for_stop_signal() {
  unsigned char byte = 0;
  while (::read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return byte;
}

void print_address(const platform::shell::Server& server) {
  std::printf("%s %s is serving at %s\n", std::string(app::kProductName).c_str(), std::string(app::kVersion).c_str(),
              platform::shell::launch_url(server).c_str());
  std::fflush(stdout);
}

void stop_on_failure(const char* what, const error::AppError& e) {
  error::recent::log(std::string(what) + ": " + error::display(e));
  std::fflush(stderr);
  std::_Exit(1);
}

platform::shell::window::Hooks window_hooks(app::App& app) {
  platform::shell::window::Hooks hooks;
  hooks.emit = [&app](std::string_view event, std::string payload) {
    platform::shell::events::emit(app.events, event, payload);
  };
  hooks.chosen = [&app](const std::filesystem::path& path) { app::allow_chosen(app, path); };
  hooks.open_link = [](const std::string& url) {
    if (app::capabilities::url_allowed(url, std::nullopt)) (void)platform::opener::open_url(url);
  };
  return hooks;
}

constexpr std::string_view kCheckWindowOption = "--check-window=";

// "--check-window=<png>": open the window, check it and exit (see window::Config).
std::filesystem::path window_check_path(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with(kCheckWindowOption)) return std::filesystem::path(arg.substr(kCheckWindowOption.size()));
  }
  return {};
}

// An update killed between its renames is finished before anything reads the
// installed files; when that put a new executable in place, it starts instead.
void recover_interrupted_update() {
  const auto& executable = platform::shell::executable_path();
  if (executable.empty()) return;
  auto recovered = platform::updater::recover(executable.parent_path());
  if (!recovered) {
    std::fprintf(stderr, "startup: an interrupted update could not be finished: %s\n", recovered.error().text.c_str());
    return;
  }
  if (*recovered != platform::updater::Recovery::Finished) return;
  std::fprintf(stderr, "startup: finished an interrupted update; restarting\n");
  std::fflush(stderr);
  if (auto restarted = platform::shell::restart(); !restarted)
    std::fprintf(stderr, "startup: %s\n", restarted.error().text.c_str());
}

// How long a second start waits for the running instance to answer: one
// that has only just taken the lock serves its hand-over within moments.
constexpr auto kHandoverWait = std::chrono::seconds(20);
constexpr auto kHandoverAsk = std::chrono::seconds(2);

// A second start on a data folder in use changes nothing there: it prints a
// fresh launch address of the running instance and ends. Should that one end
// meanwhile, this start takes the folder over.
app::instance::Lock hold_data_dir(const std::filesystem::path& data_dir) {
  const auto deadline = std::chrono::steady_clock::now() + kHandoverWait;
  for (;;) {
    auto lock = app::instance::take(data_dir);
    if (lock) return *lock;
    if (!lock.error().running) {
      // A data folder that cannot be made or locked is unusable: said as the
      // set-up says it of a folder it cannot use.
      std::fprintf(stderr, "failed to setup app: IO error: %s\n", lock.error().detail.c_str());
      std::_Exit(1);
    }
    if (auto address = app::instance::ask_running(data_dir, kHandoverAsk)) {
      std::printf("%s is already running at %s\n", std::string(app::kProductName).c_str(), address->c_str());
      std::fflush(stdout);
      std::_Exit(0);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "%s is already running on %s but does not answer; end it and start again\n",
                   std::string(app::kProductName).c_str(), data_dir.c_str());
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int run(int argc, char** argv) {
  platform::shell::remember_arguments(argc, argv);
  // Neither the data folder nor the installed files are touched before the
  // folder's lock is held: a second start hands over to the first and ends.
  const auto data_dir = app_data_dir();
  const auto lock = hold_data_dir(data_dir);
  recover_interrupted_update();
  // Orphans of the tools it runs come back to the application, so a cancel
  // can still kill them and their exit is collected.
  if (!platform::process_group::become_subreaper()) {
    std::fprintf(stderr, "startup: cannot adopt orphaned tool processes: %s\n", std::strerror(errno));
  }
  platform::process_group::start_forking_thread();
  catch_stop_signals();

  const auto context = build_context();

  // The application lives until the process ends; its threads are never joined.
  auto* app = new app::App;
  app->data_dir = data_dir;
  app::runtime::start(app->runtime);
  auto* registry = new app::Registry;
  commands::register_all(*registry);

  auto server = platform::shell::start(bridge::routes(*app, *registry));
  if (!server) {
    std::fprintf(stderr, "startup: no free loopback port from %u\n", platform::shell::kDefaultPort);
    return 1;
  }

  auto* served = server.get();
  auto handed = app::instance::serve_handover(lock, app->data_dir, [served] {
    platform::shell::window::present();
    return platform::shell::new_launch_url(*served);
  });
  if (!handed) std::fprintf(stderr, "startup: a second start cannot be handed over: %s\n", handed.error().c_str());

  const auto run_setup = [app] {
    if (auto done = setup(*app); !done) stop_on_failure("failed to setup app", done.error());
    app::open_gate(*app);
  };

  const auto check_path = window_check_path(argc, argv);
  auto window_config = context.windows.front();
  window_config.check_snapshot = check_path;
  // Everything the application keeps lies below its data directory.
  window_config.web_data_dir = app->data_dir / "webview";
  auto hooks = window_hooks(*app);
  bool check_passed = false;
  if (!check_path.empty()) {
    if (!platform::shell::window::display_available()) {
      std::fprintf(stderr, "window check: no display\n");
      std::_Exit(2);
    }
    hooks.checked = [&check_passed](const std::string& report) {
      check_passed = report.find("\"error\"") == std::string::npos;
      std::printf("window check: %s\n", report.c_str());
    };
  }

  bool windowed = false;
  if (platform::shell::window::display_available()) {
    const auto ready = [&] {
      // Once the window exists, a watcher turns SIGINT/SIGTERM into a close.
      std::thread([] {
        const int received = wait_for_stop_signal();
        std::fprintf(stderr, "shutdown: signal %d\n", received);
        platform::shell::window::close();
      }).detach();
      print_address(*server);
      run_setup();
    };
    auto shown = platform::shell::window::run(window_config, platform::shell::launch_url(*server), hooks, ready);
    if (shown) {
      windowed = true;
    } else if (!check_path.empty()) {
      std::fprintf(stderr, "window check: %s\n", shown.error().text.c_str());
      std::_Exit(2);
    } else {
      std::fprintf(stderr, "window: %s; serving without a window\n", shown.error().text.c_str());
    }
  }
  if (!windowed) {
    run_setup();
    print_address(*server);
    const int received = wait_for_stop_signal();
    std::fprintf(stderr, "shutdown: signal %d\n", received);
  }
  // Exit requested, then exit: both stop the child processes.
  app::shutdown_children();
  app::shutdown_children();
  app::stop_serving(*app, *server);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(check_path.empty() || check_passed ? 0 : 1);
}

}  // namespace start
