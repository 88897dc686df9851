// The 7z compressor: sources in order, folders walked depth first. The walk queues each item;
// the items are written in that order, each reported and checked for a cancel as its turn comes,
// while the pool compresses the files queued behind it.
#include "engine/sevenz/sevenz_compressor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>

#include "engine/codec/crc32.h"
#include "engine/io/file.h"
#include "engine/io/source_checks.h"
#include "engine/io/walker.h"
#include "engine/io/work_pool.h"
#include "engine/sevenz/compress_jobs.h"
#include "engine/sevenz/sevenz_writer.h"

namespace kelvad {

namespace {

using sevenz::BlockInfo;
using sevenz::CompressJobs;
using sevenz::EntryRecord;
using sevenz::Job;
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

bool is_special(mode_t mode) { return !S_ISDIR(mode) && !S_ISREG(mode) && !S_ISLNK(mode); }

bool stat_path(const std::string& path, struct stat& st) {
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// What a job may buffer at most: about its size when small or a piece, else a worker's buffer.
uint64_t buffer_bound(uint64_t size, bool piece) {
  return piece ? size + 4096 : std::min<uint64_t>(size + 4096, kBufferedPerJob);
}

// One item of the walk, or one piece of a large file, waiting for its turn to be written.
struct Pending {
  enum class Kind { Folder, File, Failure } kind = Kind::File;
  EntryRecord record;
  bool report = true;  // the item's report comes with its first piece
  bool first_piece = true, last_piece = true;
  // Counted with its last piece: a file, or a link to a folder stored as a folder entry.
  bool counted = false;
  uint64_t bytes = 0;
  std::shared_ptr<Job> job;  // a file on the pool
  std::shared_ptr<File> in;  // a file compressed here, as its turn comes
  uint64_t size = 0;
  std::optional<Error> failure;  // ends the call when its turn comes
};

class Compression {
 public:
  // With a pool, files are compressed on its workers, those of at least two pieces piece by
  // piece; without one, each on the calling thread as its turn comes.
  Compression(SevenZWriter& writer, const ProgressCallback& progress, const CancelFlag& cancel,
              OutputIdentity output, WorkPool* pool, uint64_t piece_bytes)
      : writer_(writer), progress_(progress), cancel_(cancel), output_(output),
        max_pending_(pool ? pool->size() * kPendingPerThread : 0), piece_bytes_(std::max<uint64_t>(piece_bytes, 1)) {
    if (pool) jobs_.emplace(*pool);
  }

  // Jobs still queued are abandoned, so that the pool's workers can stop.
  ~Compression() { abandon_pending(); }
  Compression(const Compression&) = delete;
  Compression& operator=(const Compression&) = delete;

  // Queues one source (writing what the bounds push out); a failure of the source itself is
  // queued too and ends the walk. The error returned is a cancel or a failure of an earlier
  // item met while writing.
  Result<void> add_source(const std::string& source) {
    if (is_cancelled(cancel_)) return fail(cancelled_error());
    struct stat st;
    bool exists = stat_path(source, st);
    if (exists && S_ISDIR(st.st_mode)) return add_folder(source);
    auto component = last_path_component(source);
    if (!component) return queue_failure(Error("无效的源路径"));
    // A pipe would block the task on open; the archive itself would read into itself.
    if (exists && (is_special(st.st_mode) || output_.is(st))) return {};
    std::string name = entry_name_text(*component);
    EntryRecord record = sevenz::entry_record(name, source);
    auto in = File::open_read(source);
    if (!in) return queue_failure(in.error(), std::move(record));
    auto size = in->size();
    if (!size) return queue_failure(size.error(), std::move(record));
    return queue_file(std::move(record), std::move(*in), *size, *size);
  }

  bool walk_ended() const { return walk_ended_; }

  // Writes every item still queued, in order.
  Result<void> drain() {
    while (!pending_.empty())
      if (auto r = write_front(); !r) return r;
    return {};
  }

  ExtractSummary summary(const std::string& dest) const { return {dest, bytes_, files_, 0}; }

 private:
  Result<void> add_folder(const std::string& source) {
    // Items are named below the folder's own name; a source without one (the root, ".") names
    // them relative to itself, so that no entry starts with "." or "..".
    std::string component = last_path_component(source).value_or("");
    Walker walk(source);
    while (auto next = walk.next()) {
      if (is_cancelled(cancel_)) return fail(cancelled_error());
      if (!*next) return queue_failure(Error(next->error().text()));
      const WalkItem& item = **next;
      std::string rel = component.empty() ? item.rel : item.rel.empty() ? component : component + "/" + item.rel;
      if (rel.empty()) continue;
      // Pipes, sockets, devices and links that lead to neither a file nor a folder get no entry;
      // nor does the archive itself, which would be read into itself while it grows.
      bool readable = item.target == WalkType::File || item.target == WalkType::Directory;
      if (!readable || output_.is(item)) continue;
      EntryRecord record = sevenz::entry_record(entry_name_text(rel), item.path);
      Result<void> queued;
      if (item.type == WalkType::Directory) {
        record.is_dir = true;
        queued = queue_folder(std::move(record), false, 0);
      } else if (record.is_dir) {
        // A link to a folder is stored as a folder entry, yet counted as an item added.
        queued = queue_folder(std::move(record), true, item.size);
      } else if (auto in = File::open_read(item.path); !in) {
        queued = queue_failure(in.error(), std::move(record));
      } else if (auto size = in->size(); !size) {
        queued = queue_failure(size.error(), std::move(record));
      } else {
        queued = queue_file(std::move(record), std::move(*in), *size, item.size);
      }
      if (!queued || walk_ended_) return queued;
    }
    return {};
  }

  Result<void> queue_folder(EntryRecord record, bool counted, uint64_t bytes) {
    Pending p;
    p.kind = Pending::Kind::Folder;
    p.record = std::move(record);
    p.counted = counted;
    p.bytes = bytes;
    return queue(std::move(p));
  }

  // The item's report (when it has a record) comes before its failure, in its turn.
  Result<void> queue_failure(Error e, std::optional<EntryRecord> record = std::nullopt) {
    Pending p;
    p.kind = Pending::Kind::Failure;
    p.report = record.has_value();
    if (record) p.record = std::move(*record);
    p.failure = std::move(e);
    walk_ended_ = true;  // nothing after a failure is ever added
    return queue(std::move(p));
  }

  Result<void> queue_file(EntryRecord record, File in, uint64_t size, uint64_t bytes) {
    ::posix_fadvise(in.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto file = std::make_shared<File>(std::move(in));
    if (!jobs_) {
      Pending p;
      p.record = std::move(record);
      p.counted = true;
      p.bytes = bytes;
      p.in = std::move(file);
      p.size = size;
      return queue(std::move(p));
    }
    // A large file is cut into pieces compressed side by side, each an LZMA2 stream of its own
    // that starts with a dictionary reset; joined in order they are the file's one block. The
    // last piece takes the rest and reads on to the end, as a whole file would. Pieces are
    // queued one by one like files, so the walk's bounds hold for them too.
    const uint64_t pieces = size / piece_bytes_ >= 2 ? size / piece_bytes_ : 1;
    for (uint64_t k = 0; k < pieces; ++k) {
      sevenz::JobInput input;
      input.in = file;
      input.last_piece = k + 1 == pieces;
      input.size_hint = pieces == 1 ? size : input.last_piece ? size - k * piece_bytes_ : piece_bytes_;
      if (pieces > 1) {
        input.offset = k * piece_bytes_;
        input.length = input.size_hint;
      }
      Pending p;
      p.record = record;
      p.first_piece = p.report = k == 0;
      p.last_piece = input.last_piece;
      p.counted = true;
      p.bytes = bytes;
      p.size = buffer_bound(input.size_hint, pieces > 1);
      p.job = jobs_->submit(std::move(input), p.size);
      pending_bytes_ += p.size;
      if (auto r = queue(std::move(p)); !r) return r;
    }
    return {};
  }

  // Queues an item and writes from the front while the queue is over its bounds.
  Result<void> queue(Pending p) {
    pending_.push_back(std::move(p));
    while (!pending_.empty() && (pending_.size() > max_pending_ || pending_bytes_ > kPendingBytes))
      if (auto r = write_front(); !r) return r;
    return {};
  }

  // Adds the item at the front to the archive: its cancel check and report first, then its
  // entry. A cancel or failure here abandons everything queued behind it.
  Result<void> write_front() {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    if (p.job) pending_bytes_ -= p.size;
    Result<void> r = write(p);
    if (!r) {
      if (p.job) jobs_->abandon(*p.job);
      abandon_pending();
    }
    return r;
  }

  Result<void> write(Pending& p) {
    // Between the pieces of one file too: the cut-off block is then left out.
    if (is_cancelled(cancel_)) {
      if (!p.first_piece) return fail(writer_.fail_block(p.record, cancelled_error()).error());
      return fail(cancelled_error());
    }
    if (p.report && progress_) progress_(ExtractProgress{p.record.name, bytes_, 0, files_, 0});
    switch (p.kind) {
      case Pending::Kind::Failure:
        return fail(*p.failure);
      case Pending::Kind::Folder:
        writer_.add_folder(p.record);
        break;
      case Pending::Kind::File:
        if (auto r = p.job ? write_piece(p) : writer_.add_file(p.record, *p.in, p.size); !r)
          return fail(r.error().with_step("写入 7Z 失败: "));
        break;
    }
    if (p.last_piece && p.counted) {
      bytes_ += p.bytes;
      ++files_;
    }
    return {};
  }

  Result<void> write_piece(Pending& p) {
    if (p.first_piece) block_ = {};
    bool write_failed = false;
    auto info = jobs_->drain(*p.job, [&](std::span<const uint8_t> bytes) {
      auto r = writer_.put_block(p.record, bytes);
      write_failed = !r;
      return r;
    });
    if (!info) return fail(write_failed ? info.error() : writer_.fail_block(p.record, info.error()).error());
    block_.crc = crc32_join(block_.crc, info->crc, info->unpack_size);
    block_.unpack_size += info->unpack_size;
    block_.pack_size += info->pack_size;
    if (p.last_piece) writer_.end_block(p.record, block_);
    return {};
  }

  void abandon_pending() {
    for (auto& p : pending_)
      if (p.job) jobs_->abandon(*p.job);
    pending_.clear();
    pending_bytes_ = 0;
  }

  SevenZWriter& writer_;
  const ProgressCallback& progress_;
  const CancelFlag& cancel_;
  OutputIdentity output_;
  size_t max_pending_;
  uint64_t piece_bytes_;
  std::optional<CompressJobs> jobs_;
  std::deque<Pending> pending_;
  uint64_t pending_bytes_ = 0;
  bool walk_ended_ = false;
  BlockInfo block_;  // the file being written so far, over its pieces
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
    if (!added || job.walk_ended()) break;
  }
  if (added) added = job.drain();
  if (!added) {
    // An early end leaves a readable archive of the entries completed so far, or none at all.
    if (auto r = writer->finish(); !r) {
      std::fprintf(stderr, "7z writer could not finish: %s\n", r.error().text().c_str());
      remove_unfinished_output(dest, output);
    }
    return fail(added.error());
  }
  if (auto r = writer->finish(); !r) {
    remove_unfinished_output(dest, output);
    return fail(r.error().with_step("完成 7Z 失败: "));
  }
  return job.summary(dest);
}

}  // namespace kelvad
