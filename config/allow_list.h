// The shell services the page may call, each granted to the window "main" only.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kelvad::config {

struct AllowedCommand {
  // "group:command", the name the page invokes.
  std::string_view name;
  // The label of the window granted the command.
  std::string_view window;
};

// The 96 allowed commands, grouped by service.
std::span<const AllowedCommand> command_allow_list();

// Whether a window with this label may call the shell service.
bool command_allowed(std::string_view name, std::string_view window_label);

// Whether the name belongs to one of the shell's service groups ("window:close" does, allowed
// or not; "open_archive" and "nope:x" do not).
bool is_shell_service_name(std::string_view name);

// The refusal of a shell service outside the list: "Command {} not allowed".
std::string command_not_allowed_text(std::string_view name);

}  // namespace kelvad::config
