// The command allow-list: the shell's default service sets plus the dialogs and window dragging.
#include "config/allow_list.h"

#include <algorithm>
#include <array>

namespace kelvad::config {

namespace {

constexpr std::string_view kMain = "main";

constexpr std::array kAllowList = std::to_array<AllowedCommand>({
    // application (8)
    {"app:name", kMain}, {"app:version", kMain}, {"app:shell_version", kMain},
    {"app:identifier", kMain}, {"app:bundle_type", kMain},
    {"app:supports_multiple_windows", kMain}, {"app:register_listener", kMain},
    {"app:remove_listener", kMain},
    // events (4)
    {"event:emit", kMain}, {"event:emit_to", kMain}, {"event:listen", kMain},
    {"event:unlisten", kMain},
    // window: 27 queries and the maximise toggle (28)
    {"window:get_all_windows", kMain}, {"window:scale_factor", kMain},
    {"window:inner_position", kMain}, {"window:outer_position", kMain},
    {"window:inner_size", kMain}, {"window:outer_size", kMain},
    {"window:is_fullscreen", kMain}, {"window:is_minimized", kMain},
    {"window:is_maximized", kMain}, {"window:is_focused", kMain},
    {"window:is_decorated", kMain}, {"window:is_resizable", kMain},
    {"window:is_maximizable", kMain}, {"window:is_minimizable", kMain},
    {"window:is_closable", kMain}, {"window:is_visible", kMain}, {"window:is_enabled", kMain},
    {"window:is_always_on_top", kMain}, {"window:title", kMain}, {"window:theme", kMain},
    {"window:current_monitor", kMain}, {"window:primary_monitor", kMain},
    {"window:available_monitors", kMain}, {"window:monitor_from_point", kMain},
    {"window:cursor_position", kMain}, {"window:activity_name", kMain},
    {"window:scene_identifier", kMain}, {"window:toggle_maximize", kMain},
    // web view (4)
    {"webview:get_all_webviews", kMain}, {"webview:position", kMain}, {"webview:size", kMain},
    {"webview:toggle_devtools", kMain},
    // paths (8)
    {"path:resolve_directory", kMain}, {"path:resolve", kMain}, {"path:normalize", kMain},
    {"path:join", kMain}, {"path:dirname", kMain}, {"path:extname", kMain},
    {"path:basename", kMain}, {"path:is_absolute", kMain},
    // images (5)
    {"image:new", kMain}, {"image:from_bytes", kMain}, {"image:from_path", kMain},
    {"image:rgba", kMain}, {"image:size", kMain},
    // menus (22)
    {"menu:new", kMain}, {"menu:append", kMain}, {"menu:prepend", kMain}, {"menu:insert", kMain},
    {"menu:remove", kMain}, {"menu:remove_at", kMain}, {"menu:items", kMain}, {"menu:get", kMain},
    {"menu:popup", kMain}, {"menu:create_default", kMain}, {"menu:set_as_app_menu", kMain},
    {"menu:set_as_window_menu", kMain}, {"menu:set_as_help_menu", kMain},
    {"menu:set_as_windows_menu", kMain}, {"menu:text", kMain}, {"menu:set_text", kMain},
    {"menu:is_enabled", kMain}, {"menu:set_enabled", kMain}, {"menu:set_accelerator", kMain},
    {"menu:is_checked", kMain}, {"menu:set_checked", kMain}, {"menu:set_icon", kMain},
    // tray (12)
    {"tray:new", kMain}, {"tray:get_by_id", kMain}, {"tray:remove_by_id", kMain},
    {"tray:set_icon", kMain}, {"tray:set_icon_as_template", kMain}, {"tray:set_menu", kMain},
    {"tray:set_show_menu_on_left_click", kMain}, {"tray:set_menu_on_left_click", kMain},
    {"tray:set_temp_dir_path", kMain}, {"tray:set_title", kMain}, {"tray:set_tooltip", kMain},
    {"tray:set_visible", kMain},
    // resources (1)
    {"resources:close", kMain},
    // added: native dialogs (3) and window dragging (1)
    {"dialog:message", kMain}, {"dialog:open", kMain}, {"dialog:save", kMain},
    {"window:start_dragging", kMain},
});
static_assert(kAllowList.size() == 96);

constexpr std::array<std::string_view, 11> kServiceGroups = {
    "app", "event", "window", "webview", "path", "image", "menu", "tray", "resources", "dialog",
    "shell"};

}  // namespace

std::span<const AllowedCommand> command_allow_list() { return kAllowList; }

bool command_allowed(std::string_view name, std::string_view window_label) {
  return std::ranges::any_of(kAllowList, [&](const AllowedCommand& c) {
    return c.name == name && c.window == window_label;
  });
}

bool is_shell_service_name(std::string_view name) {
  auto colon = name.find(':');
  if (colon == std::string_view::npos || colon + 1 == name.size()) return false;
  return std::ranges::find(kServiceGroups, name.substr(0, colon)) != kServiceGroups.end();
}

std::string command_not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed";
}

}  // namespace kelvad::config
