// Task launchers, the registry, the task bodies and their events.
#include "lib/tasks.h"

#include <array>
#include <string_view>

#include "engine/detect.h"
#include "engine/io/file.h"

namespace kelvad::core {

namespace {

std::atomic<TaskId> g_next_task_id{1};

Result<std::string> field_text(const Json& v) { return decode_text(v); }

}  // namespace

TaskId next_task_id() { return g_next_task_id.fetch_add(1, std::memory_order_acq_rel); }

void TaskRegistry::insert(TaskId id, CancelFlag flag) {
  std::lock_guard lock(mu_);
  flags_[id] = std::move(flag);
}

bool TaskRegistry::cancel(TaskId id) {
  std::lock_guard lock(mu_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return false;
  it->second->store(true, std::memory_order_relaxed);
  return true;
}

Result<std::unique_ptr<ArchiveEngine>> open_engine_for(shell::AppHandle& app, const std::string& path) {
  auto opener = app.state().get<EngineOpener>();
  if (opener && opener->open) return opener->open(path);
  return open_engine(path);
}

Result<CompressArgs> read_compress_args(const Json& value) {
  CompressArgs out;
  if (value.is_array()) {
    size_t n = value.size();
    auto too_short = [&] {
      return fail("invalid length " + std::to_string(n) + ", expected struct CompressArgs with 4 elements");
    };
    if (n < 1) return too_short();
    auto sources = decode_text_list(value[0]);
    if (!sources) return fail(sources.error());
    out.sources = std::move(*sources);
    std::array<std::string*, 3> rest{&out.dest, &out.format, &out.level};
    for (size_t i = 0; i < rest.size(); ++i) {
      if (n < i + 2) return too_short();
      auto s = field_text(value[i + 1]);
      if (!s) return fail(s.error());
      *rest[i] = std::move(*s);
    }
    if (n > 4) return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    return out;
  }
  if (!value.is_object()) return fail(invalid_type(value, "struct CompressArgs"));

  // The reader visits members in ascending byte order of their keys.
  SortedJson sorted = value;
  bool have[4] = {false, false, false, false};
  for (const auto& [key, v] : sorted.items()) {
    const Json member = v;
    if (key == "sources") {
      auto sources = decode_text_list(member);
      if (!sources) return fail(sources.error());
      out.sources = std::move(*sources);
      have[0] = true;
      continue;
    }
    std::string* field = key == "dest" ? &out.dest : key == "format" ? &out.format : key == "level" ? &out.level : nullptr;
    if (!field) continue;
    auto s = field_text(member);
    if (!s) return fail(s.error());
    *field = std::move(*s);
    have[key == "dest" ? 1 : key == "format" ? 2 : 3] = true;
  }
  constexpr std::array<std::string_view, 4> kFields{"sources", "dest", "format", "level"};
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (!have[i]) return fail("missing field `" + std::string(kFields[i]) + "`");
  }
  return out;
}

Result<TaskId> start_extract(const std::shared_ptr<shell::AppHandle>& app, TaskRegistry& registry,
                             const std::string& path, const std::string& dest, std::optional<std::string> password,
                             std::optional<std::vector<std::string>> selection) {
  if (selection && selection->empty()) return fail("未选择任何条目");
  auto engine = open_engine_for(*app, path);
  if (!engine) return fail(engine.error());
  TaskId id = next_task_id();
  CancelFlag flag = make_cancel_flag();
  registry.insert(id, flag);
  if (auto made = create_dir_all(dest); !made) return fail(made.error().with_step("创建目标目录失败: "));

  auto job = std::make_shared<ExtractJob>(ExtractJob{app, dest, std::move(password), std::move(selection),
                                                     std::move(*engine), std::move(flag), id});
  app->spawn_blocking([job] { run_extract_task(std::move(*job)); });
  return id;
}

TaskId start_compress(const std::shared_ptr<shell::AppHandle>& app, TaskRegistry& registry, CompressArgs args,
                      std::optional<std::string> /*password: neither compressor takes one*/) {
  TaskId id = next_task_id();
  CancelFlag flag = make_cancel_flag();
  registry.insert(id, flag);
  auto job = std::make_shared<CompressJob>(CompressJob{app, std::move(args.format), std::move(args.level),
                                                       std::move(args.sources), std::move(args.dest),
                                                       std::move(flag), id});
  app->spawn_blocking([job] { run_compress_task(std::move(*job)); });
  return id;
}

namespace {

ProgressCallback progress_callback(const std::shared_ptr<shell::AppHandle>& app, TaskId id) {
  return [app, id](const ExtractProgress& p) { emit_progress(*app, id, p); };
}

}  // namespace

void run_extract_task(ExtractJob job) {
  ExtractRequest request{job.dest, job.password, job.selection, progress_callback(job.app, job.id), job.cancel};
  auto outcome = job.engine->extract(request);
  emit_task_done(*job.app, job.id, outcome);
}

int zip_level_index(const std::string& level) {
  if (level == "fast") return 0;
  if (level == "max") return 2;
  return 1;
}

void run_compress_task(CompressJob job) {
  auto progress = progress_callback(job.app, job.id);
  Result<ExtractSummary> outcome = fail("不支持的压缩格式");
  if (job.format == "7z") {
    outcome = compress_to_7z(job.sources, job.dest, progress, job.cancel);
  } else if (job.format == "zip") {
    outcome = compress_to_zip(job.sources, job.dest, zip_level_index(job.level), progress, job.cancel);
  }
  emit_task_done(*job.app, job.id, outcome);
}

SortedJson task_progress_payload(TaskId id, const ExtractProgress& p) {
  SortedJson out;
  out["taskId"] = id;
  out["processedBytes"] = p.processed_bytes;
  out["totalBytes"] = p.total_bytes;
  out["currentFile"] = p.current_file;
  out["filesDone"] = p.files_done;
  out["filesTotal"] = p.files_total;
  return out;
}

SortedJson task_done_payload(TaskId id, const Result<ExtractSummary>& outcome) {
  SortedJson out;
  out["taskId"] = id;
  out["ok"] = outcome.has_value();
  if (outcome) {
    SortedJson stats;
    stats["files"] = outcome->files;
    stats["dirs"] = outcome->dirs;
    stats["bytes"] = outcome->bytes;
    stats["outputDir"] = outcome->output_dir;
    out["stats"] = std::move(stats);
  } else {
    out["error"] = outcome.error().text();
  }
  return out;
}

void emit_progress(shell::AppHandle& app, TaskId id, const ExtractProgress& p) {
  (void)app.emit("task-progress", Json(task_progress_payload(id, p)));
}

void emit_task_done(shell::AppHandle& app, TaskId id, const Result<ExtractSummary>& outcome) {
  (void)app.emit("task-done", Json(task_done_payload(id, outcome)));
}

}  // namespace kelvad::core
