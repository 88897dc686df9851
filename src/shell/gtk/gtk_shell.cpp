// The GTK shell: window, web view, IPC bridge, shell services, file drops, window dragging.
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>

#include "config/identity.h"
#include "config/window_icon.h"
#include "lib/startup.h"
#include "lib/tasks.h"
#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/bridge_call.h"
#include "shell/gtk/dialogs.h"
#include "shell/gtk/event_channel.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/guard.h"
#include "shell/gtk/menu_bar.h"
#include "shell/gtk/script_json.h"
#include "shell/platform/platform.h"

namespace kelvad::generated {
// create_window appends "(" plus the JSON-quoted token plus ");" to this text, so the text is used
// as an expression that is called once with the session's token.
extern const std::string_view bridge_js;
}

namespace kelvad::shell::gtk {

namespace {

// The name the bridge posts its messages to. The signal detail "::kelvad" in create_window spells
// the same name out separately, so the two must be changed together.
constexpr const char* kHandlerName = "kelvad";

// Builds the per-session secret from four 32-bit values of std::random_device, each printed as
// eight zero-padded hex digits. The result is 32 lowercase hex characters; for example, a value of
// 0x1f prints as "0000001f".
std::string random_token() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char buf[9];
    // buf holds the eight digits plus the terminating NUL that snprintf writes.
    std::snprintf(buf, sizeof buf, "%08x", rd());
    out += buf;
  }
  return out;
}

// The last primary-button press on the page, for window dragging.
struct Press {
  Press() = default;
  // A recorded press starts as down. The button-release handler clears it, and
  // window:start_dragging consumes it.
  Press(guint b, double x, double y, guint32 t) : button(b), x_root(x), y_root(y), time(t), down(true) {}
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  // The event's own timestamp, handed back to gtk_window_begin_move_drag.
  guint32 time = 0;
  bool down = false;
};

// Files dragged in from outside the window.
struct DropState {
  // Set on the first motion of an external drag that offers URIs, and cleared by each reset to
  // DropState{}.
  bool entered = false;
  // True while the data requested on entry has not yet arrived; its arrival is reported as
  // shell:drag-enter and not as a drop.
  bool enter_data_pending = false;
  // Set once a drop has asked for its data, so that the pending leave and the next data reply are
  // treated as part of the drop.
  bool dropping = false;
  // The id of the idle source that may report the leave, or 0 when none is pending. At most one is
  // pending at a time.
  guint leave_source = 0;
};

// Turns each URI in the selection into a local file name. URIs that g_filename_from_uri rejects,
// such as non-file URIs, are skipped. A selection without URIs gives an empty list.
std::vector<std::string> uri_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return paths;
}

// Responses are left to WebKit's default handling by returning FALSE. A navigation is used only
// when its URI has the page's own origin; every other decision type is ignored. Returning TRUE
// marks the decision as taken here.
gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  bool allowed = false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // If is_own_origin throws, guarded catches it and `allowed` stays false, so the navigation is
    // ignored.
    guarded("navigation", [&] { allowed = uri && is_own_origin(uri); });
  }
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Takes the value (possibly boxed in variants) and sets GTK's dark preference from it.
void apply_color_scheme(GVariant* v) {
  // Each unwrap takes the inner value's reference and drops the outer one. The function therefore
  // consumes the reference it is given, whether or not the value is used.
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  if (!v) return;
  // Only a uint32 is understood. 1 sets the dark preference, and any other number, such as 0 or 2,
  // clears it.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 static_cast<gboolean>(g_variant_get_uint32(v) == 1), nullptr);
  }
  g_variant_unref(v);
}

// Shapes the drop events' payload. For example, {"/a", "/b"} gives {"paths":["/a","/b"]}, and no
// paths gives {"paths":[]}.
Json paths_payload(const std::vector<std::string>& paths) {
  Json list = Json::array();
  for (const auto& p : paths) list.push_back(p);
  Json payload = Json::object();
  payload["paths"] = std::move(list);
  return payload;
}

// The task threads still running, so that quitting can wait for them.
class JobCount {
 public:
  // Must be called before the thread starts, so that a quit racing the start still counts the job.
  void begin() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void end() {
    std::lock_guard lock(mu_);
    // Only the transition to zero wakes the waiters in wait_idle.
    if (--running_ == 0) idle_.notify_all();
  }
  // True when none runs any more by the deadline.
  bool wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // The predicate form returns at once when nothing runs and rides out spurious wakeups. It
    // returns false only if jobs remain at the deadline.
    return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

// Long enough for a compression to finish the file it is on and write its central directory;
// short enough that a quit never looks like a hang.
constexpr auto kQuitWait = std::chrono::seconds(5);

}  // namespace

// All mutable shell state. The signal handlers and idle callbacks receive a raw Impl pointer as
// user data, so this object has to outlive the window and view they are connected to.
struct GtkShell::Impl {
  // Set in GtkShell's constructor; used to reach the shell's public methods from the handlers.
  GtkShell* self = nullptr;
  ShellOptions options;
  std::optional<config::AppContext> context;
  StateStore state;
  AppHooks hooks;
  // An aliasing pointer with no owner, given to command hooks with each call.
  std::shared_ptr<AppHandle> handle;
  // Shared so that a batch in flight, which keeps its own reference, can finish after the shell is
  // gone.
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
  // Shared with the detached task threads, which call end() on it after the shell may have been
  // destroyed.
  std::shared_ptr<JobCount> jobs = std::make_shared<JobCount>();
  // Made once per shell and injected into the bridge script. read_bridge_call checks each message
  // against it.
  std::string token = random_token();

  // The toplevel. It is set to null by its destroy handler, which later code checks before using
  // it.
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  WebKitWebView* view = nullptr;
  // Owned by the window after create_window; the menu bar registers its accelerators here.
  GtkAccelGroup* accel = nullptr;
  GObjectPtr<GdkPixbuf> icon;
  // A list holding only URI targets, used to decide whether an external drag is accepted. The
  // destructor unrefs it.
  GtkTargetList* uri_targets = nullptr;

  Press press;
  DropState drop;
  // Set by the start-up idle callback when creating the window or the setup hook fails; run
  // returns it once the loop ends.
  std::optional<std::string> start_error;

  // ---- start-up and quitting -------------------------------------------------------------

  // Every way of quitting (the window closed, Ctrl+Q, the menu) destroys the window and ends the
  // loop; running tasks are then cancelled and given a few seconds to stop, so that a compression
  // can still write its central directory and leave a readable archive.
  void finish_tasks() {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);  // the window is gone
    // Cancelling first gives each task the whole wait to stop. The wait covers only threads
    // started by spawn_blocking; spawn_async workers are not counted.
    if (auto registry = state.get<core::TaskRegistry>()) registry->cancel_all();
    // On timeout only a message is printed. run still returns, and any detached thread keeps
    // running until the process exits.
    if (!jobs->wait_idle(std::chrono::steady_clock::now() + kQuitWait)) {
      std::fprintf(stderr, "kelvad: a task did not stop within %lld s\n",
                   static_cast<long long>(kQuitWait.count()));
    }
  }

  Result<void> create_window();

  void start_automation(WebKitAutomationSession* session) {
    const config::AppIdentity& id = *context->identity;
    // The name and version that the automation session reports come from the app identity; the
    // unref drops only this function's reference.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(id.product_name).c_str());
    webkit_application_info_set_version(info, id.semver.major, id.semver.minor, id.semver.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // Answers every request for a new view with the existing one, so an automation client drives
    // the single main view.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                       return static_cast<Impl*>(d)->view;
                     }),
                     this);
  }
  void follow_color_scheme();

  // ---- bridge ---------------------------------------------------------------------------

  Responder responder_for(std::uint64_t call_id) {
    // Both paths capture the shared channel and the call id. An answer may come from any thread,
    // long after the call returned, and is queued as [id, ok, value]. The text path passes
    // prebuilt JSON without reserialising it.
    return Responder([events = events, call_id](bool ok, Json value) { events->answer(call_id, ok, value); },
                     [events = events, call_id](bool ok, std::string text) {
                       events->answer_text(call_id, ok, std::move(text));
                     });
  }

  // Calls reach the shell only from the bridge of the page's own origin in the main frame: the
  // token lives in the main frame's bridge closure alone, so other frames cannot make calls. A
  // message that is not a well-formed call is refused before any of it is used.
  // `replied` turns true once the message has had its one reply.
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply, bool& replied) {
    std::optional<BridgeCall> message;
    const char* uri = webkit_web_view_get_uri(view);
    // A message is read only if it is a string and the view currently shows its own origin.
    // Otherwise `message` stays empty.
    if (jsc_value_is_string(value) && uri && is_own_origin(uri)) {
      GCharPtr text(jsc_value_to_string(value));
      // A null conversion result is read as an empty string, which read_bridge_call then refuses.
      message = read_bridge_call(text.get() ? text.get() : "", token);
    }
    // Leaving without a reply lets the signal handler answer with "call refused".
    if (!message) return;
    Responder responder = responder_for(message->id);
    // The script message gets an immediate null reply. The call's real result reaches the page
    // later through the event channel under the call's id.
    GObjectPtr<JSCValue> taken(jsc_value_new_null(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, taken.get());
    replied = true;
    // Events sent during the call are held until this scope ends, while the call's answer is
    // queued at once. The page therefore sees the answer first.
    EventHold hold(*events);
    // guarded returns false when the call threw. Only an unanswered call is rejected, so an answer
    // already given is never followed by a second one.
    if (!guarded("call", [&] { call(message->cmd, std::move(message->args), responder); }) &&
        !responder.answered()) {
      responder.reject("call refused");
    }
  }

  void call(const std::string& name, Json args, Responder responder) {
    // Shell service names are checked against this window's label before dispatch. Other names go
    // to the app's command hook together with the shell handle.
    if (config::is_shell_service_name(name)) {
      if (!config::command_allowed(name, self->window_label())) {
        responder.reject(config::command_not_allowed_text(name));
        return;
      }
      service(name, args, std::move(responder));
      return;
    }
    if (!hooks.on_command) {
      responder.reject("Command " + name + " not found");
      return;
    }
    hooks.on_command(CommandCall{name, std::move(args), std::move(responder), handle});
  }

  // ---- shell services -------------------------------------------------------------------

  void service(const std::string& name, const Json& args, Responder r) {
    GtkWindow* win = GTK_WINDOW(window);
    const config::AppIdentity& id = *context->identity;
    // Gives a null Json when args is not an object or lacks the key, so the type checks below also
    // cover missing arguments.
    auto arg = [&](const char* key) { return args.is_object() && args.contains(key) ? args[key] : Json(); };
    // Echoes the page's numeric handler id, or 0 when it is not a number. Listening needs no shell
    // state, because every event goes to the one page.
    if (name == "event:listen") return r.resolve(arg("handler").is_number() ? arg("handler") : Json(0));
    if (name == "event:unlisten") return r.resolve(nullptr);
    if (name == "event:emit" || name == "event:emit_to") {
      if (!arg("event").is_string()) return r.reject("invalid args `event` for command `" + name + "`");
      // With a single window, emit and emit_to both deliver to this page's channel.
      events->send(arg("event").get<std::string>(), arg("payload"));
      return r.resolve(nullptr);
    }
    // Dialogs return at once and answer through the responder when the user closes them.
    if (name == "dialog:open") return open_dialog(win, args, std::move(r));
    if (name == "dialog:save") return save_dialog(win, args, std::move(r));
    if (name == "dialog:message") return message_dialog(win, args, std::move(r));
    if (name == "window:start_dragging") {
      // Moving starts only from a primary press that is still down. Clearing `down` means a second
      // request for the same press does nothing, and a request after the button was released also
      // does nothing.
      if (press.down && press.button == GDK_BUTTON_PRIMARY) {
        gtk_window_begin_move_drag(win, press.button, static_cast<gint>(press.x_root),
                                   static_cast<gint>(press.y_root), press.time);
        press.down = false;
      }
      return r.resolve(nullptr);
    }
    if (name == "window:toggle_maximize") {
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
      return r.resolve(nullptr);
    }
    GdkWindow* gdk = gtk_widget_get_window(window);
    // Before the GdkWindow exists the state is empty, so minimized and fullscreen report false.
    GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    auto size = [](int w, int h) {
      Json s = Json::object();
      s["width"] = w;
      s["height"] = h;
      return s;
    };
    if (name == "app:name") return r.resolve(std::string(id.product_name));
    if (name == "app:version") return r.resolve(std::string(id.version));
    if (name == "app:identifier") return r.resolve(std::string(id.identifier));
    if (name == "app:shell_version") {
      // The major.minor.micro of the WebKit library loaded at run time, such as "2.40.5".
      return r.resolve(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                       "." + std::to_string(webkit_get_micro_version()));
    }
    if (name == "app:supports_multiple_windows") return r.resolve(false);
    if (name == "window:title") return r.resolve(std::string(gtk_window_get_title(win)));
    if (name == "window:is_maximized") return r.resolve(static_cast<bool>(gtk_window_is_maximized(win)));
    if (name == "window:is_minimized") return r.resolve((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (name == "window:is_fullscreen") return r.resolve((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (name == "window:is_focused") return r.resolve(static_cast<bool>(gtk_window_is_active(win)));
    if (name == "window:is_visible") return r.resolve(static_cast<bool>(gtk_widget_get_visible(window)));
    if (name == "window:is_resizable") return r.resolve(static_cast<bool>(gtk_window_get_resizable(win)));
    if (name == "window:is_decorated") return r.resolve(static_cast<bool>(gtk_window_get_decorated(win)));
    if (name == "window:scale_factor") return r.resolve(gtk_widget_get_scale_factor(window));
    if (name == "window:inner_size") {
      // The inner size is the web view's allocation; the outer size below is the window's own
      // size.
      return r.resolve(size(gtk_widget_get_allocated_width(GTK_WIDGET(view)),
                            gtk_widget_get_allocated_height(GTK_WIDGET(view))));
    }
    if (name == "window:outer_size") {
      int w = 0, h = 0;
      gtk_window_get_size(win, &w, &h);
      return r.resolve(size(w, h));
    }
    // Every shell service name not handled above ends here.
    r.reject("Command " + name + " is not available in this shell");
  }

  // ---- menu -----------------------------------------------------------------------------

  void standard_action(core::StandardAction action) {
    // Hide and Minimize both iconify. CloseWindow goes through gtk_window_close, as a user's close
    // would. Quit destroys the window at once, which ends the loop through the destroy handler.
    // Other actions are ignored.
    GtkWindow* win = GTK_WINDOW(window);
    switch (action) {
      case core::StandardAction::About:
        // The logo is the window icon; it is null if the pixbuf could not be made.
        gtk_show_about_dialog(win, "program-name", self->application_name().c_str(), "version",
                              std::string(context->identity->version).c_str(), "comments",
                              std::string(context->identity->description).c_str(), "logo", icon.get(), nullptr);
        break;
      case core::StandardAction::Hide:
      case core::StandardAction::Minimize:
        gtk_window_iconify(win);
        break;
      case core::StandardAction::CloseWindow:
        gtk_window_close(win);
        break;
      case core::StandardAction::Quit:
        gtk_widget_destroy(window);
        break;
      default:
        break;
    }
  }

  // ---- file drops -----------------------------------------------------------------------

  // Drags that start inside the page stay the page's own (HTML drag and drop).
  bool external(GdkDragContext* ctx) const { return gtk_drag_get_source_widget(ctx) == nullptr; }

  // Gives GDK_NONE when the drag offers no URI list.
  GdkAtom uri_target(GdkDragContext* ctx) const {
    return gtk_drag_dest_find_target(GTK_WIDGET(view), ctx, uri_targets);
  }

  gboolean on_drag_motion(GdkDragContext* ctx, guint time) {
    // Drags from inside the page return FALSE so that WebKit's own drag handling sees them.
    if (!external(ctx)) return FALSE;
    GdkAtom target = uri_target(ctx);
    if (target == GDK_NONE) {
      // An empty action tells the source the drop would be refused. Returning TRUE keeps WebKit
      // from offering it to the page.
      gdk_drag_status(ctx, GdkDragAction{}, time);
      return TRUE;
    }
    // A motion after a leave means the pointer came back, so the leave waiting in the idle queue
    // is dropped.
    cancel_leave();
    // Data is fetched only on the first motion of an entry, so that drag-enter can carry the
    // paths. Later motions only confirm the copy action.
    if (!drop.entered) {
      drop.entered = true;
      drop.enter_data_pending = true;
      gtk_drag_get_data(GTK_WIDGET(view), ctx, target, time);
    }
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
  }

  // GTK sends drag-leave just before drag-drop as well, so a leave waits one turn of the loop
  // to see whether a drop follows.
  void on_drag_leave(GdkDragContext* ctx) {
    if (!external(ctx)) return;
    // Stops WebKit's handler so the page does not see external drags leave.
    g_signal_stop_emission_by_name(view, "drag-leave");
    // Nothing is reported for a drag that never entered, and a second leave while one is pending
    // adds no second idle source.
    if (!drop.entered || drop.leave_source) return;
    drop.leave_source = g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          impl->drop.leave_source = 0;
          // A drop that began in the same turn suppresses the leave. Otherwise the state is reset
          // and the page is told the drag left.
          if (!impl->drop.dropping) {
            impl->drop = DropState{};
            guarded("drag leave", [impl] { impl->events->send("shell:drag-leave", nullptr); });
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void cancel_leave() {
    // The id is zeroed before removal, so a later check never sees a source that is gone.
    if (drop.leave_source) g_source_remove(std::exchange(drop.leave_source, 0));
  }

  gboolean on_drag_drop(GdkDragContext* ctx, guint time) {
    if (!external(ctx)) return FALSE;
    cancel_leave();
    GdkAtom target = uri_target(ctx);
    // A drop without URIs is finished as failed. The page hears a leave only if it had heard an
    // enter.
    if (target == GDK_NONE) {
      gtk_drag_finish(ctx, FALSE, FALSE, time);
      if (drop.entered) events->send("shell:drag-leave", nullptr);
      drop = DropState{};
      return TRUE;
    }
    // The drop's data arrives in on_drag_data, which finishes the drag.
    drop.dropping = true;
    gtk_drag_get_data(GTK_WIDGET(view), ctx, target, time);
    return TRUE;
  }

  void on_drag_data(GdkDragContext* ctx, GtkSelectionData* data, guint time) {
    if (!external(ctx)) return;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    auto paths = uri_paths(data);
    // The reply to the entry's request is reported as drag-enter. The flag tells it apart from a
    // drop's reply, which may follow it.
    if (drop.enter_data_pending) {
      drop.enter_data_pending = false;
      events->send("shell:drag-enter", paths_payload(paths));
      return;
    }
    if (drop.dropping) {
      // Finished as a successful copy; the source is not asked to delete anything.
      gtk_drag_finish(ctx, TRUE, FALSE, time);
      // The state is reset before the event is sent, so a new drag starts clean even if sending
      // throws.
      drop = DropState{};
      events->send("shell:file-drop", paths_payload(paths));
    }
  }
};

// ---- window and web view --------------------------------------------------------------

Result<void> GtkShell::Impl::create_window() {
  const config::MainWindowSettings& ws = context->window;
  // The default context is shared by every view, so the asset scheme and the automation setting
  // are registered on it here.
  WebKitWebContext* web = webkit_web_context_get_default();
  register_asset_scheme(web, context->assets);
  webkit_web_context_set_automation_allowed(web, options.automation);
  if (options.automation) {
    g_signal_connect(web, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       guarded("automation", [&] { static_cast<Impl*>(data)->start_automation(session); });
                     }),
                     this);
  }

  // Both content and settings drop this function's reference on return. The view keeps them
  // through its construct properties.
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // The "with reply" form lets each message be answered. Without it the bridge cannot work, so
  // start-up fails.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandlerName,
                                                                              nullptr)) {
    return fail("cannot register the bridge's message handler");
  }
  g_signal_connect(content.get(), "script-message-with-reply-received::kelvad",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     // `replied` stays false if on_message refused the message or threw before
                     // replying. The error reply then ensures the page's message is still
                     // answered. Returning TRUE claims the reply.
                     bool replied = false;
                     guarded("bridge message", [&] { static_cast<Impl*>(data)->on_message(value, reply, replied); });
                     if (!replied) webkit_script_message_reply_return_error_message(reply, "call refused");
                     return TRUE;
                   }),
                   this);
  // For example, a token of 32 hex digits is added as a quoted JSON string, giving "<bridge
  // text>(\"<token>\");".
  std::string source = std::string(generated::bridge_js) + "(" + script_json(Json(token)) + ");";
  // Injected into the top frame only, before any page script runs, so subframes never receive the
  // token.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);

  // The view is flagged as automation-controlled only when automation was asked for, matching the
  // context setting above.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                      content.get(), "settings", settings.get(), "is-controlled-by-automation",
                                      static_cast<gboolean>(options.automation), nullptr));
  if (!view) return fail("cannot create the web view");

  // Only the page's own origin may be shown; every new window is refused.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     return decide_policy(decision, type);
                   }),
                   nullptr);
  // Returning null refuses every request for a new view.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // Only editing entries (copy, paste) are offered: reload or back would leave the page's state.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult* hit, gpointer) -> gboolean {
                     // TRUE suppresses the menu. It is shown only over editable content or a
                     // selection.
                     return !(webkit_hit_test_result_context_is_editable(hit) ||
                              webkit_hit_test_result_context_is_selection(hit));
                   }),
                   nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     // Only single presses are recorded, not double or triple clicks. FALSE lets
                     // the page receive the click as well.
                     if (e->type == GDK_BUTTON_PRESS) impl->press = Press(e->button, e->x_root, e->y_root, e->time);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->press.down = false;
                     return FALSE;
                   }),
                   this);

  // Info 0 on every URI target; the target atoms alone decide acceptance.
  uri_targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(uri_targets, 0);
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) -> gboolean {
                     gboolean handled = FALSE;
                     // If the handler throws, FALSE is returned and WebKit handles the motion.
                     guarded("drag motion", [&] { handled = static_cast<Impl*>(data)->on_drag_motion(ctx, time); });
                     return handled;
                   }),
                   this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, guint, gpointer data) {
                     guarded("drag leave", [&] { static_cast<Impl*>(data)->on_drag_leave(ctx); });
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) -> gboolean {
                     gboolean handled = FALSE;
                     guarded("drop", [&] { handled = static_cast<Impl*>(data)->on_drag_drop(ctx, time); });
                     return handled;
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint,
                                  guint time, gpointer data) {
                     guarded("drop data", [&] { static_cast<Impl*>(data)->on_drag_data(ctx, sel, time); });
                   }),
                   this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, std::string(ws.title).c_str());
  gtk_window_set_default_size(win, static_cast<gint>(ws.size.width), static_cast<gint>(ws.size.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<gint>(ws.min_size.width);
  geometry.min_height = static_cast<gint>(ws.min_size.height);
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, ws.resizable);
  gtk_window_set_decorated(win, ws.decorated);
  // The icon is kIconSide pixels square, RGBA with 4 bytes per pixel. The pixbuf has no destroy
  // callback, so the pixel data in the context must outlive it.
  icon = GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_data(context->default_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                        config::kIconSide, config::kIconSide,
                                                        config::kIconSide * 4, nullptr, nullptr));
  gtk_window_set_icon(win, icon.get());
  accel = gtk_accel_group_new();
  gtk_window_add_accel_group(win, accel);
  g_object_unref(accel);  // the window keeps it
  box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  // Packed at the end so that a menu bar packed at the start by install_menu sits above the view.
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     // The channel is closed first, so nothing more is sent to the dying view. The
                     // window pointer is cleared so later code sees no window.
                     guarded("window closed", [impl] { impl->events->close(); });
                     impl->window = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  // Attached before the page loads. Events sent before the bridge is ready fail in the page and
  // are lost, as on a reload.
  events->attach(view);
  webkit_web_view_load_uri(view, std::string(kPageUrl).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(win);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return {};
}

// GTK 3 does not follow the desktop's light or dark preference by itself; the settings portal
// reports it (color-scheme 1 = prefer dark). Without a session bus the theme's own look stays.
void GtkShell::Impl::follow_color_scheme() {
  // Everything here is asynchronous. The subscription follows later changes, and the Read call
  // fetches the current value with a two-second timeout.
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer) {
        // The connection stays open for the subscription, for the life of the process.
        GDBusConnection* bus = g_bus_get_finish(res, nullptr);
        if (!bus) return;
        g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
            "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer) {
              const gchar* ns = nullptr;
              const gchar* key = nullptr;
              GVariant* value = nullptr;
              // &s borrows the strings from params, while v yields a new reference that
              // apply_color_scheme consumes or that is dropped below.
              g_variant_get(params, "(&s&sv)", &ns, &key, &value);
              if (g_strcmp0(key, "color-scheme") == 0) {
                apply_color_scheme(value);
              } else {
                g_variant_unref(value);
              }
            },
            nullptr, nullptr);
        g_dbus_connection_call(
            bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.Settings", "Read",
            g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
            +[](GObject* source, GAsyncResult* r, gpointer) {
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), r, nullptr);
              if (!reply) return;
              GVariant* v = nullptr;
              // The reply's variant reference passes to apply_color_scheme, which unwraps any
              // nesting and frees it.
              g_variant_get(reply, "(v)", &v);
              apply_color_scheme(v);
              g_variant_unref(reply);
            },
            nullptr);
      },
      nullptr);
}

// ---- GtkShell -----------------------------------------------------------------------------

GtkShell::GtkShell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  // Handlers reach the public shell through this back pointer.
  impl_->self = this;
  impl_->options = options;
  // The shell outlives every call it hands out, so the handle does not own it.
  impl_->handle = std::shared_ptr<AppHandle>(std::shared_ptr<AppHandle>(), this);
}

GtkShell::~GtkShell() {
  // Closing drops the queued items and makes any batch still in flight do nothing further on this
  // view.
  impl_->events->close();
  if (impl_->uri_targets) gtk_target_list_unref(impl_->uri_targets);
}

void GtkShell::set_context(config::AppContext context) { impl_->context = std::move(context); }

StateStore& GtkShell::state() { return impl_->state; }

Result<int> GtkShell::run(AppHooks hooks) {
  // set_context must be called before run.
  if (!impl_->context) return fail(core::build_failed_message("the configuration was not built"));
  // Set before gtk_init_check so that GTK and the desktop see the package and product names.
  g_set_prgname(std::string(impl_->context->identity->package_name).c_str());
  g_set_application_name(std::string(impl_->context->identity->product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    // For example, DISPLAY=":0" gives "cannot open display: :0". An unset or empty DISPLAY gives
    // "no display to open".
    std::string why = display && *display ? std::string("cannot open display: ") + display : "no display to open";
    return fail(core::build_failed_message(why));
  }
  impl_->hooks = std::move(hooks);
  impl_->follow_color_scheme();
  // The window is created from the first idle turn, after the loop has started. The setup hook
  // runs only if the window was made.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        bool ran = guarded("start-up", [impl] {
          if (auto made = impl->create_window(); !made) {
            impl->start_error = core::setup_failed_message(made.error().text());
          } else if (impl->hooks.setup) {
            if (auto done = impl->hooks.setup(*impl->self); !done) {
              impl->start_error = core::setup_failed_message(done.error().text());
            }
          }
        });
        // guarded returned false without a message being set, so a generic error is recorded.
        if (!ran && !impl->start_error) impl->start_error = core::setup_failed_message("unexpected error");
        if (impl->start_error) {
          // Destroying the window also quits through its handler. The explicit quit covers the
          // case where no window was made.
          if (impl->window) gtk_widget_destroy(impl->window);
          gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
      },
      impl_.get());
  gtk_main();
  // Closing before the wait means that answers or events from tasks that are still stopping are
  // dropped.
  impl_->events->close();
  impl_->finish_tasks();
  if (impl_->start_error) return fail(*impl_->start_error);
  return 0;
}

Result<void> GtkShell::emit(std::string_view event, const Json& payload) {
  impl_->events->send(event, payload);
  return {};
}

Result<void> GtkShell::emit_text(std::string_view event, std::string payload) {
  // The payload must already be compact JSON text; it is placed into the batch as it is.
  impl_->events->send_text(event, payload);
  return {};
}

// Falls back to "main" before a context is set.
std::string GtkShell::window_label() const { return std::string(impl_->context ? impl_->context->window.label : "main"); }

void GtkShell::spawn_blocking(std::function<void()> job) {
  auto jobs = impl_->jobs;
  // Counted before the thread exists. If creating the thread throws, the count is undone and the
  // exception passes on.
  jobs->begin();
  try {
    std::thread([jobs, job = std::move(job)] {
      // guarded keeps a throwing job from ending the process, and end() runs after it in either
      // case.
      guarded("task", job);
      jobs->end();
    }).detach();
  } catch (...) {
    jobs->end();
    throw;
  }
}

void GtkShell::spawn_async(std::function<void()> job) {
  // Not counted, so quitting neither cancels nor waits for these workers.
  std::thread([job = std::move(job)] { guarded("worker", job); }).detach();
}

Result<void> GtkShell::reveal_item(const std::string& path) { return platform::reveal_item(path); }

Result<void> GtkShell::open_link(const std::string& url) { return platform::open_link(url); }

std::string GtkShell::application_name() const {
  // Reads the name set in run; empty before that.
  const char* name = g_get_application_name();
  return name ? name : "";
}

Result<void> GtkShell::install_menu(const std::vector<core::Submenu>& menu) {
  Impl* impl = impl_.get();
  // Needs the window, so the menu can be installed only once create_window has succeeded, for
  // example from the setup hook.
  if (!impl->window) return fail("no window for the menu");
  MenuActions actions{
      [impl](const std::string& id) {
        if (impl->hooks.on_menu) impl->hooks.on_menu(*impl->self, id);
      },
      [impl](core::StandardAction a) { impl->standard_action(a); }};
  auto bar = build_menu_bar(menu, impl->accel, std::move(actions));
  if (!bar) return fail(bar.error());
  // Packed at the start of the box, above the view packed at its end.
  gtk_box_pack_start(GTK_BOX(impl->box), *bar, FALSE, FALSE, 0);
  gtk_widget_show_all(*bar);
  return {};
}

bool take_automation_flag(std::vector<std::string>& args) {
  // Removes every "--automation" and reports whether any was present. For example, {"app",
  // "--automation", "--automation"} becomes {"app"} and gives true.
  return std::erase(args, std::string("--automation")) > 0;
}

}  // namespace kelvad::shell::gtk
