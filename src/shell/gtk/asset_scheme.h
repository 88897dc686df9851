// The page's own URI scheme: kelvad://app/<path>, answered from the asset table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/asset_table.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace kelvad::shell::gtk {

inline constexpr std::string_view kScheme = "kelvad";
inline constexpr std::string_view kOrigin = "kelvad://app";
inline constexpr std::string_view kPageUrl = "kelvad://app/index.html";

// Whether the address lies in the page's own origin.
bool is_own_origin(std::string_view uri);

// The decoded bytes of the asset; none when its brotli stream is damaged or of another size.
std::optional<std::string> decode_asset(const config::Asset& asset);

// Registers the scheme as secure and CORS-enabled and serves it from the table.
void register_asset_scheme(WebKitWebContext* context, const config::AssetTable* table);

}  // namespace kelvad::shell::gtk
