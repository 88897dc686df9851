// The identity constants compiled into the application.
#include "config/identity.h"

namespace kelvad::config {

const AppIdentity& app_identity() {
  static constexpr AppIdentity identity{
      .product_name = "kelvad",
      .version = "0.4.0",
      .semver = {0, 4, 0},
      .identifier = "org.kelvad.app",
      .authors = "",
      .description = "kelvad - 纯静轻快的解压缩工具",
      .package_name = "kelvad",
  };
  return identity;
}

}  // namespace kelvad::config
