// The one serialiser for every JSON value that goes into a script.
#pragma once

#include <string>

#include "lib/shell_port.h"

namespace kelvad::shell::gtk {

// Compact JSON; invalid UTF-8 in texts (a path from the file system) becomes U+FFFD instead of
// failing. JSON is a subset of JavaScript, so the text is a valid script expression.
inline std::string script_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kelvad::shell::gtk
