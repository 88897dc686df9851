// The application's identity: product name, version and description.
#pragma once

#include <string_view>

namespace kelvad::config {

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct AppIdentity {
  std::string_view product_name;
  // The text that app_version answers; semver holds the same value.
  std::string_view version;
  SemVer semver;
  std::string_view identifier;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

const AppIdentity& app_identity();

}  // namespace kelvad::config
