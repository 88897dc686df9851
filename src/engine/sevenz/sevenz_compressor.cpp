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

#include "engine/codec/crc32.h"
#include "engine/io/file.h"
#include "engine/io/source_checks.h"
#include "engine/io/walker.h"
#include "engine/io/work_pool.h"
#include "engine/sevenz/sevenz_writer.h"

namespace kelvad {

namespace {

using sevenz::BlockInfo;
using sevenz::EntryRecord;
using sevenz::Lzma2Encoder;
using sevenz::SevenZWriter;

constexpr unsigned kMaxThreads = 16;
// How far the walk runs ahead of the writer, so that one slow file at the front does not leave
// the workers idle: items per worker (each holds an open file until compressed), and the
// compressed bytes all of them may buffer together.
constexpr size_t kPendingPerThread = 16;
constexpr uint64_t kPendingBytes = 256ull << 20;
// A block waiting for its turn holds at most this much of its compressed bytes; its worker then
// waits, so a large file is never held whole. A piece of a large file may hold all of its own
// (pieces are small), so that a finished piece frees its worker at once.
constexpr size_t kBufferedPerJob = 4 << 20;
// What the workers' encoders may take together: eight 8 MiB dictionaries (a core each on most
// machines), or many small ones.
constexpr uint64_t kEncoderMemoryBudget = 768ull << 20;
// A worker keeps its encoder's tables only up to this dictionary, so that an idle worker does not
// hold a large match finder that the budget no longer counts.
constexpr uint64_t kKeptDictionary = 1 << 20;

bool is_special(mode_t mode) { return !S_ISDIR(mode) && !S_ISREG(mode) && !S_ISLNK(mode); }

bool stat_path(const std::string& path, struct stat& st) {
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// One file, or one piece of a large file, compressed on a worker and handed to the writer chunk by
// chunk. Its buffer is bounded: the worker waits while it is full, so a large file is never held
// whole.
struct Job {
  std::shared_ptr<File> in;  // shared by the pieces of one file, which read it at their offsets
  std::optional<uint64_t> offset;  // a piece: where it starts; none: the whole file, read in order
  uint64_t length = 0;             // a piece's bytes; the last piece reads on to the end
  bool last_piece = true;          // only the stream's last piece ends with the LZMA2 end marker
  uint64_t size_hint = 0;
  uint64_t buffer_cap = 0;  // compressed bytes it may hold before its worker waits
  uint64_t memory = 0;  // what its encoder takes
  uint64_t ticket = 0;  // its place in the submission order
  std::atomic<bool> abandoned = false;  // the writer will never take it: stop as soon as possible

  std::mutex mu;
  std::condition_variable ready;  // bytes or the result arrived
  std::condition_variable space;  // the buffer has room, or the job was abandoned
  std::deque<std::vector<uint8_t>> chunks;
  size_t buffered = 0;
  std::optional<Result<BlockInfo>> result;
};

// The encoder memory of the workers together, granted strictly in submission order: a later
// job never takes what an earlier one waits for, so the oldest unwritten job always runs.
class MemoryBudget {
 public:
  // False when the job was abandoned while waiting.
  bool acquire(Job& job) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return job.abandoned || (next_ == job.ticket && (in_use_ == 0 || in_use_ + job.memory <= kEncoderMemoryBudget));
    });
    if (job.abandoned) return false;
    ++next_;
    in_use_ += job.memory;
    lock.unlock();
    cv_.notify_all();
    return true;
  }
  void release(uint64_t memory) {
    {
      std::lock_guard lock(mu_);
      in_use_ -= memory;
    }
    cv_.notify_all();
  }
  void wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t in_use_ = 0;
  uint64_t next_ = 0;
};

// Where a worker's encoder writes: the job's buffer.
class JobSink : public sevenz::BlockSink {
 public:
  explicit JobSink(Job& job) : job_(job) {}
  Result<void> put(std::span<const uint8_t> bytes) override {
    std::unique_lock lock(job_.mu);
    job_.space.wait(lock, [&] { return job_.buffered < job_.buffer_cap || job_.abandoned; });
    if (job_.abandoned) return fail(cancelled_error());
    job_.chunks.emplace_back(bytes.begin(), bytes.end());
    job_.buffered += bytes.size();
    lock.unlock();
    job_.ready.notify_all();
    return {};
  }

 private:
  Job& job_;
};

// The body of a job on a worker; each worker keeps one encoder for all its jobs.
void compress_job(Job& job, MemoryBudget& budget) {
  Result<BlockInfo> result = fail(cancelled_error());
  if (budget.acquire(job)) {
    thread_local Lzma2Encoder encoder;
    try {
      JobSink sink(job);
      if (job.offset) {
        FileRange piece(*job.in, *job.offset, job.last_piece ? UINT64_MAX : job.length);
        result = encoder.encode(piece, job.size_hint, sink, job.last_piece);
      } else {
        result = encoder.encode(*job.in, job.size_hint, sink);
      }
    } catch (const std::bad_alloc&) {
      result = fail(os_error(ENOMEM));
    }
    if (Lzma2Encoder::dictionary_for(job.size_hint) > kKeptDictionary) encoder.release();
    budget.release(job.memory);
  }
  job.in.reset();
  {
    std::lock_guard lock(job.mu);
    job.result = std::move(result);
  }
  job.ready.notify_all();
}

void abandon(Job& job, MemoryBudget& budget) {
  job.abandoned = true;
  { std::lock_guard lock(job.mu); }
  job.space.notify_all();
  budget.wake();
}

// Hands the job's compressed bytes to `put` as they come, then gives its result.
template <typename Put>
Result<BlockInfo> drain_job(Job& job, Put&& put) {
  std::unique_lock lock(job.mu);
  for (;;) {
    job.ready.wait(lock, [&] { return !job.chunks.empty() || job.result.has_value(); });
    if (job.chunks.empty()) return std::move(*job.result);
    std::vector<uint8_t> chunk = std::move(job.chunks.front());
    job.chunks.pop_front();
    job.buffered -= chunk.size();
    lock.unlock();
    job.space.notify_all();
    Result<void> r = put(std::span<const uint8_t>(chunk));
    lock.lock();
    if (!r) return fail(r.error());
  }
}

class Compression {
 public:
  // With a pool, files are compressed on its workers, those of at least two pieces piece by
  // piece; without one, on the calling thread.
  Compression(SevenZWriter& writer, const ProgressCallback& progress, const CancelFlag& cancel,
              OutputIdentity output, WorkPool* pool, uint64_t piece_bytes)
      : writer_(writer), progress_(progress), cancel_(cancel), output_(output), pool_(pool),
        max_pending_(pool ? pool->size() * kPendingPerThread : 0), piece_bytes_(std::max<uint64_t>(piece_bytes, 1)) {}

  // Jobs still queued are abandoned, so that the pool's workers can stop.
  ~Compression() { abandon_pending(); }
  Compression(const Compression&) = delete;
  Compression& operator=(const Compression&) = delete;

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
  // A folder, a whole file or one piece of a file, in the walk's order.
  struct Pending {
    EntryRecord record;
    std::shared_ptr<Job> job;  // none for a folder
    bool first_piece = true, last_piece = true;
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
      // Pipes, sockets, devices and links that lead to neither a file nor a folder get no entry;
      // nor does the archive itself, which would be read into itself while it grows.
      bool readable = item.target == WalkType::File || item.target == WalkType::Directory;
      if (!readable || output_.is(item)) continue;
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
      // A large file is cut into pieces compressed side by side, each an LZMA2 stream of its
      // own that starts with a dictionary reset; joined in order they are the file's one block.
      // The last piece takes the rest and reads on to the end, as a whole file would. Pieces
      // are queued one by one like files, so the walk's bounds hold for them too.
      auto file = std::make_shared<File>(std::move(in));
      const uint64_t pieces = size / piece_bytes_ >= 2 ? size / piece_bytes_ : 1;
      for (uint64_t k = 0; k < pieces; ++k) {
        auto job = std::make_shared<Job>();
        job->in = file;
        job->last_piece = k + 1 == pieces;
        job->size_hint = pieces == 1 ? size : job->last_piece ? size - k * piece_bytes_ : piece_bytes_;
        if (pieces > 1) {
          job->offset = k * piece_bytes_;
          job->length = job->size_hint;
        }
        job->buffer_cap = buffer_bound(job->size_hint, pieces > 1);
        job->memory = Lzma2Encoder::memory_for(job->size_hint);
        job->ticket = tickets_++;
        pool_->submit([job, budget = budget_] {
          compress_job(*job, *budget);
          return true;
        });
        pending_bytes_ += job->buffer_cap;
        pending_.push_back({record, job, k == 0, job->last_piece});
        while (pending_.size() > max_pending_ || pending_bytes_ > kPendingBytes)
          if (auto r = write_front(); !r) return r;
      }
      return {};
    }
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
    pending_bytes_ -= p.job->buffer_cap;
    if (p.first_piece) block_ = {};
    bool write_failed = false;
    auto info = drain_job(*p.job, [&](std::span<const uint8_t> bytes) {
      auto r = writer_.put_block(p.record, bytes);
      write_failed = !r;
      return r;
    });
    if (info) {
      block_.crc = crc32_join(block_.crc, info->crc, info->unpack_size);
      block_.unpack_size += info->unpack_size;
      block_.pack_size += info->pack_size;
      if (p.last_piece) writer_.end_block(p.record, block_);
      return {};
    }
    if (write_failed) abandon(*p.job, *budget_);
    // What was submitted after the failed item (the file's later pieces too) is never added.
    abandon_pending();
    Error e = write_failed ? info.error() : writer_.fail_block(p.record, info.error()).error();
    return fail(e.with_step("写入 7Z 失败: "));
  }

  void abandon_pending() {
    for (auto& p : pending_)
      if (p.job) abandon(*p.job, *budget_);
    pending_.clear();
    pending_bytes_ = 0;
  }

  // What a job may buffer at most: about its size when small or a piece, else a worker's buffer.
  static uint64_t buffer_bound(uint64_t size, bool piece) {
    return piece ? size + 4096 : std::min<uint64_t>(size + 4096, kBufferedPerJob);
  }

  SevenZWriter& writer_;
  const ProgressCallback& progress_;
  const CancelFlag& cancel_;
  OutputIdentity output_;
  WorkPool* pool_;
  size_t max_pending_;
  uint64_t piece_bytes_;
  std::shared_ptr<MemoryBudget> budget_ = std::make_shared<MemoryBudget>();
  uint64_t tickets_ = 0;
  std::deque<Pending> pending_;
  BlockInfo block_;  // the file being written so far, over its pieces
  uint64_t pending_bytes_ = 0;
  uint64_t bytes_ = 0;
  uint32_t files_ = 0;
};

}  // namespace

Result<ExtractSummary> compress_to_7z(const std::vector<std::string>& sources, const std::string& dest,
                                      const ProgressCallback& progress, const CancelFlag& cancel, unsigned threads,
                                      uint64_t piece_bytes) {
  if (auto r = refuse_output_among_sources(sources, dest); !r) return fail(r.error());
  auto writer = SevenZWriter::create(dest);
  if (!writer) return fail(writer.error().with_step("创建 7Z 失败: "));
  OutputIdentity output = OutputIdentity::of(writer->file().fd());

  // Declared before the compression, so that its workers stop only after every job left over
  // has been abandoned. Without threads everything runs here.
  std::optional<WorkPool> pool;
  if (threads == 0) threads = WorkPool::cores();
  if (threads > 1) {
    try {
      pool.emplace(std::min(threads, kMaxThreads));
    } catch (const std::system_error&) {
    }
  }
  Compression job(*writer, progress, cancel, output, pool ? &*pool : nullptr, piece_bytes);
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
