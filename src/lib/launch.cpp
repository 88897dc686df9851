// Launch-argument parsing and the JSON form of the launch request.
#include "lib/launch.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

#include "engine/text/legacy.h"

namespace kelvad::core {

namespace {

struct ActionName {
  LaunchAction action;
  std::string_view flag;
};

// Each flag is compared whole, so "--extract" never matches "--extract-here". launch_action_name
// reads the same table.
constexpr std::array<ActionName, 6> kActions{{
    {LaunchAction::Open, "--open"},
    {LaunchAction::Extract, "--extract"},
    {LaunchAction::ExtractHere, "--extract-here"},
    {LaunchAction::Compress, "--compress"},
    {LaunchAction::CompressZip, "--compress-zip"},
    {LaunchAction::Compress7z, "--compress-7z"},
}};

}  // namespace

// The name is the flag with its two dashes removed. An action missing from the table falls back to
// "open".
std::string_view launch_action_name(LaunchAction action) {
  for (const auto& a : kActions) {
    if (a.action == action) return a.flag.substr(2);
  }
  return "open";
}

// Both Json objects keep insertion order, so "type" is written before "paths".
shell::Json launch_request_json(const LaunchRequest& request) {
  shell::Json out = shell::Json::object();
  out["type"] = std::string(launch_action_name(request.action));
  out["paths"] = request.paths;
  return out;
}

std::string utf8_lossy(std::string_view s) {
  return text::decode_utf8_lossy({reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

// Only the first argument starting with "--" is taken as the flag, even an unknown one. Any later
// argument starting with '-' is dropped, and so is an empty one. For example,
// ["--extract","a.zip","-v","--zip","b.zip"] gives Extract with paths a.zip and b.zip.
// ["--foo","a.zip"] keeps Open.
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

// A trace: "../a//b/" in "/x" joins to "/x/../a//b/", and the parts give "/x/../a/b". The loop
// runs to i == size, so the last part after the final '/' is still read. An empty part there adds
// nothing. A relative "./." with an empty cwd gives "".
std::string absolute_launch_path(std::string_view path, std::string_view cwd) {
  std::string joined(path);
  if (!path.starts_with('/') && !cwd.empty()) joined = std::string(cwd) + "/" + joined;
  std::string out = joined.starts_with('/') ? "/" : "";
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = std::min(joined.find('/', i), joined.size());
    std::string_view part = std::string_view(joined).substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    i = j + 1;
  }
  // An empty result is turned into ".".
  return out.empty() ? "." : out;
}

std::string working_dir_text() {
  // getcwd with a null buffer allocates the text, and unique_ptr frees it with free. Null on
  // failure gives an empty string.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? utf8_lossy(cwd.get()) : std::string();
}

}  // namespace kelvad::core
