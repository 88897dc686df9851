// Reaching the GTK main thread from any thread.
#pragma once

#include <functional>

namespace kelvad::shell::gtk {

// Runs the job once on the main loop at the given GLib priority; callable from any thread. A job
// that never runs (the loop has ended) is destroyed without being called.
void post_to_main(std::function<void()> job, int priority = 0 /* G_PRIORITY_DEFAULT */);

}  // namespace kelvad::shell::gtk
