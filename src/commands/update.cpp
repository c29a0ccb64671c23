/*
 * Asks the update service whether a newer release is on offer, remembers the offer and keeps a
 * small log of what happened. A check gathers the install id, the access token and the service
 * address from the database, then hands them to the platform updater as an endpoint and headers.
 * An offer is stored under the mutex in `app.update`, with the time of the answer, so later
 * scheduled checks can be served without a request. The interface gets the results as JSON and can
 * add its own lines to the log. Tests can swap the service for another.
 */
#include "commands/update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "commands/support/support.hpp"
#include "config/process.hpp"
#include "error/try.hpp"
#include "i18n/i18n.hpp"
#include "json/typescript.hpp"
#include "app/context.hpp"
#include "platform/secret.hpp"
#include "platform/shell/restart.hpp"
#include "store/app_setting.hpp"

namespace commands::update {

namespace fs = std::filesystem;

namespace {

// The size is looked at before a line is added, so the log may pass this by one entry; the next
// entry then removes the whole file and starts afresh.
constexpr std::uintmax_t kLogLimitBytes = 65'536;
constexpr std::size_t kNoteChars = 300;
constexpr std::chrono::seconds kDownloadTimeout{1'800};

// Guards `g_test_service`, which a test may replace while a command reads it.
std::mutex g_service_mutex;
std::optional<Service> g_test_service;

// An address set on the service wins, then the one the support commands use, then the built-in
// default. Only a database error is passed on; any other failure of the support lookup falls
// through to the default.
error::Result<std::string> service_base(db::Db& db, const Service& service) {
  if (!service.base_url.empty()) return service.base_url;
  auto shared = commands::support::support_service(db);
  if (shared) return std::move(shared->base_url);
  if (shared.error().kind == error::ErrorKind::Db) return error::fail(std::move(shared.error()));
  return std::string(kDefaultServiceBase);
}

// The first `n` characters (Unicode scalar values) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // A byte of the form 10xxxxxx continues a character, so only the others are counted and the cut
  // never splits one. For the bytes C3 A9 61 and n = 1, the first byte makes `taken` 1, the second
  // is skipped, and the third finds `taken` equal to n and stops at `end` = 2.
  std::size_t end = 0;
  for (std::size_t taken = 0; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && taken++ == n) break;
  }
  return text.substr(0, end);
}

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}

// The sealed access token; none when absent, empty, in clear or unreadable.
std::optional<std::string> access_token(db::Db& db) {
  auto stored = store::app_setting::get(db, kAccessTokenSetting);
  // A failed read counts as no token too, so the check goes on without an Authorization header.
  if (!stored || !*stored || !platform::secret::is_sealed(**stored)) return std::nullopt;
  auto token = platform::secret::open(store::app_setting::secret_options(db), **stored);
  if (!token || token->empty()) return std::nullopt;
  return token;
}

bool valid_header_value(std::string_view value) {
  // The length is given because the literal holds a NUL, which would otherwise end the set after
  // two characters. A line break inside a value would end the header early and begin another.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Service product_service() {
  Service service;
  service.public_key = app::update_public_key();
  service.executable = platform::shell::executable_path();
  service.restart = platform::shell::restart;
  return service;
}

// Returns a copy, so the caller works on it after the lock is released, whatever a test installs
// meanwhile.
Service current_service() {
  std::lock_guard lock(g_service_mutex);
  return g_test_service ? *g_test_service : product_service();
}

// Passing nullopt brings the product's service back.
void replace_service_for_tests(std::optional<Service> service) {
  std::lock_guard lock(g_service_mutex);
  g_test_service = std::move(service);
}

namespace {

// The comparison is on unsigned char: as signed values, the bytes of non-ASCII UTF-8 text would be
// negative and turn into spaces.
std::string one_line(std::string_view entry) {
  std::string line(entry);
  // A line break or other control character in a note or an error text would
  // start what reads as an entry of its own, with a date the log never wrote.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = ' ';
  return line;
}

}  // namespace

// Best effort: a log that cannot be opened or written is passed over in silence, so logging never
// changes the outcome of a check.
void log_update(app::App& app, std::string_view entry) {
  if (app.data_dir.empty()) return;
  const auto path = app.data_dir / "update.log";
  std::error_code ec;
  // For a missing file `file_size` sets `ec` and returns the largest value, which passes the
  // comparison; `ec` must therefore be tested after it.
  if (fs::file_size(path, ec) > kLogLimitBytes && !ec) fs::remove(path, ec);
  const auto line = fmt::format("[{}] {}\n", local_time_now(), one_line(entry));
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void note_update(app::App& app, std::string_view note) { log_update(app, fmt::format("ui: {}", first_chars(note, kNoteChars))); }

// The optional fields come from the raw answer and are type-checked: a `pub_date` that is not a
// string is left out, and `critical` holds only for a JSON true, not for 1 or "true".
UpdateInfo update_info(const platform::updater::Update& update) {
  UpdateInfo info;
  info.version = update.version;
  info.current_version = update.current_version;
  info.notes = update.notes.value_or("");
  if (update.raw.is_object()) {
    if (const auto it = update.raw.find("pub_date"); it != update.raw.end() && it->is_string()) info.pub_date = it->get<std::string>();
    if (const auto it = update.raw.find("critical"); it != update.raw.end()) info.critical = it->is_boolean() && it->get<bool>();
  }
  return info;
}

error::AppError update_error(const platform::updater::Failure& failure, UpdateStep step) {
  using Kind = platform::updater::Failure::Kind;
  // A signature failure is reported as such whichever step met it; other kinds keep the caller's
  // step.
  return error::update(failure.kind == Kind::Signature ? UpdateStep::Signature : step, failure.text);
}

nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json out;
  out["version"] = info.version;
  out["current_version"] = info.current_version;
  out["notes"] = info.notes;
  out["pub_date"] = info.pub_date ? nlohmann::ordered_json(*info.pub_date) : nullptr;
  out["critical"] = info.critical;
  return out;
}

nlohmann::ordered_json to_json(const UpdateProgress& progress) {
  nlohmann::ordered_json out;
  out["status"] = progress.status;
  out["downloaded_bytes"] = progress.downloaded_bytes;
  out["total_bytes"] = progress.total_bytes ? nlohmann::ordered_json(*progress.total_bytes) : nullptr;
  out["error"] = progress.error ? nlohmann::ordered_json(*progress.error) : nullptr;
  return out;
}

// An offer comes first, then the unreachable service; null means there is nothing to install.
nlohmann::ordered_json to_json(const CheckOutcome& outcome) {
  if (outcome.offer) return to_json(*outcome.offer);
  if (outcome.unreachable) return nlohmann::ordered_json{{"unreachable", true}};
  return nullptr;
}

error::Result<CheckOutcome> check_for_update(app::App& app, bool scheduled) {
  if (!app.db) return error::fail(error::internal("the database is not open"));
  if (scheduled) {
    // Every page that loads schedules a check; the service is asked once per
    // start of the application and then every few hours, not once per page.
    std::lock_guard lock(app.update.mutex);
    // `answered_at` is set only when the service has answered, so after a failed or unreachable
    // check the next scheduled one asks again. The steady clock keeps the interval right when the
    // system time is changed.
    if (app.update.answered_at && std::chrono::steady_clock::now() - *app.update.answered_at < kScheduledCheckEvery) {
      if (!app.update.pending) return CheckOutcome{};
      return CheckOutcome{update_info(*app.update.pending), false};
    }
  }
  BROLVEK_TRY(install_id, store::app_setting::install_id(*app.db));
  const auto token = access_token(*app.db);
  const auto service = current_service();
  BROLVEK_TRY(base, service_base(*app.db, service));
  // Four braces in the format string leave two in the result, so the path keeps the literal
  // placeholders {{target}}, {{arch}} and {{current_version}}; only the base and the language are
  // filled in here.
  const auto endpoint = fmt::format("{}/updates/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}?lang={}", *base,
                                    i18n::code(i18n::current_locale()));
  if (auto parsed = clients::http::url_scheme(endpoint); !parsed) {
    return error::fail(error::update(UpdateStep::Check, parsed.error()));
  }

  platform::updater::Config config;
  config.public_key = service.public_key;
  config.endpoint = endpoint;
  config.headers.emplace_back("X-Brolvek-Install", *install_id);
  if (token) config.headers.emplace_back("Authorization", "Bearer " + *token);
  for (const auto& [name, value] : config.headers) {
    if (!valid_header_value(value)) {
      // The error names the header but not its value, which may be the access token.
      return error::fail(update_error({platform::updater::Failure::Kind::Request, name + " is not a valid header value", false},
                                      UpdateStep::Check));
    }
  }
  config.timeout = service.check_timeout;
  config.before_exit = [] { config::process::kill_children_and_exit([] {}); };
  config.current_version = std::string(app::kVersion);
  config.trusted_ca = service.trusted_ca;

  // The update mutex is not held during the request, so other users of `app.update` do not wait on
  // the network.
  auto checked = platform::updater::check(config);
  // An unreachable service is an outcome, not an error. The pending offer and `answered_at` stay
  // as they were.
  if (!checked && checked.error().unreachable) {
    log_update(app, fmt::format("check: the update service cannot be reached: {}", checked.error().text));
    return CheckOutcome{std::nullopt, true};
  }
  if (!checked) {
    auto e = update_error(checked.error(), UpdateStep::Check);
    log_update(app, fmt::format("check failed: {}", error::display(e)));
    return error::fail(std::move(e));
  }
  if (!*checked) {
    log_update(app, "check: up to date");
    std::lock_guard lock(app.update.mutex);
    // An earlier offer is dropped once the service says there is nothing newer.
    app.update.pending.reset();
    app.update.answered_at = std::chrono::steady_clock::now();
    return CheckOutcome{};
  }
  auto update = std::move(**checked);
  log_update(app, fmt::format("check: {} offered (running {})", update.version, update.current_version));
  // The stored update gets 30 minutes in place of the check's timeout, and loses the access token,
  // which was meant for the check alone.
  update.timeout = kDownloadTimeout;
  update.remove_header("Authorization");
  // Taken before `update` is moved into the shared state below.
  auto info = update_info(update);
  std::lock_guard lock(app.update.mutex);
  app.update.pending = std::move(update);
  app.update.answered_at = std::chrono::steady_clock::now();
  return CheckOutcome{std::move(info), false};
}

// The offer, the unreachable service or null, as to_json writes them.
std::string typescript_type(json::typescript::Emitter& e, const CheckOutcome*) {
  // Must stay in step with `to_json(CheckOutcome)`, which writes these three shapes.
  return json::typescript::type_of<UpdateInfo>(e) + " | { unreachable: true } | null";
}

namespace {

// Whether the page asked for its own periodic check rather than the user.
struct CheckArgs {
  std::optional<bool> scheduled;
};
constexpr auto describe_json(const CheckArgs*) {
  return json::record::record<CheckArgs>("CheckArgs", json::record::field("scheduled", &CheckArgs::scheduled));
}

// A line for the update log, written by the interface.
struct NoteArgs {
  std::string note;
};
constexpr auto describe_json(const NoteArgs*) {
  return json::record::record<NoteArgs>("NoteArgs", json::record::field("note", &NoteArgs::note));
}

}  // namespace

void register_commands(app::Registry& registry) {
  using app::Arm;
  using app::Call;
  app::register_typed<CheckArgs>(registry, "check_for_update", Arm::Async, [](app::App& app, const Call&, const CheckArgs& a) {
    // Without the argument the check counts as the user's own and goes to the service.
    return check_for_update(app, a.scheduled.value_or(false));
  });
  app::register_typed<app::NoArgs>(registry, "install_update", Arm::Sync,
                                   [](app::App& app, const Call&, const app::NoArgs&) { return install_update(app); });
  app::register_typed<NoteArgs>(registry, "note_update", Arm::Sync,
                                [](app::App& app, const Call&, const NoteArgs& a) -> error::Result<void> {
                                  // Succeeds even when the line could not be logged.
                                  note_update(app, a.note);
                                  return {};
                                });
}

}  // namespace commands::update
