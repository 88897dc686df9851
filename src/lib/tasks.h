// Background tasks: ids, the registry of cancel flags, the launchers and the task bodies.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "lib/json_args.h"
#include "lib/shell_port.h"

namespace kelvad::core {

using TaskId = uint32_t;

// The text of a thread that could not start (std::thread throws std::system_error when the
// process is out of threads): the operating system's text. Such an exception must never reach the
// event loop, which would end the app.
Error thread_start_error(const std::exception& e);

// Draws the next id of the process-wide counter, which starts at 1; shared by both task kinds.
TaskId next_task_id();

// Managed state: task id -> cancel flag. Entries are never removed.
class TaskRegistry {
 public:
  void insert(TaskId id, CancelFlag flag);
  // Sets the flag of a registered id; false when the id was never registered.
  bool cancel(TaskId id);
  // Sets every registered flag: the application is quitting.
  void cancel_all();

 private:
  std::mutex mu_;
  std::unordered_map<TaskId, CancelFlag> flags_;
};

// Opens the engine for a path. Managed state when registered; open_engine otherwise.
struct EngineOpener {
  std::function<Result<std::unique_ptr<ArchiveEngine>>(const std::string& path)> open;
};
[[nodiscard]] Result<std::unique_ptr<ArchiveEngine>> open_engine_for(shell::AppHandle& app, const std::string& path);

struct CompressArgs {
  std::vector<std::string> sources;
  std::string dest;
  std::string format;
  std::string level;
};

// Decodes the `args` value of compress_files; the error is the reader's detail text.
[[nodiscard]] Result<CompressArgs> read_compress_args(const Json& value);

struct ExtractJob {
  std::shared_ptr<shell::AppHandle> app;
  std::string dest;
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> selection;
  std::unique_ptr<ArchiveEngine> engine;
  CancelFlag cancel;
  TaskId id = 0;
};

struct CompressJob {
  std::shared_ptr<shell::AppHandle> app;
  std::string format;
  std::string level;
  std::vector<std::string> sources;
  std::string dest;
  CancelFlag cancel;
  TaskId id = 0;
};

[[nodiscard]] Result<TaskId> start_extract(const std::shared_ptr<shell::AppHandle>& app, TaskRegistry& registry,
                                           const std::string& path, const std::string& dest,
                                           std::optional<std::string> password,
                                           std::optional<std::vector<std::string>> selection);
// Never fails: every problem surfaces in the task's "task-done".
TaskId start_compress(const std::shared_ptr<shell::AppHandle>& app, TaskRegistry& registry, CompressArgs args,
                      std::optional<std::string> password);

void run_extract_task(ExtractJob job);
void run_compress_task(CompressJob job);

// "fast" 0, "max" 2, anything else 1.
int zip_level_index(const std::string& level);

// The two compressors, behind one seam each.
[[nodiscard]] Result<ExtractSummary> compress_to_zip(const std::vector<std::string>& sources, const std::string& dest,
                                                     int level_index, const ProgressCallback& progress,
                                                     const CancelFlag& cancel);
[[nodiscard]] Result<ExtractSummary> compress_to_7z(const std::vector<std::string>& sources, const std::string& dest,
                                                    const ProgressCallback& progress, const CancelFlag& cancel);

// The events' payloads as the page receives them: compact JSON, keys in ascending byte order.
std::string task_progress_payload(TaskId id, const ExtractProgress& p);
std::string task_done_payload(TaskId id, const Result<ExtractSummary>& outcome);
void emit_progress(shell::AppHandle& app, TaskId id, const ExtractProgress& p);
void emit_task_done(shell::AppHandle& app, TaskId id, const Result<ExtractSummary>& outcome);

}  // namespace kelvad::core
