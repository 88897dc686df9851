// Write-behind over a one-thread work pool.
#include "engine/io/write_behind.h"

namespace kelvad {

WriteBehind::WriteBehind(size_t chunk) : chunk_(chunk) {
  buf_[0] = std::make_unique_for_overwrite<std::byte[]>(chunk);
}

// `finish()` waits for every pending write; a failure it finds is dropped here, so a caller who
// needs it must call `finish()` itself.
WriteBehind::~WriteBehind() { (void)finish(); }

void WriteBehind::settle_oldest() {
  Result<void> r = pending_.front().get();
  pending_.pop_front();
  if (!r && !failure_) failure_ = r.error();
}

Result<void> WriteBehind::put(File& out, size_t n) {
  if (!pool_) {
    pool_ = std::make_unique<WorkPool>(1);
    for (auto& b : buf_)
      if (!b) b = std::make_unique_for_overwrite<std::byte[]>(chunk_);
  }
  // The buffer handed back next must not be one still waiting to be written.
  if (pending_.size() == kBuffers - 1) settle_oldest();
  // `exchange` clears the kept failure, so it is returned once. Later puts still queue jobs, which
  // return at once while `write_failed_` holds.
  if (failure_) return fail(*std::exchange(failure_, std::nullopt));
  const std::span<const std::byte> data(buf_[cur_].get(), n);
  // The job keeps a span into `buf_[cur_]`. That buffer is not handed back until this job settles:
  // at most three jobs stay pending, on the three buffers before `cur_`. For example, with jobs on
  // 0, 1 and 2 pending, `cur_` is 3.
  pending_.push_back(pool_->submit([this, &out, data]() -> Result<void> {
    if (write_failed_) return {};
    auto w = out.write_all(data);
    if (!w) write_failed_ = true;
    return w;
  }));
  cur_ = (cur_ + 1) % kBuffers;
  return {};
}

Result<void> WriteBehind::finish() {
  while (!pending_.empty()) settle_oldest();
  // Reset only once nothing is pending, so no job can still read it. The pool and buffers stay for
  // the next file.
  write_failed_ = false;
  if (failure_) return fail(*std::exchange(failure_, std::nullopt));
  return {};
}

}  // namespace kelvad
