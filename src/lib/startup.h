// Start-up: launch request, managed state, hooks, the configuration thread and the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/shell_port.h"

namespace kelvad::core {

// What the process entry hands start-up.
struct AppParts {
  // The process arguments after the program path, as raw bytes.
  std::vector<std::string> args;
  // Creates the application builder: the desktop shell with its default services.
  std::function<std::unique_ptr<shell::Shell>()> make_shell;
  // Builds the compiled configuration into the shell; runs on the start-up thread with an 8 MiB
  // stack, which is joined before the shell runs. May be empty.
  std::function<Result<void>(shell::Shell&)> build_config;
  // The application menu's hooks.
  std::function<void(shell::AppHandle&, const std::string& item_id)> on_menu;
  std::function<Result<void>(shell::AppHandle&)> setup;
};

// Runs the application until the user quits and returns the process exit status. Fatal start-up
// failures are written to standard error and answer 101. Shell::run's error text is printed as
// it stands: shells compose it with the two message helpers below.
int run_app(AppParts parts);

// The process arguments after argv[0].
std::vector<std::string> process_args(int argc, char** argv);

// "kelvad 启动失败: {}": building the application failed.
std::string build_failed_message(std::string_view description);
// "Failed to setup app: {}": the window could not be created or the setup hook failed.
std::string setup_failed_message(std::string_view description);

inline constexpr int kFatalExitStatus = 101;

}  // namespace kelvad::core
