// The bridge's call messages as the page sends them: {"token", "call", "cmd", "args"} in JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/shell_port.h"

namespace kelvad::shell::gtk {

// Deeper than any call the page makes; a deeper message could exhaust the stack of the
// recursive code that copies or writes JSON.
inline constexpr std::size_t kMaxCallDepth = 128;

// True when no array or object in the JSON text nests deeper than `limit`; brackets inside
// strings do not count. The text need not be valid JSON.
bool json_depth_within(std::string_view text, std::size_t limit);

struct BridgeCall {
  // Chosen by the page; its answer carries it back.
  std::uint64_t id = 0;
  std::string cmd;
  // Always an object; an absent `args` is the empty object.
  Json args;
};

// The call in a message, or none when the message is not one: not JSON, too deep, not an
// object, another token, or a field of the wrong type.
std::optional<BridgeCall> read_bridge_call(std::string_view text, std::string_view token);

}  // namespace kelvad::shell::gtk
