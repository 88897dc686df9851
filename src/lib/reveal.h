// The two commands that hand work to the desktop: reveal a path, open an http(s) link.
#pragma once

#include <string>
#include <string_view>

#include "lib/shell_port.h"

namespace kelvad::core {

// "路径不存在" when the path's metadata cannot be read; else the shell's reveal_item.
[[nodiscard]] Result<void> reveal_path(shell::AppHandle& app, const std::string& path);
// True when the address begins with exactly "https://" or "http://".
bool is_http_url(std::string_view url);
// "仅允许 http(s) 链接" for any other address; else the shell's open_link.
[[nodiscard]] Result<void> open_url(shell::AppHandle& app, const std::string& url);

}  // namespace kelvad::core
