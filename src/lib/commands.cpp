// The command table, argument decoding in the table's order, and the small command bodies.
#include "lib/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string_view>

#include "config/identity.h"
#include "engine/detect.h"
#include "lib/json_args.h"
#include "lib/launch.h"
#include "lib/reveal.h"
#include "lib/summary.h"
#include "lib/tasks.h"

namespace kelvad::core {

namespace {

using shell::CommandCall;

// A command's answer: a JSON value, or a value the command wrote as compact JSON text itself.
struct Reply {
  // Implicit on purpose, so a body can return a Json where a Result<Reply> is expected. json_text
  // stays empty, and run_command then resolves with the value.
  Reply(Json v) : value(std::move(v)) {}  // NOLINT: every small command answers a value
  // The null value is only a placeholder: run_command checks json_text first and sends this text
  // as the answer as it stands.
  static Reply text(std::string t) {
    Reply r(Json(nullptr));
    r.json_text = std::move(t);
    return r;
  }
  Json value;
  std::optional<std::string> json_text;
};

using Body = Result<Reply> (*)(const CommandCall& call, const ArgReader& args);

// One row of the dispatch table: the exact name the page sends, whether to run on a worker, and
// the body to call.
struct Command {
  std::string_view name;
  // Runs on a worker thread of the shell instead of the calling thread.
  bool async;
  Body body;
};

// Start-up registers every managed state before a window exists, so a miss is a wiring fault.
template <typename T>
Result<std::shared_ptr<T>> managed(const CommandCall& call, std::string_view what) {
  // An empty pointer from the state store becomes a failure that names both the field and the
  // command, so the page sees which wiring is missing.
  auto value = call.app->state().get<T>();
  if (!value) return fail("state not managed for field `" + std::string(what) + "` on command `" + call.name + "`");
  return value;
}

// The summary is rendered as JSON text and returned as a text reply.
Result<Reply> cmd_open_archive(const CommandCall& call, const ArgReader& args) {
  auto path = args.text("path");
  if (!path) return fail(path.error());
  auto engine = open_engine_for(*call.app, *path);
  if (!engine) return fail(engine.error());
  auto text = archive_summary_text(*path, **engine);
  // The engine is released before the summary result is checked, so it goes away on both success
  // and failure.
  engine->reset();
  if (!text) return fail(text.error());
  return Reply::text(std::move(*text));
}

// Each step returns the first failure it meets. The registry is checked before any argument, so a
// missing registry hides bad arguments. Password and selection may be absent or null.
Result<Reply> cmd_extract_archive(const CommandCall& call, const ArgReader& args) {
  auto registry = managed<TaskRegistry>(call, "registry");
  if (!registry) return fail(registry.error());
  auto path = args.text("path");
  if (!path) return fail(path.error());
  auto dest = args.text("dest");
  if (!dest) return fail(dest.error());
  auto password = args.optional_text("password");
  if (!password) return fail(password.error());
  auto selection = args.optional_text_list("selection");
  if (!selection) return fail(selection.error());
  auto id = start_extract(call.app, **registry, *path, *dest, std::move(*password), std::move(*selection));
  if (!id) return fail(id.error());
  // The reply is the new task's id.
  return Json(*id);
}

Result<Reply> cmd_compress_files(const CommandCall& call, const ArgReader& args) {
  auto registry = managed<TaskRegistry>(call, "registry");
  if (!registry) return fail(registry.error());
  auto raw = args.required("args");
  if (!raw) return fail(raw.error());
  auto compress = read_compress_args(*raw);
  // The decoder's text lacks the key, so arg_error prefixes it with "args" and the command name.
  if (!compress) return fail(args.arg_error("args", compress.error().text()));
  auto password = args.optional_text("password");
  if (!password) return fail(password.error());
  // The reply is start_compress's result converted to JSON.
  return Json(start_compress(call.app, **registry, std::move(*compress), std::move(*password)));
}

Result<Reply> cmd_cancel_task(const CommandCall& call, const ArgReader& args) {
  auto registry = managed<TaskRegistry>(call, "registry");
  if (!registry) return fail(registry.error());
  auto id = args.task_id("taskId");
  if (!id) return fail(id.error());
  // The reply is the registry's cancel result for that id, converted to JSON.
  return Json((*registry)->cancel(*id));
}

Result<Reply> cmd_get_pending_launch(const CommandCall& call, const ArgReader&) {
  auto state = managed<PendingLaunch>(call, "state");
  if (!state) return fail(state.error());
  auto request = (*state)->read();
  // With no pending request the answer is null, not an error.
  if (!request) return Json(nullptr);
  return launch_request_json(*request);
}

Result<Reply> cmd_path_exists(const CommandCall&, const ArgReader& args) {
  auto path = args.text("path");
  if (!path) return fail(path.error());
  struct stat st;
  // A path with an embedded NUL answers false without any system call. Otherwise the answer is
  // true only when stat succeeds, so a dangling symlink or an unreadable parent directory also
  // reads as false.
  return Json(path->find('\0') == std::string::npos && ::stat(path->c_str(), &st) == 0);
}

Result<Reply> cmd_is_archive(const CommandCall&, const ArgReader& args) {
  auto path = args.text("path");
  if (!path) return fail(path.error());
  // A NUL would cut the path short at the system call and test some other file.
  if (path->find('\0') != std::string::npos || !format_from_extension(*path)) return Json(false);
  // Only names whose extension maps to a format are probed. The answer is whether content
  // detection then finds a format.
  return Json(detect_format(*path).has_value());
}

Result<Reply> cmd_reveal_path(const CommandCall& call, const ArgReader& args) {
  auto path = args.text("path");
  if (!path) return fail(path.error());
  // A failure carries reveal_path's own error text.
  if (auto done = reveal_path(*call.app, *path); !done) return fail(done.error());
  return Json(nullptr);
}

Result<Reply> cmd_open_url(const CommandCall& call, const ArgReader& args) {
  auto url = args.text("url");
  if (!url) return fail(url.error());
  // A failure carries open_url's own error text.
  if (auto done = open_url(*call.app, *url); !done) return fail(done.error());
  return Json(nullptr);
}

Result<Reply> cmd_app_version(const CommandCall&, const ArgReader&) {
  // The version is copied into an owned string for the JSON value.
  return Json(std::string(config::app_identity().version));
}

Result<Reply> cmd_shell_integration_get(const CommandCall&, const ArgReader&) {
  // A fixed answer that does not depend on the system's actual state.
  SortedJson state;
  state["association"] = false;
  state["contextMenu"] = false;
  state["platform"] = "macos";
  return Json(state);
}

Result<Reply> cmd_shell_integration_set(const CommandCall&, const ArgReader& args) {
  // Both flags must decode as booleans, so a malformed call fails with the decoding error before
  // anything else runs.
  if (auto a = args.boolean("association"); !a) return fail(a.error());
  if (auto c = args.boolean("contextMenu"); !c) return fail(c.error());
  char exe[PATH_MAX];
  // Every path through this body fails. A readlink failure reports the OS error text; otherwise
  // the fixed message tells the user to set the default in the file manager.
  if (::readlink("/proc/self/exe", exe, sizeof exe) < 0) return fail("无法定位程序路径:" + os_error_text(errno));
  // Nothing to write: the installed desktop entry declares the archive types, and the file
  // manager's own dialog makes kelvad their default.
  return fail(
      "写入注册表失败:Linux 下文件关联由文件管理器管理,请右键点击压缩包,在「打开方式」(或「属性」→「打开方式」)中选择 kelvad 并点击「设为默认」");
}

// The size must equal the row count. dispatch_command scans the rows in order and takes the first
// exact name match.
constexpr std::array<Command, 12> kCommands{{
    {"open_archive", false, cmd_open_archive},
    {"extract_archive", false, cmd_extract_archive},
    {"compress_files", false, cmd_compress_files},
    {"cancel_task", false, cmd_cancel_task},
    {"get_pending_launch", false, cmd_get_pending_launch},
    {"path_exists", false, cmd_path_exists},
    {"is_archive", false, cmd_is_archive},
    {"reveal_path", true, cmd_reveal_path},
    {"open_url", true, cmd_open_url},
    {"app_version", false, cmd_app_version},
    {"shell_integration_get", false, cmd_shell_integration_get},
    {"shell_integration_set", false, cmd_shell_integration_set},
}};

// When call.args holds something other than Json (a bytes payload), object is null, and ArgReader
// reports the bytes-payload error for the first key read. A text reply goes to resolve_text, a
// value to resolve, and an error is rejected as a JSON string.
void run_command(const Command& command, const CommandCall& call) {
  const Json* object = std::get_if<Json>(&call.args);
  ArgReader args(call.name, object);
  auto answer = command.body(call, args);
  if (answer && answer->json_text) {
    call.responder.resolve_text(std::move(*answer->json_text));
  } else if (answer) {
    call.responder.resolve(std::move(answer->value));
  } else {
    call.responder.reject(Json(answer.error().text()));
  }
}

}  // namespace

// For async rows, app and responder are copied before call is moved into the lambda, so the
// rejection below can still be sent if spawning throws. The command is captured by reference into
// the static table.
bool dispatch_command(CommandCall call) {
  for (const auto& command : kCommands) {
    if (command.name != call.name) continue;
    if (command.async) {
      auto app = call.app;
      shell::Responder responder = call.responder;
      try {
        // If spawn_async throws, the call is rejected with thread_start_error's text and the body
        // never runs.
        app->spawn_async([&command, call = std::move(call)] { run_command(command, call); });
      } catch (const std::exception& e) {
        responder.reject(Json(thread_start_error(e).text()));
      }
    } else {
      run_command(command, call);
    }
    // True as soon as the name matches, whatever the command's outcome.
    return true;
  }
  return false;
}

std::string command_not_found_text(const std::string& name) { return "Command " + name + " not found"; }

// The responder and name are copied first, because dispatch_command takes call by move.
void handle_command(CommandCall call) {
  shell::Responder responder = call.responder;
  std::string name = call.name;
  if (!dispatch_command(std::move(call))) responder.reject(Json(command_not_found_text(name)));
}

}  // namespace kelvad::core
