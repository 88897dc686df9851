// The 7z compressor's jobs on the work pool: one file, or one piece of a large file, compressed
// on a worker into a bounded buffer that the writer drains in its own order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/io/file.h"
#include "engine/io/work_pool.h"
#include "engine/sevenz/sevenz_writer.h"

namespace kelvad::sevenz {

class MemoryBudget;

// What one job compresses: a whole file read in order, or `length` bytes from `offset` (the
// last piece of a file reads on to its end, as a whole file would).
struct JobInput {
  std::shared_ptr<File> in;  // shared by the pieces of one file, which read it at their offsets
  std::optional<uint64_t> offset;
  uint64_t length = 0;
  bool last_piece = true;  // only a stream's last piece ends with the LZMA2 end marker
  uint64_t size_hint = 0;
};

struct Job;

// Jobs start in submission order as the encoders' memory allows. A job that will never be
// written is abandoned: one still queued never starts, a running one stops at its next output.
class CompressJobs {
 public:
  explicit CompressJobs(WorkPool& pool);
  CompressJobs(const CompressJobs&) = delete;
  CompressJobs& operator=(const CompressJobs&) = delete;

  // Queues a job that may buffer up to `buffer_cap` compressed bytes before its worker waits.
  std::shared_ptr<Job> submit(JobInput input, uint64_t buffer_cap);
  // Hands the job's compressed bytes to `put` as they come, then gives its result; a failure of
  // `put` is returned as it is, and the job is then abandoned.
  [[nodiscard]] Result<BlockInfo> drain(Job& job, const std::function<Result<void>(std::span<const uint8_t>)>& put);
  void abandon(Job& job);

 private:
  WorkPool& pool_;
  std::shared_ptr<MemoryBudget> budget_;
  uint64_t tickets_ = 0;
};

}  // namespace kelvad::sevenz
