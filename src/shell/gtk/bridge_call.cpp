// Reading the bridge's call messages without trusting any field.
#include "shell/gtk/bridge_call.h"

namespace kelvad::shell::gtk {

// Counts open brackets outside strings without parsing. A backslash skips the next character, so
// \" does not end a string. Closers at depth 0 are ignored. Example: {"a":[["]"]]} peaks at depth
// 3, and the "]" inside the string is not counted.
bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<BridgeCall> read_bridge_call(std::string_view text, std::string_view token) {
  // Depth is checked before parsing, so the recursive parser never sees over-deep text.
  if (!json_depth_within(text, kMaxCallDepth)) return std::nullopt;
  // Exceptions are off: bad text yields a discarded value. That value is not an object, so the
  // next test rejects it.
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> const Json* {
    auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
  };
  const Json* sent_token = field("token");
  const Json* id = field("call");
  const Json* cmd = field("cmd");
  const Json* args = field("args");
  if (!sent_token || !sent_token->is_string() || sent_token->get_ref<const std::string&>() != token) {
    return std::nullopt;
  }
  // Requiring an unsigned integer rejects negative, fractional and string ids.
  if (!id || !id->is_number_unsigned() || !cmd || !cmd->is_string()) return std::nullopt;
  if (args && !args->is_object()) return std::nullopt;
  BridgeCall call;
  call.id = id->get<std::uint64_t>();
  call.cmd = cmd->get<std::string>();
  // The message is local and about to be dropped, so args is moved out rather than copied.
  call.args = args ? std::move(message["args"]) : Json::object();
  return call;
}

}  // namespace kelvad::shell::gtk
