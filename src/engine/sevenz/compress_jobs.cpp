// The 7z compressor's jobs: a worker compresses into the job's buffer, the writer drains it.
#include "engine/sevenz/compress_jobs.h"

#include <cerrno>
#include <new>

namespace kelvad::sevenz {

namespace {

// What the workers' encoders may take together: eight 8 MiB dictionaries (a core each on most
// machines), or many small ones.
constexpr uint64_t kEncoderMemoryBudget = 768ull << 20;
// A worker keeps its encoder's tables only up to this dictionary, so that an idle worker does not
// hold a large match finder that the budget no longer counts.
constexpr uint64_t kKeptDictionary = 1 << 20;

}  // namespace

// The worker fills `chunks` up to `buffer_cap` bytes and then waits on `space`; the writer takes
// them and waits on `ready`. `result` comes after the last chunk.
struct Job {
  JobInput input;
  uint64_t buffer_cap = 0;
  uint64_t memory = 0;  // what its encoder takes
  uint64_t ticket = 0;  // its place in the submission order
  std::atomic<bool> abandoned = false;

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
      return job.abandoned ||
             (next_ == job.ticket && (in_use_ == 0 || in_use_ + job.memory <= kEncoderMemoryBudget));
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

namespace {

// Where a worker's encoder writes: the job's buffer.
class JobSink : public BlockSink {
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
    const JobInput& in = job.input;
    try {
      JobSink sink(job);
      if (in.offset) {
        FileRange piece(*in.in, *in.offset, in.last_piece ? UINT64_MAX : in.length);
        result = encoder.encode(piece, in.size_hint, sink, in.last_piece);
      } else {
        result = encoder.encode(*in.in, in.size_hint, sink);
      }
    } catch (const std::bad_alloc&) {
      result = fail(os_error(ENOMEM));
    }
    if (Lzma2Encoder::dictionary_for(in.size_hint) > kKeptDictionary) encoder.release();
    budget.release(job.memory);
  }
  job.input.in.reset();
  {
    std::lock_guard lock(job.mu);
    job.result = std::move(result);
  }
  job.ready.notify_all();
}

}  // namespace

CompressJobs::CompressJobs(WorkPool& pool) : pool_(pool), budget_(std::make_shared<MemoryBudget>()) {}

std::shared_ptr<Job> CompressJobs::submit(JobInput input, uint64_t buffer_cap) {
  auto job = std::make_shared<Job>();
  job->memory = Lzma2Encoder::memory_for(input.size_hint);
  job->input = std::move(input);
  job->buffer_cap = buffer_cap;
  job->ticket = tickets_++;
  pool_.submit([job, budget = budget_] {
    compress_job(*job, *budget);
    return true;
  });
  return job;
}

void CompressJobs::abandon(Job& job) {
  job.abandoned = true;
  { std::lock_guard lock(job.mu); }
  job.space.notify_all();
  budget_->wake();
}

Result<BlockInfo> CompressJobs::drain(Job& job, const std::function<Result<void>(std::span<const uint8_t>)>& put) {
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
    if (!r) {
      abandon(job);
      return fail(r.error());
    }
    lock.lock();
  }
}

}  // namespace kelvad::sevenz
