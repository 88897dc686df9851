// The compressors' worker threads.
#include "engine/io/work_pool.h"

#include <algorithm>

namespace kelvad {

// `hardware_concurrency()` returns 0 when the count cannot be found, so `max` keeps the pool at
// one thread at least, both here and when the constructor is given 0.
unsigned WorkPool::cores() { return std::max(1u, std::thread::hardware_concurrency()); }

WorkPool::WorkPool(unsigned threads) {
  unsigned n = threads == 0 ? cores() : threads;
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The queue is emptied in the same locked step that sets `stopping_`, so a worker can never
    // pick up another job afterwards; the dropped jobs are destroyed only at the end of the
    // destructor, after every thread has joined.
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The wait ends with an empty queue only once `stopping_` is set, so this is the single way
      // out: a worker finishes the job it holds, then returns here.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace kelvad
