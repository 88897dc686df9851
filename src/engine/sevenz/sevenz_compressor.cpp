// The 7z compressor: sources in order, folders walked depth first, small files compressed on a
// bounded pool and written back in the walk's order.
#include "engine/sevenz/sevenz_compressor.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/io/file.h"
#include "engine/io/source_checks.h"
#include "engine/io/walker.h"
#include "engine/sevenz/sevenz_writer.h"

namespace kelvad {

namespace {

using sevenz::EncodedBlock;
using sevenz::EntryRecord;
using sevenz::Lzma2Encoder;
using sevenz::SevenZWriter;

// Files up to this size go to the pool: their match finder stays small (at most 1 MiB of
// dictionary, about 12 MiB per worker) and their block is held in memory until its turn.
constexpr uint64_t kPoolFileLimit = 1 << 20;
constexpr unsigned kMaxThreads = 16;
constexpr size_t kPendingPerThread = 4;

unsigned default_threads() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
  bool is(const struct stat& st) const { return known && st.st_dev == dev && st.st_ino == ino; }
  bool is(const WalkItem& it) const { return known && it.dev == dev && it.ino == ino; }
};

bool is_special(mode_t mode) { return !S_ISDIR(mode) && !S_ISREG(mode) && !S_ISLNK(mode); }

bool stat_path(const std::string& path, struct stat& st) {
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

class VectorSink : public sevenz::BlockSink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
  Result<void> put(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::vector<uint8_t>& out_;
};

// One file to compress on a worker; `result` is set once, under the pool's lock.
struct Job {
  File in;
  uint64_t size_hint = 0;
  std::optional<Result<EncodedBlock>> result;
};

// Workers, each with its own reused encoder, taking jobs in submission order.
class BlockPool {
 public:
  explicit BlockPool(unsigned threads) : threads_(threads) {}
  ~BlockPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
  }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  std::shared_ptr<Job> submit(File in, uint64_t size_hint) {
    auto job = std::make_shared<Job>();
    job->in = std::move(in);
    job->size_hint = size_hint;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(job);
    }
    // Started on first use, so that archives without small files cost no threads.
    if (workers_.size() < threads_) workers_.emplace_back([this] { run(); });
    work_.notify_one();
    return job;
  }

  Result<EncodedBlock> take(Job& job) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  void run() {
    Lzma2Encoder encoder;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      EncodedBlock block;
      block.bytes.reserve(static_cast<size_t>(job->size_hint / 2 + 64));
      VectorSink sink(block.bytes);
      auto info = encoder.encode(job->in, job->size_hint, sink);
      job->in = File();
      Result<EncodedBlock> result = info ? Result<EncodedBlock>(std::move(block)) : fail(info.error());
      if (info) result->info = *info;
      {
        std::lock_guard lock(mu_);
        job->result = std::move(result);
      }
      done_.notify_all();
    }
  }

  unsigned threads_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

class Compression {
 public:
  Compression(SevenZWriter& writer, const ProgressCallback& progress, const CancelFlag& cancel, Identity output,
              unsigned threads)
      : writer_(writer), progress_(progress), cancel_(cancel), output_(output),
        max_pending_(threads * kPendingPerThread) {
    if (threads > 1) pool_ = std::make_unique<BlockPool>(threads);
  }

  Result<void> add_source(const std::string& source) {
    if (is_cancelled(cancel_)) return fail(cancelled_error());
    struct stat st;
    bool exists = stat_path(source, st);
    if (exists && S_ISDIR(st.st_mode)) return add_folder(source);
    auto component = last_path_component(source);
    if (!component) return fail("无效的源路径");
    // A pipe would block the task on open; the archive itself would read into itself.
    if (exists && (is_special(st.st_mode) || output_.is(st))) return {};
    std::string name = entry_name_text(*component);
    report(name);
    EntryRecord record = sevenz::entry_record(name, source);
    auto in = File::open_read(source);
    if (!in) return fail(in.error());
    auto size = in->size();
    if (!size) return fail(size.error());
    if (auto r = add_file(std::move(record), std::move(*in), *size); !r) return r;
    bytes_ += *size;
    ++files_;
    return {};
  }

  // Writes every block still in flight, in order.
  Result<void> drain() {
    while (!pending_.empty())
      if (auto r = write_front(); !r) return r;
    return {};
  }

  ExtractSummary summary(const std::string& dest) const { return {dest, bytes_, files_, 0}; }

 private:
  struct Pending {
    EntryRecord record;
    std::shared_ptr<Job> job;  // none for a folder
  };

  Result<void> add_folder(const std::string& source) {
    // Items are named below the folder's own name; a source without one (the root, ".") names
    // them relative to itself, so that no entry starts with "." or "..".
    std::string component = last_path_component(source).value_or("");
    Walker walk(source);
    while (auto next = walk.next()) {
      if (is_cancelled(cancel_)) return fail(cancelled_error());
      if (!*next) return fail(next->error().text());
      const WalkItem& item = **next;
      std::string rel = component.empty() ? item.rel : item.rel.empty() ? component : component + "/" + item.rel;
      if (rel.empty()) continue;
      if (item.type == WalkType::Other || output_.is(item)) continue;
      if (item.type == WalkType::Symlink) {
        struct stat target;
        if (!stat_path(item.path, target) || !(S_ISREG(target.st_mode) || S_ISDIR(target.st_mode)) ||
            output_.is(target))
          continue;
      }
      rel = entry_name_text(rel);
      report(rel);
      EntryRecord record = sevenz::entry_record(rel, item.path);
      if (item.type == WalkType::Directory) {
        record.is_dir = true;
        add_folder_entry(std::move(record));
        continue;
      }
      // A link to a folder is stored as a folder entry, yet counted as an item added.
      if (record.is_dir) {
        add_folder_entry(std::move(record));
      } else {
        auto in = File::open_read(item.path);
        if (!in) return fail(in.error());
        auto size = in->size();
        if (!size) return fail(size.error());
        if (auto r = add_file(std::move(record), std::move(*in), *size); !r) return r;
      }
      bytes_ += item.size;
      ++files_;
    }
    return {};
  }

  void report(const std::string& name) {
    if (progress_) progress_(ExtractProgress{name, bytes_, 0, files_, 0});
  }

  void add_folder_entry(EntryRecord record) {
    if (pending_.empty()) {
      writer_.add_folder(record);
    } else {
      pending_.push_back({std::move(record), nullptr});
    }
  }

  Result<void> add_file(EntryRecord record, File in, uint64_t size) {
    ::posix_fadvise(in.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (pool_ && size <= kPoolFileLimit) {
      pending_.push_back({std::move(record), pool_->submit(std::move(in), size)});
      while (pending_.size() > max_pending_)
        if (auto r = write_front(); !r) return r;
      return {};
    }
    // A larger file streams straight into the archive once everything before it is written.
    if (auto r = drain(); !r) return r;
    if (auto r = writer_.add_file(record, in, size); !r) return fail(r.error().with_step("写入 7Z 失败: "));
    return {};
  }

  Result<void> write_front() {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    if (!p.job) {
      writer_.add_folder(p.record);
      return {};
    }
    auto block = pool_->take(*p.job);
    Result<void> written = block ? writer_.add_encoded(p.record, *block)
                                 : fail(sevenz::entry_failure(p.record.name, block.error()));
    if (written) return {};
    // What was submitted after the failed item is never added.
    pending_.clear();
    return fail(written.error().with_step("写入 7Z 失败: "));
  }

  SevenZWriter& writer_;
  const ProgressCallback& progress_;
  const CancelFlag& cancel_;
  Identity output_;
  size_t max_pending_;
  std::deque<Pending> pending_;
  std::unique_ptr<BlockPool> pool_;  // declared last: its workers stop before the queue goes
  uint64_t bytes_ = 0;
  uint32_t files_ = 0;
};

}  // namespace

Result<ExtractSummary> compress_to_7z(const std::vector<std::string>& sources, const std::string& dest,
                                      const ProgressCallback& progress, const CancelFlag& cancel, unsigned threads) {
  if (auto r = refuse_output_among_sources(sources, dest); !r) return fail(r.error());
  auto writer = SevenZWriter::create(dest);
  if (!writer) return fail(writer.error().with_step("创建 7Z 失败: "));
  Identity output;
  struct stat st;
  if (::fstat(writer->file().fd(), &st) == 0) output = {st.st_dev, st.st_ino, true};

  if (threads == 0) threads = default_threads();
  Compression job(*writer, progress, cancel, output, std::min(threads, kMaxThreads));
  Result<void> added;
  for (const std::string& source : sources) {
    added = job.add_source(source);
    if (!added) break;
  }
  // Blocks in flight come before the item that ended the call, so their failure comes first.
  if (auto drained = job.drain(); !drained) added = std::move(drained);
  if (!added) {
    // An early end still leaves a readable archive of the entries completed so far.
    if (auto r = writer->finish(); !r)
      std::fprintf(stderr, "7z writer could not finish: %s\n", r.error().text().c_str());
    return fail(added.error());
  }
  if (auto r = writer->finish(); !r) return fail(r.error().with_step("完成 7Z 失败: "));
  return job.summary(dest);
}

}  // namespace kelvad
