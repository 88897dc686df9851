// The compiled settings of the window "main".
#include "config/window_settings.h"

namespace kelvad::config {

const MainWindowSettings& main_window_settings() {
  static const MainWindowSettings settings{
      .label = "main",
      .page = "/index.html",
      .title = "Kelvad 柯维达",
      .size = {680, 470},
      .min_size = {560, 400},
      .max_size = std::nullopt,
  };
  return settings;
}

}  // namespace kelvad::config
