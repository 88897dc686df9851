// post_to_main over g_idle_add_full.
#include "shell/gtk/main_thread.h"

#include <glib.h>

#include "shell/gtk/guard.h"

namespace kelvad::shell::gtk {

void post_to_main(std::function<void()> job, int priority) {
  // Boxed on the heap because GLib passes only a gpointer; the destroy notify deletes it even when
  // the loop ends first.
  auto* boxed = new std::function<void()>(std::move(job));
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        guarded("main-loop job", *static_cast<std::function<void()>*>(data));
        // Removing the source makes each posted job run at most once.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace kelvad::shell::gtk
