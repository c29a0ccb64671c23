/*
 * Shows GTK choosers and message boxes from inside lambdas handed to shell::window::run_on_ui and
 * passes the answer back to the caller. The lambdas capture locals by reference and the result is
 * read right after the call, so run_on_ui has to finish the lambda before it returns. A false
 * return from it becomes the kNoWindow error in open and save, while an empty optional stands for
 * a cancelled dialog.
 */
#include "platform/dialog/dialog.hpp"

#include <gtk/gtk.h>

#include <cctype>

#include "platform/shell/window.hpp"

namespace platform::dialog {

namespace {

// The chooser takes over the floating reference of each new filter, so nothing is released here.
void add_filters(GtkFileChooser* chooser, const std::vector<Filter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& pattern : patterns(filter)) gtk_file_filter_add_pattern(f, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, f);
  }
}

// The caller must destroy the dialog. Both accept labels answer with GTK_RESPONSE_ACCEPT, which is
// the response open and save test for, and the button list has to end in a null pointer.
GtkWidget* make_chooser(GtkFileChooserAction action, const std::optional<std::string>& title) {
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  return gtk_file_chooser_dialog_new(title ? title->c_str() : nullptr, nullptr, action, "_Cancel",
                                     GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
}

// GTK hands over both the list and its strings: each path is copied before its string is freed,
// and the list nodes go last.
std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> out;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = files; it; it = it->next) {
    out.emplace_back(static_cast<char*>(it->data));
    g_free(it->data);
  }
  g_slist_free(files);
  return out;
}

}  // namespace

std::vector<std::string> patterns(const Filter& filter) {
  std::vector<std::string> out;
  for (const auto& ext : filter.extensions) {
    // The wildcard stays a bare "*", which also matches names without a dot.
    if (ext == "*") {
      out.emplace_back("*");
      continue;
    }
    std::string lower = ext, upper = ext;
    // The cast to unsigned char is needed because tolower and toupper are undefined for negative
    // values, which a plain char can hold in non-ASCII text.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back("*." + lower);
    // "Mp4" gives "*.mp4" and "*.MP4", but "123" has no case and gives one pattern.
    if (upper != lower) out.push_back("*." + upper);
  }
  return out;
}

error::Result<std::optional<std::vector<std::filesystem::path>>> open(const OpenOptions& options) {
  std::optional<std::vector<std::filesystem::path>> result;
  const bool shown = shell::window::run_on_ui([&] {
    const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = make_chooser(action, options.title);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    if (options.default_path) gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
    add_filters(chooser, options.filters);
    // Closing the dialog gives another response than ACCEPT, so it leaves result empty just as
    // Cancel does.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) result = chosen_paths(chooser);
    gtk_widget_destroy(dialog);
  });
  if (!shown) return error::fail(error::internal(kNoWindow));
  // GTK lists only files with a local path, so an accepted dialog can still give an empty list; it
  // is reported as a cancel, and a returned vector holds at least one path.
  if (result && result->empty()) return std::nullopt;
  return result;
}

error::Result<std::optional<std::filesystem::path>> save(const SaveOptions& options) {
  std::optional<std::filesystem::path> result;
  const bool shown = shell::window::run_on_ui([&] {
    GtkWidget* dialog = make_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, options.title);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options.default_path) {
      // A bare name is a suggestion; a path also picks the folder.
      const auto& path = *options.default_path;
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    }
    add_filters(chooser, options.filters);
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // The name is null when the choice has no local path; result then stays empty, as after a
      // cancel.
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        result = std::filesystem::path(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
  });
  if (!shown) return error::fail(error::internal(kNoWindow));
  return result;
}

bool message(const std::string& title, const std::string& text) {
  return shell::window::run_on_ui([&] {
    // The text goes through "%s" because this parameter is a printf format: a percent sign in the
    // message would otherwise be read as a conversion.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  });
}

}  // namespace platform::dialog
