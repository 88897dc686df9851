// reveal_path and open_url: checks of their own, then the shell's platform services.
#include "lib/reveal.h"

#include <sys/stat.h>

namespace kelvad::core {

Result<void> reveal_path(shell::AppHandle& app, const std::string& path) {
  struct stat st;
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return fail("路径不存在");
  return app.reveal_item(path);
}

bool is_http_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

Result<void> open_url(shell::AppHandle& app, const std::string& url) {
  if (!is_http_url(url)) return fail("仅允许 http(s) 链接");
  return app.open_link(url);
}

}  // namespace kelvad::core
