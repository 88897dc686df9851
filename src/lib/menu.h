// The application menu as data, and the handler of its own items.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/shell_port.h"

namespace kelvad::core {

// What a standard item does; the shell maps each to its nearest action on its desktop.
enum class StandardAction { About, Services, Hide, HideOthers, ShowAll, Quit, Minimize, CloseWindow };

struct MenuItem {
  enum class Kind { Standard, Own, Separator };
  Kind kind = Kind::Separator;
  StandardAction action = StandardAction::About;  // Standard items only
  std::string id;                                 // own items only
  std::string title;                              // empty for a separator
  std::string accelerator;                        // "CmdOrCtrl+O"; empty for none or the standard one
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

// The three submenus in order. `app_name` is the name the system reports for the running
// application; an empty one leaves the standard titles at their first word.
std::vector<Submenu> build_app_menu(std::string_view app_name);

inline constexpr std::string_view kMenuOpenEvent = "menu-open";

// Sends "menu-open" with the payload as a JSON string.
[[nodiscard]] Result<void> emit_menu_open(shell::AppHandle& app, std::string_view payload);

// "open-archive" -> "archive", "pick-files" -> "files"; any other id does nothing.
void handle_menu_event(shell::AppHandle& app, const std::string& item_id);

}  // namespace kelvad::core
