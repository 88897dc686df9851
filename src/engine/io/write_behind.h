// A file's data written on a thread of its own while the caller makes the next chunks, so that
// decoding a large entry and writing it overlap.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "engine/io/file.h"
#include "engine/io/work_pool.h"

namespace kelvad {

// A ring of buffers of `chunk` bytes: the caller fills one while the others wait for, or are
// in, the writing thread, which writes them in the order handed over. A few buffers rather than
// two, so that neither side waits for the other at each chunk (on a busy machine each wait costs
// a wake-up's delay). The thread and the buffers past the first come with the first put(). Used
// by one thread.
class WriteBehind {
 public:
  explicit WriteBehind(size_t chunk);
  // Waits for the writes handed over.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // The buffer to fill next; it stays the caller's until the next put().
  std::span<std::byte> buffer() { return {buf_[cur_].get(), chunk_}; }
  // Hands buffer().first(n) over to be written to `out`, which must stay open until finish().
  // Returns the failure of an earlier write if one is known to have failed by now; after a
  // failure nothing more reaches the file.
  [[nodiscard]] Result<void> put(File& out, size_t n);
  // Waits for every write handed over: the first failure, if one failed. Call before closing
  // the file.
  [[nodiscard]] Result<void> finish();

 private:
  static constexpr size_t kBuffers = 4;
  // Waits for the oldest write; its failure, the first one, is kept in failure_.
  void settle_oldest();

  size_t chunk_;
  std::array<std::unique_ptr<std::byte[]>, kBuffers> buf_;
  size_t cur_ = 0;
  std::unique_ptr<WorkPool> pool_;
  std::deque<JobResult<Result<void>>> pending_;
  // Set by the writing thread, reset by finish() when nothing is pending: a write after a failed
  // one would leave a gap in the file.
  bool write_failed_ = false;
  std::optional<Error> failure_;
};

}  // namespace kelvad
