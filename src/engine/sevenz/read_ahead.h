// A byte source that decodes its upstream on a worker thread, a few chunks ahead of its reader,
// so that decoding a block overlaps writing the files that come out of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/io/byte_source.h"

namespace kelvad::sevenz {

class ReadAheadSource : public ByteSource {
 public:
  // Holds at most kChunks chunks of kChunkSize bytes. The upstream is read by the worker only,
  // from construction until its end, its first error, or destruction; its error is reported
  // after every byte read before it. Gives the upstream back unchanged when no thread starts.
  static std::unique_ptr<ByteSource> wrap(std::unique_ptr<ByteSource> upstream);
  ~ReadAheadSource() override;
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;

  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

  static constexpr size_t kChunkSize = 256 * 1024;
  static constexpr size_t kChunks = 4;

 private:
  struct Chunk {
    std::unique_ptr<std::byte[]> data;
    size_t len = 0;
  };
  explicit ReadAheadSource(std::unique_ptr<ByteSource> upstream);
  void run();

  std::unique_ptr<ByteSource> up_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> full_;                          // decoded, in order
  std::vector<std::unique_ptr<std::byte[]>> free_;  // ready for the worker
  bool stop_ = false;   // the reader is going away
  bool ended_ = false;  // the worker has read its last chunk
  std::optional<Error> error_;
  Chunk current_;  // the reader's chunk, outside the lock
  size_t at_ = 0;
  std::thread worker_;
};

}  // namespace kelvad::sevenz
