// A fixed set of worker threads for the compressors: jobs run in submission order, results come
// back one by one so the caller can write them in its own order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelvad {

// The result of one submitted job; get() waits for it, once.
template <typename T>
class JobResult {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  JobResult() = default;
  explicit JobResult(std::shared_ptr<State> s) : s_(std::move(s)) {}
  T get() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [this] { return s_->value.has_value(); });
    return std::move(*s_->value);
  }

 private:
  std::shared_ptr<State> s_;
};

class WorkPool {
 public:
  // `threads` 0 means one per core.
  explicit WorkPool(unsigned threads);
  // Jobs not yet started are dropped (never wait on theirs after this); running ones end.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  template <typename F>
  auto submit(F job) -> JobResult<decltype(job())> {
    using R = decltype(job());
    auto state = std::make_shared<typename JobResult<R>::State>();
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back([state, job = std::move(job)] {
        R value = job();
        {
          std::lock_guard done(state->mu);
          state->value.emplace(std::move(value));
        }
        state->cv.notify_all();
      });
    }
    cv_.notify_one();
    return JobResult<R>(state);
  }

  static unsigned cores();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelvad
