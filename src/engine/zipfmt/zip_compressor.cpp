// The ZIP compressor: sources in order, folders walked depth first, each file streamed once.
#include "engine/zipfmt/zip_compressor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "engine/codec/crc32.h"
#include "engine/io/file.h"
#include "engine/io/source_checks.h"
#include "engine/io/walker.h"
#include "engine/io/work_pool.h"
#include "engine/zipfmt/zip_writer.h"

namespace kelvad {

namespace {

bool is_special(mode_t mode) { return !S_ISDIR(mode) && !S_ISREG(mode) && !S_ISLNK(mode); }

// Files up to this size are read and compressed whole by one worker; larger ones are cut into
// pieces that the workers compress side by side.
constexpr uint64_t kWholeFileLimit = 2 << 20;
constexpr size_t kPieceSize = 1 << 20;
constexpr size_t kWindow = 32 << 10;  // Deflate's history: each piece is primed with this much
// Work started ahead of the writer, bounded so memory stays flat on any tree.
constexpr uint64_t kAheadBytes = 64 << 20;

struct Packed {
  std::vector<std::byte> data;
  uint64_t raw_size = 0;
  uint32_t crc = 0;
};

// One whole file: read, CRC and compress in one go with libdeflate, twice zlib's speed at the
// same size. Compressors are per thread and per level, so workers never share one.
Result<Packed> pack_whole_file(const std::string& path, int level) {
  auto in = File::open_read(path);
  if (!in) return fail(in.error());
  auto size = in->size();
  if (!size) return fail(size.error());
  std::vector<std::byte> raw(static_cast<size_t>(std::min<uint64_t>(*size, kWholeFileLimit)) + 1);
  size_t got = 0;
  for (;;) {
    if (got == raw.size()) raw.resize(raw.size() * 2);  // the file grew since the walk saw it
    auto n = in->read(std::span(raw).subspan(got));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  raw.resize(got);
  struct Compressor {
    libdeflate_compressor* c = nullptr;
    int level = 0;
    ~Compressor() { if (c) libdeflate_free_compressor(c); }
  };
  thread_local Compressor comp;
  if (!comp.c || comp.level != level) {
    if (comp.c) libdeflate_free_compressor(comp.c);
    comp.c = libdeflate_alloc_compressor(level);
    comp.level = level;
    if (!comp.c) return fail(os_error(ENOMEM));
  }
  Packed out;
  out.raw_size = got;
  out.crc = crc32_update(0, raw);
  out.data.resize(libdeflate_deflate_compress_bound(comp.c, got));
  size_t n = libdeflate_deflate_compress(comp.c, raw.data(), got, out.data.data(), out.data.size());
  if (n == 0) return fail(os_error(EIO));
  out.data.resize(n);
  return out;
}

// One piece of a large file, primed with the history before it and ended by a sync flush so the
// pieces join into one stream (the technique pigz publishes).
Result<Packed> pack_piece(std::shared_ptr<const std::vector<std::byte>> raw, size_t history, int level) {
  struct Stream {
    z_stream z{};
    int level = 0;
    bool ready = false;
    ~Stream() { if (ready) deflateEnd(&z); }
  };
  thread_local Stream st;
  if (!st.ready || st.level != level) {
    if (st.ready) deflateEnd(&st.z);
    st.z = z_stream{};
    st.ready = deflateInit2(&st.z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    st.level = level;
    if (!st.ready) return fail(os_error(ENOMEM));
  } else if (deflateReset(&st.z) != Z_OK) {
    return fail(os_error(EIO));
  }
  z_stream& z = st.z;
  const auto* bytes = reinterpret_cast<const Bytef*>(raw->data());
  if (history > 0 && deflateSetDictionary(&z, bytes, static_cast<uInt>(history)) != Z_OK) return fail(os_error(EIO));
  const size_t own = raw->size() - history;
  Packed out;
  out.raw_size = own;
  out.crc = crc32_update(0, std::span(*raw).subspan(history));
  out.data.resize(deflateBound(&z, own) + 16);
  z.next_in = const_cast<Bytef*>(bytes + history);
  z.avail_in = static_cast<uInt>(own);
  size_t used = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data.data() + used);
    z.avail_out = static_cast<uInt>(out.data.size() - used);
    int rc = deflate(&z, Z_SYNC_FLUSH);
    used = out.data.size() - z.avail_out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(os_error(EIO));
    if (z.avail_in == 0 && z.avail_out > 0) break;
    out.data.resize(out.data.size() * 2);
  }
  out.data.resize(used);
  return out;
}

// Several small files compressed by one job, so that a tree of tiny files does not pay a
// hand-over between threads for every file.
struct Batch {
  JobResult<std::vector<Result<Packed>>> job;
  std::optional<std::vector<Result<Packed>>> done;
  Result<Packed> take(size_t i) {
    if (!done) done = job.get();
    return std::move((*done)[i]);
  }
};
constexpr size_t kBatchFiles = 64;
constexpr uint64_t kBatchBytes = 1 << 20;

// An item of the walk in the order entries are written.
struct Pending {
  enum class Kind { Folder, File, Skipped, Failure } kind = Kind::File;
  std::string name;
  std::string path;
  uint64_t walked_size = 0;
  bool count_opened_size = false;  // a source file given directly counts its size at open
  bool whole = false;
  std::shared_ptr<Batch> batch;  // whole files: the job that compresses this one
  size_t batch_index = 0;
  Error error;
};

class Compression {
 public:
  Compression(ZipWriter& writer, uint8_t level_index, const ProgressCallback& progress,
              const CancelFlag& cancel, OutputIdentity output, const std::vector<std::string>& sources,
              WorkPool& pool)
      : writer_(writer), progress_(progress), cancel_(cancel), output_(output), sources_(sources), pool_(pool) {
    DosDateTime stamp = DosDateTime::now_utc();
    level_ = ZIP_LEVELS[std::min<size_t>(level_index, ZIP_LEVELS.size() - 1)];
    file_options_ = {ZipMethod::Deflate, level_, 0100644, stamp};
    folder_options_ = {ZipMethod::Stored, 0, 040755, stamp};
  }

  // Writes every entry in the walk's order while the workers compress the files ahead of it.
  Result<void> run() {
    for (;;) {
      fill_ahead();
      if (ahead_.empty()) return {};
      Pending item = std::move(ahead_.front());
      ahead_.pop_front();
      if (item.whole) ahead_bytes_ -= item.walked_size;
      if (is_cancelled(cancel_)) return fail(cancelled_error());
      if (auto r = write(item); !r) return r;
    }
  }

  ExtractSummary summary(const std::string& dest) const { return {dest, bytes_, files_, 0}; }

 private:
  // Walks on until enough work is under way; a failure of the walk is queued in its place.
  void fill_ahead() {
    // Refilled from half full, so that the batches formed are full ones.
    const size_t max_items = 128 * size_t{pool_.size()};
    if (ahead_.size() > max_items / 2 && ahead_bytes_ < kAheadBytes / 2) return;
    while (!walk_done_ && ahead_.size() < max_items && ahead_bytes_ < kAheadBytes) {
      if (walker_) {
        auto next = walker_->next();
        if (!next) {
          walker_.reset();
          continue;
        }
        if (!*next) {
          queue_failure(os_error(next->error().errnum));
          continue;
        }
        const WalkItem& item = **next;
        std::string rel = entry_name_text(item.rel.empty() ? component_ : component_ + "/" + item.rel);
        if (item.type == WalkType::Directory) {
          Pending p;
          p.kind = Pending::Kind::Folder;
          p.name = rel + "/";
          ahead_.push_back(std::move(p));
          continue;
        }
        // Pipes, sockets, devices and links that lead to no regular file get no entry; nor does
        // the archive itself, which would be read into itself while it grows.
        if (!item.reads_as_file() || output_.is(item)) continue;
        queue_file(item.path, std::move(rel), item.size, false);
        continue;
      }
      if (next_source_ >= sources_.size()) {
        walk_done_ = true;
        break;
      }
      const std::string& source = sources_[next_source_++];
      auto component = last_path_component(source);
      if (!component) {
        queue_failure(Error("无效的源路径"));
        continue;
      }
      struct stat st;
      bool exists = ::stat(source.c_str(), &st) == 0;
      if (exists && S_ISDIR(st.st_mode)) {
        walker_.emplace(source);
        component_ = *component;
        continue;
      }
      // A pipe would block the task on open; the archive itself would read into itself.
      if (exists && (is_special(st.st_mode) || output_.is(st))) {
        Pending p;  // still a point where a cancel is seen, as before any file
        p.kind = Pending::Kind::Skipped;
        ahead_.push_back(std::move(p));
        continue;
      }
      queue_file(source, entry_name_text(*component), exists ? static_cast<uint64_t>(st.st_size) : 0, true);
    }
    submit_batch();
  }

  void submit_batch() {
    if (!open_batch_) return;
    open_batch_->job = pool_.submit([paths = std::move(open_paths_), level = level_] {
      std::vector<Result<Packed>> out;
      out.reserve(paths.size());
      for (const std::string& path : paths) out.push_back(pack_whole_file(path, level));
      return out;
    });
    open_batch_.reset();
    open_paths_.clear();
    open_bytes_ = 0;
  }

  void queue_failure(Error e) {
    Pending p;
    p.kind = Pending::Kind::Failure;
    p.error = std::move(e);
    ahead_.push_back(std::move(p));
    walk_done_ = true;  // nothing after a failure is ever written
  }

  void queue_file(std::string path, std::string name, uint64_t size, bool direct) {
    Pending p;
    p.path = std::move(path);
    p.name = std::move(name);
    p.walked_size = size;
    p.count_opened_size = direct;
    p.whole = size <= kWholeFileLimit;
    if (p.whole) {
      if (!open_batch_) open_batch_ = std::make_shared<Batch>();
      p.batch = open_batch_;
      p.batch_index = open_paths_.size();
      open_paths_.push_back(p.path);
      open_bytes_ += size;
      ahead_bytes_ += size;
    }
    ahead_.push_back(std::move(p));
    if (open_paths_.size() >= kBatchFiles || open_bytes_ >= kBatchBytes) submit_batch();
  }

  Result<void> write(Pending& item) {
    switch (item.kind) {
      case Pending::Kind::Failure:
        return fail(item.error);
      case Pending::Kind::Skipped:
        return {};
      case Pending::Kind::Folder:
        if (auto r = writer_.add_directory(item.name, folder_options_); !r)
          return fail(r.error().with_step("写入目录项失败: "));
        return {};
      case Pending::Kind::File:
        break;
    }
    if (progress_) progress_(ExtractProgress{item.name, 0, 0, files_, 0});
    Result<uint64_t> size = item.whole ? write_whole(item) : write_pieces(item);
    if (!size) return fail(size.error());
    bytes_ += item.count_opened_size ? *size : item.walked_size;
    ++files_;
    return {};
  }

  Result<uint64_t> write_whole(Pending& item) {
    Result<Packed> packed = item.batch->take(item.batch_index);
    if (!packed) {
      // As when streaming: the entry was begun before its file failed to read.
      if (auto r = writer_.start_deflated_file(item.name, file_options_); !r)
        return fail(r.error().with_step("写入文件项失败: "));
      return fail(packed.error());
    }
    if (auto r = writer_.add_deflated_file(item.name, file_options_, packed->data, packed->raw_size, packed->crc); !r)
      return fail(r.error().with_step("写入文件项失败: "));
    return packed->raw_size;
  }

  // Reads a large file piece by piece on this thread, keeps the workers busy with the pieces and
  // writes each as it comes back, in order.
  Result<uint64_t> write_pieces(Pending& item) {
    if (auto r = writer_.start_deflated_file(item.name, file_options_); !r)
      return fail(r.error().with_step("写入文件项失败: "));
    auto in = File::open_read(item.path);
    if (!in) return fail(in.error());
    ::posix_fadvise(in->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::deque<JobResult<Result<Packed>>> running;
    const size_t max_running = 2 * size_t{pool_.size()};
    std::vector<std::byte> tail;  // the last window of the previous piece
    uint64_t total = 0;
    bool ended = false;
    while (!ended || !running.empty()) {
      while (!ended && running.size() < max_running) {
        auto raw = std::make_shared<std::vector<std::byte>>(tail.size() + kPieceSize);
        std::copy(tail.begin(), tail.end(), raw->begin());
        auto n = read_full(*in, std::span(*raw).subspan(tail.size()));
        if (!n) return fail(n.error());
        if (*n == 0) {
          ended = true;
          break;
        }
        raw->resize(tail.size() + *n);
        total += *n;
        const size_t history = tail.size();
        tail.assign(raw->end() - static_cast<ptrdiff_t>(std::min(kWindow, raw->size())), raw->end());
        running.push_back(pool_.submit([raw, history, level = level_] { return pack_piece(raw, history, level); }));
        if (*n < kPieceSize) ended = true;
      }
      if (running.empty()) break;
      Result<Packed> piece = running.front().get();
      running.pop_front();
      if (!piece) return fail(piece.error());
      if (auto r = writer_.write_deflated(piece->data, piece->raw_size, piece->crc); !r) return fail(r.error());
    }
    return total;
  }

  ZipWriter& writer_;
  const ProgressCallback& progress_;
  const CancelFlag& cancel_;
  OutputIdentity output_;
  const std::vector<std::string>& sources_;
  WorkPool& pool_;
  int level_ = 6;
  ZipEntryOptions file_options_;
  ZipEntryOptions folder_options_;

  size_t next_source_ = 0;
  std::optional<Walker> walker_;
  std::string component_;
  bool walk_done_ = false;
  std::deque<Pending> ahead_;
  uint64_t ahead_bytes_ = 0;
  std::shared_ptr<Batch> open_batch_;  // whole files gathered, not yet submitted
  std::vector<std::string> open_paths_;
  uint64_t open_bytes_ = 0;

  uint64_t bytes_ = 0;
  uint32_t files_ = 0;
};

}  // namespace

Result<ExtractSummary> compress_to_zip(const std::vector<std::string>& sources, const std::string& dest,
                                       uint8_t level_index, const ProgressCallback& progress,
                                       const CancelFlag& cancel, unsigned workers) {
  if (auto r = refuse_output_among_sources(sources, dest); !r) return fail(r.error());
  auto file = File::create_truncate(dest);
  if (!file) return fail(file.error());
  OutputIdentity output = OutputIdentity::of(file->fd());

  // On an early return the writer finishes itself, leaving a readable archive; the pool is
  // declared after it so that its workers stop first.
  ZipWriter writer(std::move(*file));
  std::optional<WorkPool> pool;
  try {
    pool.emplace(workers);
  } catch (const std::system_error& e) {
    return fail(os_error(e.code().value() ? e.code().value() : EAGAIN));
  }
  Compression job(writer, level_index, progress, cancel, output, sources, *pool);
  if (auto r = job.run(); !r) {
    // An early end leaves a readable archive of the entries started so far, or none at all.
    if (auto f = writer.finish(); !f) {
      std::fprintf(stderr, "ZipWriter drop failed: %s\n", f.error().text().c_str());
      remove_unfinished_output(dest, output);
    }
    return fail(r.error());
  }
  Result<void> done = writer.finish();
  if (!done) done = fail(done.error().with_step("完成 ZIP 失败: "));
  if (done) done = writer.close();
  if (!done) {
    remove_unfinished_output(dest, output);
    return fail(done.error());
  }
  return job.summary(dest);
}

}  // namespace kelvad
