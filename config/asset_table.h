// The embedded page: brotli-compressed files by request path, and the script-hash list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvad::config {

struct Asset {
  std::string_view path;
  std::string_view content_type;
  // Brotli stream (RFC 7932) of the file.
  std::span<const std::uint8_t> brotli;
  std::size_t decoded_size = 0;
};

struct AssetTable {
  // Sorted by path.
  std::span<const Asset> assets;
  // "'sha256-<Base64>'" of every script asset.
  std::span<const std::string_view> script_hashes;

  // Exact path, then path + ".html", path + "/index.html", and last "/index.html"; nullptr only
  // when the table has no page at all.
  const Asset* lookup(std::string_view path) const;
};

// The table the build generated from the page's output.
const AssetTable& embedded_assets();

}  // namespace kelvad::config
