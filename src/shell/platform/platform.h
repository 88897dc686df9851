// Platform services both shells use: starting desktop tools, revealing an item, opening a link.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace kelvad::shell::platform {

// Starts argv[0], found through PATH, with argv as its arguments and no shell in between; the
// standard streams are inherited. Answers once the program has started, never waits for it: a
// thread of its own reaps it later and then calls on_exit (when given) with its wait status.
// A program that cannot be started answers the operating system's error text.
[[nodiscard]] Result<pid_t> start_program(const std::vector<std::string>& argv,
                                          std::function<void(int wait_status)> on_exit = {});

// Opens the address in the default browser with xdg-open.
[[nodiscard]] Result<void> open_link(const std::string& url);

// Asks the file manager over D-Bus (FileManager1.ShowItems) to show the item selected; when that
// call cannot be made or fails, opens the item's folder with xdg-open instead.
[[nodiscard]] Result<void> reveal_item(const std::string& path);

// "file://" and the absolute path with every byte but unreserved ones and '/' percent-encoded.
std::string file_uri(const std::string& absolute_path);

}  // namespace kelvad::shell::platform
