// The compiled configuration, assembled once at start-up and read-only afterwards.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <cstdint>
#include <span>
#include <string_view>

#include "config/allow_list.h"
#include "config/asset_table.h"
#include "config/identity.h"
#include "config/window_settings.h"

namespace kelvad::config {

struct BuildSettings {
  // Relative to the configuration folder.
  std::string_view frontend_dist;
  std::string_view dev_url;
  std::string_view dev_host;
  std::uint16_t dev_port = 0;
};

struct BundleSettings {
  std::array<std::string_view, 3> icons;
};

struct AppContext {
  const AppIdentity* identity = nullptr;
  MainWindowSettings window;
  BuildSettings build;
  BundleSettings bundle;
  std::span<const std::uint8_t> default_icon;
  std::span<const AllowedCommand> allow_list;
  const AssetTable* assets = nullptr;
};

// Assembles the configuration around the asset table. Fails only on a constant that does not
// parse (a broken build): a version that is not major.minor.patch, a bad development address,
// a window label other than "main", or an icon of the wrong size. The error is its description.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context(const AssetTable& assets);

}  // namespace kelvad::config
