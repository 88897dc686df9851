// Settings of the one window "main", in logical pixels.
#pragma once

#include <optional>
#include <string_view>

namespace kelvad::config {

struct Size {
  double width = 0;
  double height = 0;
};

struct MainWindowSettings {
  std::string_view label;
  // Request path of the page in the asset table.
  std::string_view page;
  std::string_view title;
  Size size;
  Size min_size;
  std::optional<Size> max_size;
  bool centered = true;
  bool visible = true;
  bool focused = true;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool file_drops = true;
  bool zoom_hotkeys = false;
};

const MainWindowSettings& main_window_settings();

}  // namespace kelvad::config
