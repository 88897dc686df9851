// Read-ahead over a decoder on a worker thread.
#include "engine/sevenz/read_ahead.h"

#include <cstring>
#include <system_error>

namespace kelvad::sevenz {

ReadAheadSource::ReadAheadSource(std::unique_ptr<ByteSource> upstream) : up_(std::move(upstream)) {
  // All kChunks buffers are allocated here, so the worker never allocates while running; 4 chunks
  // of 256 KiB cap the decoded data held ahead at 1 MiB.
  for (size_t i = 0; i < kChunks; ++i) free_.push_back(std::make_unique_for_overwrite<std::byte[]>(kChunkSize));
}

std::unique_ptr<ByteSource> ReadAheadSource::wrap(std::unique_ptr<ByteSource> upstream) {
  std::unique_ptr<ReadAheadSource> r(new ReadAheadSource(std::move(upstream)));
  try {
    // The lambda holds a raw pointer, which is sound because the destructor joins the worker
    // before any member is destroyed.
    r->worker_ = std::thread([p = r.get()] { p->run(); });
  } catch (const std::system_error&) {
    return std::move(r->up_);  // no thread to be had: decode on the reader's thread
  }
  return r;
}

ReadAheadSource::~ReadAheadSource() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ReadAheadSource::run() {
  for (;;) {
    std::unique_ptr<std::byte[]> buf;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !free_.empty(); });
      // Checking stop_ right after the wait lets the destructor end a worker that is blocked
      // waiting for a free buffer.
      if (stop_) return;
      buf = std::move(free_.back());
      free_.pop_back();
    }
    auto n = read_full(*up_, std::span(buf.get(), kChunkSize));
    {
      std::lock_guard lock(mu_);
      const size_t len = n ? *n : 0;
      if (len > 0) full_.push_back(Chunk{std::move(buf), len});
      if (!n) error_ = n.error();
      // A short read marks the end: 100 KiB of a 256 KiB chunk means upstream is done. A
      // zero-length end queues no chunk, yet ended_ still wakes the reader.
      ended_ = !n || len < kChunkSize;
    }
    cv_.notify_all();
    if (!n || *n < kChunkSize) return;
  }
}

Result<size_t> ReadAheadSource::read(std::span<std::byte> buf) {
  if (buf.empty()) return 0;
  // A used-up chunk goes back to free_ only on the next call, so the worker can refill it while
  // the caller consumes the bytes.
  if (current_.data && at_ == current_.len) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(std::move(current_.data));
    }
    cv_.notify_all();
    current_ = Chunk{};
  }
  if (!current_.data) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !full_.empty() || ended_; });
    // The error is reported only once full_ is empty, so every byte read before it is delivered
    // first.
    if (full_.empty()) {
      if (error_) return fail(*error_);
      return 0;
    }
    current_ = std::move(full_.front());
    full_.pop_front();
    at_ = 0;
  }
  // Copies from one chunk at most, so a read may return fewer bytes than buf holds.
  const size_t n = std::min(buf.size(), current_.len - at_);
  std::memcpy(buf.data(), current_.data.get() + at_, n);
  at_ += n;
  return n;
}

}  // namespace kelvad::sevenz
