// The 7z compressor: sources in order, folders walked depth first, small files compressed on a
// bounded pool and written back in the walk's order.
#include "engine/sevenz/sevenz_compressor.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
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

using sevenz::BlockInfo;
using sevenz::EntryRecord;
using sevenz::Lzma2Encoder;
using sevenz::SevenZWriter;

constexpr unsigned kMaxThreads = 16;
constexpr size_t kPendingPerThread = 4;
// A block waiting for its turn holds at most this much of its compressed bytes; its worker then
// waits, so a large file is never held whole.
constexpr size_t kBufferedPerJob = 4 << 20;
// What the workers' encoders may take together: five 8 MiB dictionaries, or many small ones.
constexpr uint64_t kEncoderMemoryBudget = 512ull << 20;
// A worker keeps its encoder's tables only up to this dictionary, so that an idle worker does not
// hold a large match finder that the budget no longer counts.
constexpr uint64_t kKeptDictionary = 1 << 20;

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

// One file compressed on a worker. The fields below `memory` are guarded by the pool's lock.
struct Job {
  File in;
  uint64_t size_hint = 0;
  uint64_t memory = 0;
  std::deque<std::vector<uint8_t>> chunks;  // compressed bytes not yet written
  size_t buffered = 0;
  bool abandoned = false;  // the writer will never take it: stop as soon as possible
  std::optional<Result<BlockInfo>> result;
};

// Workers, each with its own reused encoder, taking jobs strictly in submission order. The oldest
// unwritten job is therefore always running or done: the writer drains its bytes while later jobs
// fill their bounded buffers and wait, so the pool never stalls.
class BlockPool {
 public:
  explicit BlockPool(unsigned threads) : threads_(threads) {}
  ~BlockPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    space_.notify_all();
    for (auto& t : workers_) t.join();
  }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Queues a file; none when no worker runs (a thread could not be started), and the caller
  // compresses it itself.
  std::shared_ptr<Job> submit(File& in, uint64_t size_hint) {
    // Started on first use, so that archives of folders alone cost no threads.
    if (workers_.size() < threads_) {
      try {
        workers_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        threads_ = static_cast<unsigned>(workers_.size());
      }
    }
    if (workers_.empty()) return nullptr;
    auto job = std::make_shared<Job>();
    job->in = std::move(in);
    job->size_hint = size_hint;
    job->memory = Lzma2Encoder::memory_for(size_hint);
    {
      std::lock_guard lock(mu_);
      queue_.push_back(job);
    }
    work_.notify_all();
    return job;
  }

  // Hands the job's compressed bytes to `put` as they come, then gives its result.
  template <typename Put>
  Result<BlockInfo> drain(Job& job, Put&& put) {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return !job.chunks.empty() || job.result.has_value(); });
      if (job.chunks.empty()) return std::move(*job.result);
      std::vector<uint8_t> chunk = std::move(job.chunks.front());
      job.chunks.pop_front();
      job.buffered -= chunk.size();
      lock.unlock();
      space_.notify_all();
      Result<void> r = put(std::span<const uint8_t>(chunk));
      lock.lock();
      if (!r) {
        job.abandoned = true;
        space_.notify_all();
        return fail(r.error());
      }
    }
  }

  void abandon(Job& job) {
    {
      std::lock_guard lock(mu_);
      job.abandoned = true;
    }
    space_.notify_all();
  }

 private:
  // Where a worker's encoder writes: the job's buffer, waiting while it is full.
  class JobSink : public sevenz::BlockSink {
   public:
    JobSink(BlockPool& pool, Job& job) : pool_(pool), job_(job) {}
    Result<void> put(std::span<const uint8_t> bytes) override {
      std::unique_lock lock(pool_.mu_);
      pool_.space_.wait(lock, [&] {
        return job_.buffered < kBufferedPerJob || job_.abandoned || pool_.stopping_;
      });
      if (job_.abandoned || pool_.stopping_) return fail(cancelled_error());
      job_.chunks.emplace_back(bytes.begin(), bytes.end());
      job_.buffered += bytes.size();
      lock.unlock();
      pool_.ready_.notify_all();
      return {};
    }

   private:
    BlockPool& pool_;
    Job& job_;
  };

  void run() {
    Lzma2Encoder encoder;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        // The budget is checked for the front job only, so jobs still start in order; a job
        // larger than the whole budget runs alone.
        work_.wait(lock, [&] {
          return stopping_ || (!queue_.empty() && (in_use_ == 0 || in_use_ + queue_.front()->memory <=
                                                                         kEncoderMemoryBudget));
        });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        in_use_ += job->memory;
      }
      Result<BlockInfo> result = encode(encoder, *job);
      job->in = File();
      if (Lzma2Encoder::dictionary_for(job->size_hint) > kKeptDictionary) encoder.release();
      {
        std::lock_guard lock(mu_);
        in_use_ -= job->memory;
        job->result = std::move(result);
      }
      ready_.notify_all();
      work_.notify_all();
    }
  }

  Result<BlockInfo> encode(Lzma2Encoder& encoder, Job& job) {
    try {
      JobSink sink(*this, job);
      return encoder.encode(job.in, job.size_hint, sink);
    } catch (const std::bad_alloc&) {
      return fail(os_error(ENOMEM));
    }
  }

  unsigned threads_;
  std::mutex mu_;
  std::condition_variable work_;   // a job was queued, or memory was freed
  std::condition_variable ready_;  // a job has bytes or a result
  std::condition_variable space_;  // a job's buffer has room, or it was abandoned
  std::deque<std::shared_ptr<Job>> queue_;
  uint64_t in_use_ = 0;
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
    if (pool_) {
      if (auto job = pool_->submit(in, size)) {
        pending_.push_back({std::move(record), std::move(job)});
        while (pending_.size() > max_pending_)
          if (auto r = write_front(); !r) return r;
        return {};
      }
    }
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
    bool write_failed = false;
    auto info = pool_->drain(*p.job, [&](std::span<const uint8_t> bytes) {
      auto r = writer_.put_block(p.record, bytes);
      write_failed = !r;
      return r;
    });
    if (info) {
      writer_.end_block(p.record, *info);
      return {};
    }
    // What was submitted after the failed item is never added.
    for (auto& later : pending_)
      if (later.job) pool_->abandon(*later.job);
    pending_.clear();
    Error e = write_failed ? info.error() : writer_.fail_block(p.record, info.error()).error();
    return fail(e.with_step("写入 7Z 失败: "));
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
