// The application menu rendered as a GTK menu bar.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/menu.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace kelvad::shell::gtk {

struct MenuActions {
  std::function<void(const std::string& id)> own;
  std::function<void(core::StandardAction)> standard;
};

// Whether this desktop has a meaning for the standard item; the others are shown insensitive.
bool standard_action_available(core::StandardAction action);

// The menu bar widget (floating) with its keys in `accel`; an error names what could not be built.
[[nodiscard]] Result<GtkWidget*> build_menu_bar(const std::vector<core::Submenu>& menu, GtkAccelGroup* accel,
                                                MenuActions actions);

}  // namespace kelvad::shell::gtk
