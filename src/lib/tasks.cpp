// Task launchers, the registry, the task bodies and their events.
#include "lib/tasks.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "engine/detect.h"
#include "engine/io/file.h"
#include "lib/json_writer.h"

namespace kelvad::core {

namespace {

// Counter behind next_task_id. The first id drawn is 1, not the 0 that ExtractJob and CompressJob
// give their id field by default.
std::atomic<TaskId> g_next_task_id{1};

// A job whose thread cannot start ends its task with a failure.
void spawn_task(const std::shared_ptr<shell::AppHandle>& app, TaskId id, std::function<void()> body) {
  // If the job's thread cannot start, the exception is caught here and becomes that id's task-done
  // failure. The launcher still returns the id, and the page hears of the failure through the
  // event.
  try {
    app->spawn_blocking(std::move(body));
  } catch (const std::exception& e) {
    emit_task_done(*app, id, fail(thread_start_error(e)));
  }
}

}  // namespace

// Only a system_error of the generic or system category carries an operating-system code that
// os_error can render. Codes of other categories mean something else, so they fall back to what().
// For example, std::thread out of threads throws errc::resource_unavailable_try_again in the
// generic category, which becomes os_error of that errno.
Error thread_start_error(const std::exception& e) {
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    const auto& category = sys->code().category();
    if (category == std::generic_category() || category == std::system_category()) return os_error(sys->code().value());
  }
  return Error(e.what());
}

// fetch_add returns the value before the increment, so concurrent callers each get a distinct id:
// the first call yields 1 and leaves 2 behind.
TaskId next_task_id() { return g_next_task_id.fetch_add(1, std::memory_order_acq_rel); }

// Assignment rather than emplace, so inserting an id that is already present replaces its earlier
// flag.
void TaskRegistry::insert(TaskId id, CancelFlag flag) {
  std::lock_guard lock(mu_);
  flags_[id] = std::move(flag);
}

// Succeeds for any id ever inserted, including one whose task has already ended, because entries
// are never erased. Relaxed order is enough since only the flag itself is published.
bool TaskRegistry::cancel(TaskId id) {
  std::lock_guard lock(mu_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return false;
  it->second->store(true, std::memory_order_relaxed);
  return true;
}

// The lock is held across the loop, so an insert that races with quitting lands either before the
// loop (and is cancelled) or after it.
void TaskRegistry::cancel_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, flag] : flags_) flag->store(true, std::memory_order_relaxed);
}

// A registered EngineOpener is used only when its function is non-empty. With no opener, or an
// empty one, the built-in open_engine is used.
Result<std::unique_ptr<ArchiveEngine>> open_engine_for(shell::AppHandle& app, const std::string& path) {
  auto opener = app.state().get<EngineOpener>();
  if (opener && opener->open) return opener->open(path);
  return open_engine(path);
}

Result<CompressArgs> read_compress_args(const Json& value) {
  // The fields in declaration order; the array form lists them in this order too.
  constexpr std::array<std::string_view, 4> kFields{"sources", "dest", "format", "level"};
  CompressArgs out;
  // Slot 0 is null because sources is a list, not a text. read_field branches on i == 0 before it
  // indexes texts, so that slot is never dereferenced.
  const std::array<std::string*, 4> texts{nullptr, &out.dest, &out.format, &out.level};
  auto read_field = [&](size_t i, const Json& v) -> Result<void> {
    if (i == 0) {
      auto sources = decode_text_list(v);
      if (!sources) return fail(sources.error());
      out.sources = std::move(*sources);
    } else {
      auto text = decode_text(v);
      if (!text) return fail(text.error());
      *texts[i] = std::move(*text);
    }
    return {};
  };

  // Positional form. Elements are decoded in order before the length is judged. With 3 elements,
  // elements 0 to 2 are decoded and then i = 3 fails with "invalid length 3". With 5, all four are
  // read and then the "fewer elements" error follows. A bad early element therefore wins over a
  // length error.
  if (value.is_array()) {
    const size_t n = value.size();
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (i >= n) return fail("invalid length " + std::to_string(n) + ", expected struct CompressArgs with 4 elements");
      if (auto read = read_field(i, value[i]); !read) return fail(read.error());
    }
    if (n > kFields.size()) return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    return out;
  }
  // Anything neither array nor object, such as a string or null, fails as the wrong type.
  if (!value.is_object()) return fail(invalid_type(value, "struct CompressArgs"));

  // The reader visits the members in ascending byte order of their keys.
  const SortedJson sorted = value;
  std::array<bool, 4> seen{};
  // Byte order visits dest, format, level, then sources. So if both dest and sources are
  // malformed, the dest error is the one reported. Keys not among the four are skipped without
  // error.
  for (const auto& [key, member] : sorted.items()) {
    auto at = std::find(kFields.begin(), kFields.end(), key);
    if (at == kFields.end()) continue;
    auto i = static_cast<size_t>(at - kFields.begin());
    if (auto read = read_field(i, Json(member)); !read) return fail(read.error());
    seen[i] = true;
  }
  // Missing fields are checked only after every present field has decoded, so a type error
  // outranks a missing field. Missing fields are reported in declaration order, sources first.
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i]) return fail("missing field `" + std::string(kFields[i]) + "`");
  }
  return out;
}

Result<TaskId> start_extract(const std::shared_ptr<shell::AppHandle>& app, TaskRegistry& registry,
                             const std::string& path, const std::string& dest, std::optional<std::string> password,
                             std::optional<std::vector<std::string>> selection) {
  // An empty selection is refused before any engine is opened or id drawn. Only an absent
  // selection passes as nullopt.
  if (selection && selection->empty()) return fail("未选择任何条目");
  // The archive is opened first, so a path that cannot be opened fails the call itself rather than
  // producing a task-done.
  auto engine = open_engine_for(*app, path);
  if (!engine) return fail(engine.error());
  TaskId id = next_task_id();
  CancelFlag flag = make_cancel_flag();
  registry.insert(id, flag);
  // with_step puts the given text before the error's own text.
  if (auto made = create_dir_all(dest); !made) return fail(made.error().with_step("创建目标目录失败: "));

  // ExtractJob holds a unique_ptr and cannot be copied, but std::function needs a copyable
  // callable. Sharing the job through a shared_ptr makes the lambda copyable.
  auto job = std::make_shared<ExtractJob>(ExtractJob{app, dest, std::move(password), std::move(selection),
                                                     std::move(*engine), std::move(flag), id});
  // The body moves the job out of the shared object, so it must run at most once.
  spawn_task(app, id, [job] { run_extract_task(std::move(*job)); });
  return id;
}

// No validation happens here. An unknown format or failed compression reaches the page only as
// task-done.
TaskId start_compress(const std::shared_ptr<shell::AppHandle>& app, TaskRegistry& registry, CompressArgs args,
                      std::optional<std::string> /*password: neither compressor takes one*/) {
  TaskId id = next_task_id();
  CancelFlag flag = make_cancel_flag();
  registry.insert(id, flag);
  auto job = std::make_shared<CompressJob>(CompressJob{app, std::move(args.format), std::move(args.level),
                                                       std::move(args.sources), std::move(args.dest),
                                                       std::move(flag), id});
  spawn_task(app, id, [job] { run_compress_task(std::move(*job)); });
  return id;
}

namespace {

// The AppHandle shared_ptr is captured by value, so the handle stays alive for as long as the task
// thread can call the callback.
ProgressCallback progress_callback(const std::shared_ptr<shell::AppHandle>& app, TaskId id) {
  return [app, id](const ExtractProgress& p) { emit_progress(*app, id, p); };
}

}  // namespace

void run_extract_task(ExtractJob job) {
  // The cancel flag passed here is the same object the registry stores, so TaskRegistry::cancel
  // for this id reaches the running extraction.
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
  // Starts as a failure, so any format other than exactly "7z" or "zip" ends in an error
  // task-done. The match is case-sensitive: "ZIP" falls through.
  Result<ExtractSummary> outcome = fail("不支持的压缩格式");
  if (job.format == "7z") {
    outcome = compress_to_7z(job.sources, job.dest, progress, job.cancel);
  } else if (job.format == "zip") {
    // Level matters only for zip. 7z ignores job.level.
    outcome = compress_to_zip(job.sources, job.dest, zip_level_index(job.level), progress, job.cancel);
  }
  emit_task_done(*job.app, job.id, outcome);
}

// Written straight to text: one progress event per reported file must cost next to nothing
// beside the file it reports.
std::string task_progress_payload(TaskId id, const ExtractProgress& p) {
  std::string out;
  // The fixed text is 85 characters plus the string's two quotes, and the rest of the 112 covers
  // typical numbers. Escapes or long numbers simply grow the string.
  out.reserve(112 + p.current_file.size());
  // Keys are written in ascending byte order: currentFile < filesDone < filesTotal <
  // processedBytes < taskId < totalBytes. Note that "taskId" sorts before "totalBytes" because 'a'
  // < 'o'.
  out += "{\"currentFile\":";
  append_json_string(out, p.current_file);
  out += ",\"filesDone\":";
  append_json_uint(out, p.files_done);
  out += ",\"filesTotal\":";
  append_json_uint(out, p.files_total);
  out += ",\"processedBytes\":";
  append_json_uint(out, p.processed_bytes);
  out += ",\"taskId\":";
  append_json_uint(out, id);
  out += ",\"totalBytes\":";
  append_json_uint(out, p.total_bytes);
  out += '}';
  return out;
}

// Keys stay in byte order on both branches: error < ok < taskId, and ok < stats < taskId. For
// example, success gives
// {"ok":true,"stats":{"bytes":10,"dirs":1,"files":2,"outputDir":"/x"},"taskId":3}.
std::string task_done_payload(TaskId id, const Result<ExtractSummary>& outcome) {
  std::string out;
  if (outcome) {
    out += "{\"ok\":true,\"stats\":{\"bytes\":";
    append_json_uint(out, outcome->bytes);
    out += ",\"dirs\":";
    append_json_uint(out, outcome->dirs);
    out += ",\"files\":";
    append_json_uint(out, outcome->files);
    out += ",\"outputDir\":";
    append_json_string(out, outcome->output_dir);
    out += "},\"taskId\":";
  } else {
    out += "{\"error\":";
    append_json_string(out, outcome.error().text());
    out += ",\"ok\":false,\"taskId\":";
  }
  append_json_uint(out, id);
  out += '}';
  return out;
}

// The emit result is discarded. An event that cannot be delivered does not stop or change the
// task.
void emit_progress(shell::AppHandle& app, TaskId id, const ExtractProgress& p) {
  (void)app.emit_text("task-progress", task_progress_payload(id, p));
}

void emit_task_done(shell::AppHandle& app, TaskId id, const Result<ExtractSummary>& outcome) {
  (void)app.emit_text("task-done", task_done_payload(id, outcome));
}

}  // namespace kelvad::core
