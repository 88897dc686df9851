// Dialogs over GtkFileChooserNative (desktop portals where present) and GtkMessageDialog.
#include "shell/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <string>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/guard.h"

namespace kelvad::shell::gtk {

namespace {

// A missing key or a non-string value gives the empty string.
std::string text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a real JSON true counts. "true" as a string, or 1, gives false.
bool bool_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// "zip" -> "*.[zZ][iI][pP]": GTK's patterns are case-sensitive, archive names are often not.
// "*" is every file.
std::string pattern_for(const std::string& extension) {
  // Letters become case pairs and glob metacharacters are bracketed to match literally. For
  // example, "tar.gz" becomes "*.[tT][aA][rR].[gG][zZ]", and "a?" becomes "*.[aA][?]".
  if (extension == "*") return "*";
  std::string out = "*.";
  for (unsigned char c : extension) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += static_cast<char>(g_ascii_tolower(c));
      out += static_cast<char>(g_ascii_toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void add_filters(GtkFileChooser* chooser, const Json& args) {
  auto it = args.find("filters");
  // Absent or malformed filters, and non-object entries below, are skipped silently, leaving the
  // chooser with whatever filters remain.
  if (it == args.end() || !it->is_array()) return;
  for (const Json& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();  // floating; the chooser sinks it
    // A filter without a name gets the empty name.
    gtk_file_filter_set_name(filter, text_arg(f, "name").c_str());
    auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array()) {
      for (const Json& e : *exts) {
        if (e.is_string()) gtk_file_filter_add_pattern(filter, pattern_for(e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// A chooser without a folder opens on its "Recent" page, where the location bar sits in a header
// that is revealed only on the next frame: the key that calls the bar up ("/" or Ctrl+L, as when a
// path is typed) has its release sent to a location entry not yet realised, and GTK reports a
// critical. So every chooser opens in a folder: the default path's, else the home folder.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  // An existing directory opens the chooser inside it, with nothing preselected.
  if (!path.empty() && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // Otherwise the chooser opens in the path's parent, for example "/home/u/a.zip" gives "/home/u".
  // An empty path is tested first because its dirname would be ".".
  GCharPtr dir(g_path_get_dirname(path.c_str()));
  bool in_folder = !path.empty() && g_file_test(dir.get(), G_FILE_TEST_IS_DIR);
  gtk_file_chooser_set_current_folder(chooser, in_folder ? dir.get() : g_get_home_dir());
  if (path.empty()) return;
  // Saving proposes the base name whether or not the file exists. Opening preselects only a file
  // that exists.
  if (saving) {
    GCharPtr base(g_path_get_basename(path.c_str()));
    gtk_file_chooser_set_current_name(chooser, base.get());
  } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

// Allocated once per chooser and owned by its response handler, which deletes it.
struct Pending {
  Responder responder;
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  bool read = guarded("file dialog", [&] {
    Json result = nullptr;
    // Accept gives a string, or a list when multiple. Any other response, such as cancel or close,
    // resolves null.
    if (response == GTK_RESPONSE_ACCEPT) {
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      if (pending->multiple) {
        result = Json::array();
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        // Each name is copied into the JSON before the list and its strings are freed.
        for (GSList* n = names; n; n = n->next) result.push_back(static_cast<const char*>(n->data));
        g_slist_free_full(names, g_free);
      } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
        result = name;
        g_free(name);
      }
    }
    pending->responder.resolve(std::move(result));
  });
  // A dialog that could not be read counts as cancelled.
  if (!read) pending->responder.resolve(nullptr);
  delete pending;
  g_object_unref(dialog);  // the reference taken at creation
}

void run_chooser(GtkWindow* parent, const Json& args, Responder responder, GtkFileChooserAction action,
                 bool multiple) {
  std::string title = text_arg(args, "title");
  // An empty title becomes null so GTK supplies its own.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent,
                                                             action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Local only, so every result is a filesystem path for get_filename(s).
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    // Save dialogs confirm overwrites and always return one file. Multiple selection applies only
    // to open and folder actions.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  } else {
    gtk_file_chooser_set_select_multiple(chooser, multiple);
  }
  add_filters(chooser, args);
  apply_default_path(chooser, text_arg(args, "defaultPath"), action == GTK_FILE_CHOOSER_ACTION_SAVE);
  auto* pending = new Pending{std::move(responder), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// Directory picks folder selection instead of files. "multiple" applies to either action.
void open_dialog(GtkWindow* parent, const Json& args, Responder responder) {
  bool directory = bool_arg(args, "directory");
  run_chooser(parent, args, std::move(responder),
              directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
              bool_arg(args, "multiple"));
}

void save_dialog(GtkWindow* parent, const Json& args, Responder responder) {
  run_chooser(parent, args, std::move(responder), GTK_FILE_CHOOSER_ACTION_SAVE, false);
}

void message_dialog(GtkWindow* parent, const Json& args, Responder responder) {
  std::string kind = text_arg(args, "kind");
  // Only "warning" and "error" are recognised. Any other kind, including none, is informational.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_OK, "%s", text_arg(args, "message").c_str());
  std::string title = text_arg(args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Any response, including closing the window, resolves null once. The handler then frees the
  // heap copy of the responder and destroys the dialog.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     auto* r = static_cast<Responder*>(data);
                     guarded("message dialog", [r] { r->resolve(nullptr); });
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   new Responder(std::move(responder)));
  gtk_widget_show(dialog);
}

}  // namespace kelvad::shell::gtk
