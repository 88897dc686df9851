// run_app: the start-up sequence over the shell interface.
#include "lib/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "lib/commands.h"
#include "lib/launch.h"
#include "lib/tasks.h"

namespace kelvad::core {

namespace {

constexpr size_t kConfigStackBytes = 8 * 1024 * 1024;

struct ConfigThread {
  std::function<Result<void>(shell::Shell&)>* build;
  shell::Shell* shell;
  std::optional<Error> failure;
};

void* build_config_thread(void* arg) {
  auto* t = static_cast<ConfigThread*>(arg);
  if (auto built = (*t->build)(*t->shell); !built) t->failure = built.error();
  return nullptr;
}

void fatal(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

// With TZ unset the C library looks at /etc/localtime again on every local-time conversion, and
// the UnRAR library converts each header's time: naming that same file once keeps every time as
// it was and saves a file-system call a header. Done before any other thread exists.
void settle_time_zone() {
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  ::tzset();
}

}  // namespace

std::string build_failed_message(std::string_view description) {
  return "kelvad 启动失败: " + std::string(description);
}

std::string setup_failed_message(std::string_view description) {
  return "Failed to setup app: " + std::string(description);
}

std::vector<std::string> process_args(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

int run_app(AppParts parts) {
  settle_time_zone();
  auto launch = parse_launch_args(parts.args);
  // The page joins and splits launch paths as texts: a bare "a.zip" would suggest the folder "".
  if (launch) {
    const std::string cwd = working_dir_text();
    for (auto& path : launch->paths) path = absolute_launch_path(path, cwd);
  }
  std::unique_ptr<shell::Shell> app = parts.make_shell ? parts.make_shell() : nullptr;
  if (!app) {
    fatal(build_failed_message("no desktop shell"));
    return kFatalExitStatus;
  }
  app->state().manage(std::make_shared<TaskRegistry>());
  app->state().manage(std::make_shared<PendingLaunch>(std::move(launch)));

  shell::AppHooks hooks;
  hooks.setup = [setup = std::move(parts.setup)](shell::AppHandle& handle) -> Result<void> {
    if (!setup) return {};
    auto done = setup(handle);
    if (!done) return fail("error encountered during setup hook: " + done.error().text());
    return {};
  };
  hooks.on_menu = std::move(parts.on_menu);
  hooks.on_command = handle_command;

  if (parts.build_config) {
    ConfigThread job{&parts.build_config, app.get(), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigStackBytes);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_config_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      fatal("unable to create thread with 8MiB stack");
      return kFatalExitStatus;
    }
    pthread_setname_np(thread, "kelvad-config");
    pthread_join(thread, nullptr);
    if (job.failure) {
      fatal("the generated configuration failed during its creation: " + job.failure->text());
      return kFatalExitStatus;
    }
  }

  auto status = app->run(std::move(hooks));
  if (!status) {
    fatal(status.error().text());
    return kFatalExitStatus;
  }
  return *status;
}

}  // namespace kelvad::core
