// The fence around every entry point that GLib, GTK or WebKit calls: an exception thrown below
// it would cross C frames and end the process (std::terminate), taking running tasks with it.
#pragma once

#include <cstdio>
#include <exception>
#include <utility>

namespace kelvad::shell::gtk {

// Runs the body; an exception is written to standard error and swallowed. True when the body
// ended normally, so that a caller can refuse what the body was doing.
template <typename Body>
bool guarded(const char* where, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvad: %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "kelvad: %s: unknown exception\n", where);
  }
  return false;
}

}  // namespace kelvad::shell::gtk
