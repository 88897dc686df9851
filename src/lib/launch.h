// The launch request read from the command line, and the managed state that keeps it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/shell_port.h"

namespace kelvad::core {

enum class LaunchAction { Open, Extract, ExtractHere, Compress, CompressZip, Compress7z };

// The flag without its two leading dashes: "open", "extract", "extract-here", ...
std::string_view launch_action_name(LaunchAction action);

struct LaunchRequest {
  LaunchAction action = LaunchAction::Open;
  // At least one, as given on the command line after the text conversion; start-up then makes
  // each absolute with absolute_launch_path.
  std::vector<std::string> paths;

  bool operator==(const LaunchRequest&) const = default;
};

// {"type":..., "paths":[...]}, in that order.
shell::Json launch_request_json(const LaunchRequest& request);

// Text of one process argument: valid UTF-8 unchanged, each invalid sequence as U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The process arguments after the program path -> the request, or none when no path is given.
std::optional<LaunchRequest> parse_launch_args(const std::vector<std::string>& args);

// A launch path made absolute against cwd (when it is relative and cwd is known) and cleaned
// lexically: "." components and repeated or trailing separators go, ".." stays, links are not
// resolved. "/x/./b.zip" gives "/x/b.zip"; "a.zip" in /x gives "/x/a.zip".
std::string absolute_launch_path(std::string_view path, std::string_view cwd);

// The working folder as text (U+FFFD for invalid UTF-8); empty when it cannot be read.
std::string working_dir_text();

// Managed state: set once at start-up, read under its lock, never cleared.
class PendingLaunch {
 public:
  explicit PendingLaunch(std::optional<LaunchRequest> request) : request_(std::move(request)) {}
  std::optional<LaunchRequest> read() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<LaunchRequest> request_;
};

}  // namespace kelvad::core
