// build_app_context: identity, window, build and bundle settings, icon, allow-list and assets.
#include "config/app_context.h"

#include <charconv>
#include <string>


#include "config/window_icon.h"

namespace kelvad::config {

namespace {

template <typename T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr std::string_view kDevUrl = "http://localhost:5173";

Result<unsigned> parse_number(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return fail("invalid version number: " + std::string(text));
  }
  return value;
}

Result<SemVer> parse_version(std::string_view text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? text.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return fail("invalid version: " + std::string(text));
    auto n = parse_number(text.substr(0, dot));
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

// http://host:port with nothing after the port.
Result<BuildSettings> parse_dev_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return fail("invalid dev url: " + std::string(url));
  auto rest = url.substr(scheme.size());
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return fail("invalid dev url: " + std::string(url));
  auto port = parse_number(rest.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) return fail("invalid dev url: " + std::string(url));
  return BuildSettings{.frontend_dist = "../dist",
                       .dev_url = url,
                       .dev_host = rest.substr(0, colon),
                       .dev_port = static_cast<std::uint16_t>(*port)};
}

}  // namespace

std::expected<AppContext, std::string> build_app_context(const AssetTable& assets) {
  const AppIdentity& identity = app_identity();
  auto semver = parse_version(identity.version);
  if (!semver) return std::unexpected(semver.error());
  if (semver->major != identity.semver.major || semver->minor != identity.semver.minor ||
      semver->patch != identity.semver.patch) {
    return fail("version text and semantic version differ");
  }
  const MainWindowSettings& window = main_window_settings();
  if (window.label != "main") return fail("invalid window label pattern");
  auto build = parse_dev_url(kDevUrl);
  if (!build) return std::unexpected(build.error());
  auto icon = default_window_icon();
  if (icon.size() != kIconBytes) return fail("default window icon is not 512 x 512 RGBA");

  return AppContext{
      .identity = &identity,
      .window = window,
      .build = *build,
      .bundle = {{"icons/icon.ico", "icons/icon.icns", "icons/icon.png"}},
      .default_icon = icon,
      .allow_list = command_allow_list(),
      .assets = &assets,
  };
}

}  // namespace kelvad::config
