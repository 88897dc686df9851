// The command dispatcher: the twelve commands of the page by exact name.
#pragma once

#include <string>

#include "lib/shell_port.h"

namespace kelvad::core {

// Runs one of the twelve commands and answers the call (from this thread, or from a worker for
// reveal_path and open_url). False for any other name; the call is then left unanswered.
bool dispatch_command(shell::CommandCall call);

// "Command {} not found".
std::string command_not_found_text(const std::string& name);

// dispatch_command, answering "Command {} not found" itself for other names (the headless shell's
// and the driver's handler).
void handle_command(shell::CommandCall call);

}  // namespace kelvad::core
