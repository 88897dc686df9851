// JSON helpers of the core: compact text, and argument decoding in the JSON reader's words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "lib/shell_port.h"

namespace kelvad::core {

using Json = shell::Json;
// Objects built with this type keep their keys in ascending byte order.
using SortedJson = nlohmann::json;

// Compact text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string json_text(const Json& value);

// How the JSON reader names a value it did not expect: "unit value", "boolean `true`",
// "integer `-1`", "floating point `1.5`", `string "7"`, "sequence", "map".
std::string describe_value(const Json& value);
// "invalid type: {found}, expected {expected}".
std::string invalid_type(const Json& found, std::string_view expected);

// Decoders of one argument value; the error is the reader's detail text.
[[nodiscard]] Result<std::string> decode_text(const Json& value);
[[nodiscard]] Result<bool> decode_bool(const Json& value);
[[nodiscard]] Result<uint32_t> decode_task_id(const Json& value);
[[nodiscard]] Result<std::vector<std::string>> decode_text_list(const Json& value);

// Reads page arguments of one call by key, producing the dispatcher's argument errors.
class ArgReader {
 public:
  // args is the call's object, or nullptr when the call carried a bytes payload.
  ArgReader(std::string_view command, const Json* args) : command_(command), args_(args) {}

  [[nodiscard]] Result<std::string> text(std::string_view key) const;
  [[nodiscard]] Result<bool> boolean(std::string_view key) const;
  [[nodiscard]] Result<uint32_t> task_id(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
  // The value under a required key, for decoders of the caller's own (detail texts are wrapped).
  [[nodiscard]] Result<Json> required(std::string_view key) const;
  // "invalid args `{key}` for command `{command}`: {detail}".
  Error arg_error(std::string_view key, std::string_view detail) const;

 private:
  // nullptr when the key is absent; an error for a bytes payload.
  [[nodiscard]] Result<const Json*> find(std::string_view key) const;
  template <typename T, typename Decode>
  Result<T> required_as(std::string_view key, Decode decode) const;
  template <typename T, typename Decode>
  Result<std::optional<T>> optional_as(std::string_view key, Decode decode) const;

  std::string command_;
  const Json* args_;
};

}  // namespace kelvad::core
