// The blocks of one visit, set up and decoded in order on a worker thread a little ahead of the
// reader, so that decoding overlaps the writing of the files that come out of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/io/byte_source.h"

namespace kelvad::sevenz {

class BlockPipeline {
 public:
  using Build = std::function<Result<std::unique_ptr<ByteSource>>(uint32_t block)>;

  // `blocks` in the order they will be read; `build` sets one up (on the worker). At most
  // kChunks chunks of kChunkSize decoded bytes wait at any time. Without a thread to be had,
  // everything happens on the reader's thread instead.
  BlockPipeline(std::vector<uint32_t> blocks, Build build);
  ~BlockPipeline();
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // Moves to the next block of the list: its set-up failure, if it has one.
  [[nodiscard]] Result<void> next_block();
  // The current block's decoded bytes; a decoding failure comes after every byte before it.
  ByteSource& data() { return data_; }

  static constexpr size_t kChunkSize = 64 * 1024;
  static constexpr size_t kChunks = 16;

 private:
  struct Item {
    enum class Kind { Start, Data, End } kind;
    std::optional<Error> error;  // of the set-up (Start) or of the decoding (End)
    std::unique_ptr<std::byte[]> bytes;
    size_t len = 0;
  };
  class Data : public ByteSource {
   public:
    explicit Data(BlockPipeline& p) : p_(p) {}
    Result<size_t> read(std::span<std::byte> buf) override { return p_.read(buf); }

   private:
    BlockPipeline& p_;
  };

  void run();
  void push(Item item);
  Item pop();
  Result<size_t> read(std::span<std::byte> buf);

  std::vector<uint32_t> blocks_;
  Build build_;
  Data data_{*this};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::vector<std::unique_ptr<std::byte[]>> free_;
  bool stop_ = false;
  std::thread worker_;

  // The reader's side.
  size_t next_ = 0;       // blocks moved to so far
  Item current_{};        // the chunk being read
  size_t at_ = 0;
  bool block_ended_ = true;
  std::optional<Error> block_error_;
  std::unique_ptr<ByteSource> sync_block_;  // without a worker: the block being read
};

}  // namespace kelvad::sevenz
