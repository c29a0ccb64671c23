/*
 * Shows one GTK window with a WebKit view of the interface and blocks in the GTK main loop until
 * something ends it. The state lives in a single struct on the stack of run(), and GTK and WebKit
 * callbacks reach it through a raw pointer. Dropped files and drag movement become events for the
 * page, while links that leave the page's origin go to a hook. With a snapshot path configured, a
 * chain of callbacks also checks the page: load, script, shrink, snapshot, report, quit. Other
 * threads come in through run_on_ui, present and close, which look the window up under a mutex.
 */
#include "platform/shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace platform::shell::window {

namespace {

struct Window {
  Config config;
  Hooks hooks;
  std::string origin;  // "http://127.0.0.1:PORT"
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Drag state: GTK reports a leave right before a drop, so the leave is
  // sent from an idle callback unless a drop followed.
  bool dragging = false;
  // Set by the drop, before its data is requested, so that on_drag_data can tell the drop's data
  // from the data requested when the drag entered.
  bool dropping = false;
  bool leave_pending = false;
  // Self-check progress.
  bool check_started = false;
  // GLib source id of the overall time limit; 0 means there is none to remove.
  guint check_timer = 0;
  // Each step of the check adds its own key, so a check that fails halfway still reports what it
  // had learned by then.
  nlohmann::json report = nlohmann::json::object();
};

std::mutex g_mutex;
Window* g_window = nullptr;  // guarded by g_mutex for cross-thread lookups
std::atomic<std::thread::id> g_ui_thread{};

nlohmann::json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

nlohmann::json paths_json(const std::vector<std::filesystem::path>& paths) {
  auto out = nlohmann::json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// File names on Linux are plain bytes and need not be UTF-8. The replace handler swaps bad bytes
// for a replacement character, where a strict dump would throw in the middle of a GTK callback. A
// null payload is sent as the text "null".
void send(Window& w, std::string_view event, const nlohmann::json& payload) {
  if (w.hooks.emit) w.hooks.emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The drop target is set up without GTK's default behaviours, so this handler has to request the
// data and answer with a drag status itself. Only the first motion of a drag requests the paths;
// later ones report just the position.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // The pointer is over the view, so a leave still waiting on its timer no longer counts.
  w.leave_pending = false;
  if (!w.dragging) {
    w.dragging = true;
    w.dropping = false;
    // The paths arrive with the data; enter is sent from there.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    send(w, "window://drag-over", {{"position", position_json(x, y)}});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// Runs 50 ms after a leave. If a drop or a new motion came in between, leave_pending is already
// false and nothing is sent; otherwise the drag ends here, and the next motion starts a new one
// with its own enter event.
gboolean emit_leave_if_still_pending(gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (w.leave_pending && !w.dropping) {
    w.leave_pending = false;
    w.dragging = false;
    send(w, "window://drag-leave", nullptr);
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.leave_pending = true;
  g_timeout_add(50, emit_leave_if_still_pending, &w);
}

// Only marks the drop and requests the data; the page hears of it, and the drag is finished, once
// on_drag_data has the paths.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.dropping = true;
  w.leave_pending = false;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

// Serves both requests for data: the one from the first motion becomes drag-enter, the one from
// the drop becomes drag-drop. Only the drop hands paths to the chosen hook and finishes the drag.
void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const guchar* raw = gtk_selection_data_get_data(selection);
  const gint length = gtk_selection_data_get_length(selection);
  // GTK reports a negative length when the data could not be fetched; that is read as an empty
  // list.
  const std::string uris = raw && length > 0 ? std::string(reinterpret_cast<const char*>(raw), length) : "";
  const auto paths = paths_from_uri_list(uris);
  if (!w.dropping) {
    send(w, "window://drag-enter", {{"paths", paths_json(paths)}, {"position", position_json(x, y)}});
    return;
  }
  // The hook gets each path before the page is told, so whatever it records is in place when the
  // page acts on the event.
  for (const auto& p : paths) {
    if (w.hooks.chosen) w.hooks.chosen(p);
  }
  send(w, "window://drag-drop", {{"paths", paths_json(paths)}, {"position", position_json(x, y)}});
  w.dragging = false;
  w.dropping = false;
  // A drop without any local file is reported to its source as failed. The FALSE says that the
  // source must not delete its data, since this is a copy and not a move.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  (void)widget;
}

// Returning FALSE leaves the decision to WebKit, TRUE means it was made here. Only navigation
// within our own origin goes on in this view; a request for a new window is refused even for our
// own pages. Refused addresses go to the open_link hook if external_link accepts them, and are
// dropped otherwise.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  // The slash after the origin matters: without it, an address on port 14200 would pass as one on
  // port 1420.
  const bool own = uri.starts_with(w.origin + "/") || uri == w.origin;
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // our page: let it load
  webkit_policy_decision_ignore(decision);
  if (external_link(uri, w.origin) && w.hooks.open_link) w.hooks.open_link(uri);
  return TRUE;
}

// ---- Self-check ----

// Waits for the interface's heading, notes what an earlier check left in the
// page's storage and leaves a new mark, then calls a command the way the
// interface's bridge does (with the page secret it keeps for its tab) and
// returns what came back.
constexpr const char* kCheckScript = R"js(
const deadline = Date.now() + 20000;
const heading = () => document.querySelector('[data-testid="page-title"]');
while (!heading() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
const stored = localStorage.getItem("brolvek-window-check");
localStorage.setItem("brolvek-window-check", String(Date.now()));
const secret = sessionStorage.getItem("brolvek-session") ?? (/^#session=([0-9a-f]+)$/.exec(location.hash) ?? [])[1] ?? "";
const response = await fetch("/ipc/about_info", {
  method: "POST",
  headers: { "Content-Type": "application/json", "X-Brolvek-Secret": secret },
  body: "{}",
  credentials: "same-origin",
});
return JSON.stringify({
  path: location.pathname,
  heading: heading() ? heading().textContent : null,
  stored,
  status: response.status,
  reply: await response.json(),
});
)js";

// Counts from before the page starts to load. The script alone may wait 20 s for the heading, so
// this has to stay well above that.
constexpr guint kCheckTimeoutMs = 60000;
// A resize is only a request that the window system answers later, so the new size is read after
// this pause.
constexpr guint kShrinkSettleMs = 500;

nlohmann::json size_json(GtkWidget* window) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  return {{"width", width}, {"height", height}};
}

// Reports once and ends the loop; later callbacks of an abandoned check find
// the hook gone and do nothing.
void finish_check(Window& w) {
  // The hook doubles as the "still running" flag: it is cleared after the first report, so a
  // timeout and a late callback cannot both report.
  if (!w.hooks.checked) return;
  w.hooks.checked(w.report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  w.hooks.checked = nullptr;
  gtk_main_quit();
}

void fail_check(Window& w, const std::string& error) {
  w.report["error"] = error;
  finish_check(w);
}

// Fails the check with `what` and the GError's message, and frees the error.
void fail_check(Window& w, const std::string& what, GError* error) {
  fail_check(w, what + ": " + (error ? error->message : "unknown"));
  if (error) g_error_free(error);
}

void on_check_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!w.hooks.checked) return;
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) return fail_check(w, "snapshot failed", error);
  const auto path = w.config.check_snapshot.string();
  const auto written = cairo_surface_write_to_png(surface, path.c_str());
  // Noted before the write status is looked at, so a failed write still reports the path and size,
  // and before the surface is released, since the size is read from it.
  w.report["snapshot"] = {{"path", path},
                          {"width", cairo_image_surface_get_width(surface)},
                          {"height", cairo_image_surface_get_height(surface)}};
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    fail_check(w, std::string("snapshot not written: ") + cairo_status_to_string(written));
    return;
  }
  finish_check(w);
}

// Records the size the window really took after on_check_script asked for half the minimum, then
// requests the picture, so the snapshot shows the page at that reduced size.
gboolean after_shrink(gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!w.hooks.checked) return G_SOURCE_REMOVE;
  w.report["shrunk"] = size_json(w.window);
  webkit_web_view_get_snapshot(w.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_check_snapshot, &w);
  return G_SOURCE_REMOVE;
}

// The script returns its findings as JSON text, which is parsed here into the report. Then the
// window is measured, asked to shrink, and after_shrink takes over.
void on_check_script(GObject* source, GAsyncResult* result, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!w.hooks.checked) return;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) return fail_check(w, "page script failed", error);
  gchar* text = jsc_value_to_string(value);
  // Read as any outside JSON: a value nested past the record limit is dropped.
  nlohmann::json page;
  // read_into gives a true value on failure; the page entry then becomes null and the check goes
  // on.
  if (json::record::read_into(text ? text : "null", page)) page = nullptr;
  w.report["page"] = std::move(page);
  g_free(text);
  g_object_unref(value);
  w.report["window"] = size_json(w.window);
  w.report["title"] = gtk_window_get_title(GTK_WINDOW(w.window));
  // Deliberately below the minimum: with a minimum width of 800 this asks for 400, and the
  // "shrunk" entry then shows whether the minimum held.
  gtk_window_resize(GTK_WINDOW(w.window), w.config.min_width / 2, w.config.min_height / 2);
  g_timeout_add(kShrinkSettleMs, after_shrink, &w);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // A page can finish loading more than once, for instance after a reload; check_started lets the
  // script run only the first time.
  if (event != WEBKIT_LOAD_FINISHED || w.check_started || w.config.check_snapshot.empty()) return;
  const std::string uri = webkit_web_view_get_uri(view);
  if (!uri.starts_with(w.origin + "/")) return;
  w.check_started = true;
  // The -1 says that the script is NUL-terminated. WebKit runs it as the body of an async
  // function, which is why it may use await and return at the top level.
  webkit_web_view_call_async_javascript_function(view, kCheckScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_check_script, &w);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!w.config.check_snapshot.empty() && !w.check_started) {
    // WebKit also signals a finished load after a failed one; setting the flag keeps
    // on_load_changed from starting the script then.
    w.check_started = true;
    fail_check(w, std::string("page did not load: ") + (uri ? uri : "") + ": " + (error ? error->message : ""));
  }
  return FALSE;
}

gboolean on_check_timeout(gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // Returning G_SOURCE_REMOVE drops this source, so the id is cleared to keep run() from removing
  // it a second time.
  w.check_timer = 0;
  fail_check(w, "the check did not finish in time");
  return G_SOURCE_REMOVE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  gtk_main_quit();
  return FALSE;
}

// Lives on the stack of the thread waiting in run_on_ui, so it is valid only until done is
// fulfilled.
struct UiJob {
  const std::function<void()>* job;
  std::promise<void> done;
};

gboolean run_ui_job(gpointer data) {
  auto* item = static_cast<UiJob*>(data);
  (*item->job)();
  // Has to be the last use of item: the waiting thread may now return and take the item with it.
  item->done.set_value();
  return G_SOURCE_REMOVE;
}

gboolean quit_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto path = url.find('/', scheme_end + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

}  // namespace

// A variable that is set but empty counts as unset. This looks only at the environment, so run()
// can still fail to open the display.
bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

error::Result<void> run(const Config& config, const std::string& url, Hooks hooks, const std::function<void()>& ready) {
  if (!gtk_init_check(nullptr, nullptr)) return error::fail(error::internal("cannot open the display"));
  // Signal handlers and timers get a raw pointer to this local, which is good only until run()
  // returns.
  Window w;
  w.config = config;
  w.hooks = std::move(hooks);
  w.origin = origin_of(url);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(w.window, config.label.c_str());

  // Without a directory the view uses WebKit's default context. With one, the page's web storage
  // is kept there, which is also where the self-check finds the mark of an earlier run.
  if (config.web_data_dir.empty()) {
    w.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  } else {
    const auto data = (config.web_data_dir / "data").string();
    const auto cache = (config.web_data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    // The view keeps its context and the context its data manager, so our own references can be
    // dropped here.
    g_object_unref(context);
    g_object_unref(manager);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, config.developer_tools);
  // Scripts may open windows only in answer to a user's action; such requests still pass through
  // on_decide_policy.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));

  // Drops are ours: the web view would otherwise navigate to a dropped file.
  GtkWidget* view_widget = GTK_WIDGET(w.view);
  // No default behaviours and no targets yet; the next call adds the URI list as the only accepted
  // type.
  gtk_drag_dest_set(view_widget, static_cast<GtkDestDefaults>(0), nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(view_widget);
  g_signal_connect(view_widget, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(view_widget, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(view_widget, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(view_widget, "drag-data-received", G_CALLBACK(on_drag_data), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), nullptr);
  if (!config.check_snapshot.empty()) {
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
    g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
    w.check_timer = g_timeout_add(kCheckTimeoutMs, on_check_timeout, &w);
  }

  // Comes after the handlers are connected, so the first navigation already passes through
  // on_decide_policy and the check misses no load signal.
  webkit_web_view_load_uri(w.view, url.c_str());
  gtk_widget_show_all(w.window);
  {
    std::lock_guard lock(g_mutex);
    g_window = &w;
  }
  g_ui_thread = std::this_thread::get_id();
  // The window is registered and the UI thread known by now, so ready may use run_on_ui, present
  // or close. A quit queued by close() takes effect once the loop below starts.
  if (ready) ready();
  gtk_main();
  // Still set when the loop ended before the time limit; it must not fire while the remaining
  // events are handled below.
  if (w.check_timer != 0) g_source_remove(w.check_timer);
  {
    // From here on run_on_ui returns false to new callers and close() does nothing.
    std::lock_guard lock(g_mutex);
    g_window = nullptr;
  }
  g_ui_thread = std::thread::id{};
  gtk_widget_destroy(w.window);
  while (gtk_events_pending()) gtk_main_iteration();
  return {};
}

// Returns false without running the job when no window is up. Otherwise it returns true after the
// job has finished: at once on the UI thread, or after waiting for the main loop from another
// thread. A caller must not hold a lock that the job needs.
bool run_on_ui(const std::function<void()>& job) {
  {
    // Held only for the lookup. The mutex is not recursive, so a job that calls close() or
    // run_on_ui would deadlock if the lock were still held.
    std::lock_guard lock(g_mutex);
    if (!g_window) return false;
  }
  if (g_ui_thread.load() == std::this_thread::get_id()) {
    job();
    return true;
  }
  UiJob item{&job, {}};
  auto done = item.done.get_future();
  g_main_context_invoke(nullptr, run_ui_job, &item);
  done.wait();
  return true;
}

// Only queues the quit and returns, so the window may still be up for a moment afterwards. Going
// through an idle callback keeps gtk_main_quit on the loop's own thread.
void close() {
  std::lock_guard lock(g_mutex);
  if (g_window) g_idle_add(quit_loop, nullptr);
}

void present() {
  run_on_ui([] {
    if (g_window && g_window->window) gtk_window_present(GTK_WINDOW(g_window->window));
  });
}

std::vector<std::filesystem::path> paths_from_uri_list(std::string_view list) {
  std::vector<std::filesystem::path> out;
  std::size_t pos = 0;
  while (pos < list.size()) {
    auto end = list.find('\n', pos);
    // The last line may lack its line break; pos then moves past the end and the loop stops.
    if (end == std::string_view::npos) end = list.size();
    auto line = list.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::string uri(line);
    gchar* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!file) continue;  // not a local file
    out.emplace_back(file);
    g_free(file);
  }
  return out;
}

// True only for web, mail and telephone addresses outside our own origin. Other schemes, such as
// file:, give false, so on_decide_policy neither loads them nor passes them on. The comparison is
// case-sensitive and expects lower-case schemes.
bool external_link(std::string_view url, std::string_view own_origin) {
  if (!own_origin.empty() && (url == own_origin || url.starts_with(std::string(own_origin) + "/"))) return false;
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:") ||
         url.starts_with("tel:");
}

}  // namespace platform::shell::window
