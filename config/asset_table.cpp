// Page-file lookup with the fallback to the page itself.
#include "config/asset_table.h"

#include <algorithm>
#include <string>

namespace kelvad::config {

const Asset* AssetTable::lookup(std::string_view path) const {
  auto exact = [&](std::string_view p) -> const Asset* {
    auto it = std::ranges::find(assets, p, &Asset::path);
    return it == assets.end() ? nullptr : &*it;
  };
  std::string p(path);
  for (const std::string& candidate : {p, p + ".html", p + "/index.html"}) {
    if (const Asset* a = exact(candidate)) return a;
  }
  return exact("/index.html");
}

}  // namespace kelvad::config
