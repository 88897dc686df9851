// The native dialog services: open, save and message dialogs, answered asynchronously.
#pragma once

#include "lib/shell_port.h"

typedef struct _GtkWindow GtkWindow;

namespace kelvad::shell::gtk {

// args {title, multiple, directory, filters, defaultPath}; answers null, a path, or a list of
// paths when `multiple` is true.
void open_dialog(GtkWindow* parent, const Json& args, Responder responder);
// args {title, defaultPath, filters}; answers null or the chosen path.
void save_dialog(GtkWindow* parent, const Json& args, Responder responder);
// args {title, message, kind}; answers null once closed.
void message_dialog(GtkWindow* parent, const Json& args, Responder responder);

}  // namespace kelvad::shell::gtk
