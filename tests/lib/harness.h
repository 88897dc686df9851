// A headless application with the core's managed state, and a scripted engine for listings.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.h"
#include "lib/launch.h"
#include "lib/tasks.h"
#include "shell/headless/headless_shell.h"

namespace kelvad::test {

using shell::Json;

// Lists what it is given; extraction reports one progress per file entry.
class ScriptedEngine : public ArchiveEngine {
 public:
  ArchiveFormat format = ArchiveFormat::Zip;
  std::vector<ArchiveEntry> entries;
  std::optional<std::string> list_error;
  // Extraction stops after its first report and waits for the cancel flag.
  bool wait_for_cancel = false;

  ArchiveFormat kind() const override { return format; }
  Result<std::vector<ArchiveEntry>> list() override {
    if (list_error) return fail(*list_error);
    return entries;
  }
  Result<ExtractSummary> extract(const ExtractRequest& r) override {
    ExtractSummary s{r.dest, 0, 0, 0};
    uint64_t total = 0;
    uint32_t files = 0;
    for (const auto& e : entries) {
      if (!e.is_dir) total += e.size, ++files;
    }
    for (const auto& e : entries) {
      if (r.cancelled()) return fail(cancelled_error());
      if (e.is_dir) {
        ++s.dirs;
        continue;
      }
      r.report({e.name, s.bytes, total, s.files, files});
      if (wait_for_cancel) {
        for (int i = 0; i < 1000 && !r.cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      s.bytes += e.size;
      ++s.files;
    }
    return s;
  }
};

// The headless shell with TaskRegistry, PendingLaunch and, unless real engines are asked for, an
// opener that hands out copies of `engine` for paths ending in ".zip" and fails with "no engine"
// otherwise.
class Harness {
 public:
  explicit Harness(std::optional<core::LaunchRequest> launch = std::nullopt, bool real_engines = false) {
    shell.state().manage(std::make_shared<core::TaskRegistry>());
    shell.state().manage(std::make_shared<core::PendingLaunch>(std::move(launch)));
    shell.set_handler(core::handle_command);
    if (real_engines) return;
    shell.state().manage(std::make_shared<core::EngineOpener>(core::EngineOpener{
        [this](const std::string& path) -> Result<std::unique_ptr<ArchiveEngine>> {
          if (!path.ends_with(".zip")) return fail("no engine");
          return std::make_unique<ScriptedEngine>(engine);
        }}));
  }
  ~Harness() { shell.app()->join_all(); }

  shell::headless::Answer call(const std::string& name, const Json& args) { return shell.call(name, args); }
  // The text the page receives: a result, or an error string.
  std::string answer_text(const std::string& name, const Json& args) {
    auto a = call(name, args);
    return (a.ok ? "ok " : "err ") + a.value.dump();
  }
  // The events of one task, once its "task-done" has arrived.
  std::vector<shell::headless::Event> task_events(uint64_t id) {
    std::string tag = "\"taskId\":" + std::to_string(id);
    auto of_task = [&](const shell::headless::Event& e) {
      return e.payload.find(tag + ",") != std::string::npos || e.payload.find(tag + "}") != std::string::npos;
    };
    shell.app()->wait_for_events([&](const std::vector<shell::headless::Event>& all) {
      for (const auto& e : all) {
        if (e.name == "task-done" && of_task(e)) return true;
      }
      return false;
    });
    std::vector<shell::headless::Event> out;
    for (auto& e : shell.app()->events()) {
      if (of_task(e)) out.push_back(e);
    }
    return out;
  }

  ScriptedEngine engine;
  shell::headless::HeadlessShell shell;
};

}  // namespace kelvad::test
