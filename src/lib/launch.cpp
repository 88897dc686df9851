// Launch-argument parsing and the JSON form of the launch request.
#include "lib/launch.h"

#include <array>
#include <utility>

namespace kelvad::core {

namespace {

struct ActionName {
  LaunchAction action;
  std::string_view flag;
};

constexpr std::array<ActionName, 6> kActions{{
    {LaunchAction::Open, "--open"},
    {LaunchAction::Extract, "--extract"},
    {LaunchAction::ExtractHere, "--extract-here"},
    {LaunchAction::Compress, "--compress"},
    {LaunchAction::CompressZip, "--compress-zip"},
    {LaunchAction::Compress7z, "--compress-7z"},
}};

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the length of the maximal
// invalid prefix that one U+FFFD replaces.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string_view launch_action_name(LaunchAction action) {
  for (const auto& a : kActions) {
    if (a.action == action) return a.flag.substr(2);
  }
  return "open";
}

shell::Json launch_request_json(const LaunchRequest& request) {
  shell::Json out = shell::Json::object();
  out["type"] = std::string(launch_action_name(request.action));
  out["paths"] = request.paths;
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 1;
    size_t n = utf8_sequence(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::optional<LaunchRequest> parse_launch_args(const std::vector<std::string>& args) {
  std::optional<std::string> flag;
  std::vector<std::string> paths;
  for (const auto& raw : args) {
    std::string arg = utf8_lossy(raw);
    if (!flag && arg.starts_with("--")) {
      flag = std::move(arg);
      continue;
    }
    if (arg.empty() || arg.front() == '-') continue;
    paths.push_back(std::move(arg));
  }
  if (paths.empty()) return std::nullopt;
  LaunchRequest request{LaunchAction::Open, std::move(paths)};
  if (flag) {
    for (const auto& a : kActions) {
      if (a.flag == *flag) request.action = a.action;
    }
  }
  return request;
}

}  // namespace kelvad::core
