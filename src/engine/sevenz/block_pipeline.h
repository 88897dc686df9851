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

  // `blocks` in the order they will be read; `build` sets one up (on a worker). With `lanes`
  // workers, block i is decoded by worker i mod lanes, so that up to `lanes` blocks decode at
  // once; each worker keeps at most kChunks chunks of kChunkSize decoded bytes waiting. `build`
  // must be safe to call from several workers at once. Without a thread to be had, everything
  // happens on the reader's thread instead.
  BlockPipeline(std::vector<uint32_t> blocks, Build build, size_t lanes = 1);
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
  // The protocol of a lane. Its worker takes the lane's blocks in order and, for each, puts into
  // the lane's queue:
  //   Start      the block is set up; with an error it could not be, and the worker stops;
  //   Data ...   its decoded bytes in chunks of up to kChunkSize, each in one of the lane's kChunks
  //              buffers (the worker waits while none is free, which bounds how far it runs ahead);
  //   End        every byte is out; with an error decoding failed after the Data before it, and
  //              the worker stops.
  // The reader takes items only from the current block's lane. read() takes Data up to the End;
  // next_block() gives back what the old block left unread (its End stays queued), then takes the
  // new block's lane up to its Start, dropping on the way whatever that lane's previous block left
  // (Data, and an End whose error then ends the visit). Every buffer taken goes back to its lane.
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

  // One worker, its queue of decoded chunks and its spare buffers.
  struct Lane {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> queue;
    std::vector<std::unique_ptr<std::byte[]>> free;
    bool stop = false;
    std::thread worker;
  };

  void run(Lane& lane, size_t first);
  void stop_lanes();
  static void push(Lane& lane, Item item);
  static Item pop(Lane& lane);
  static void give_back(Lane& lane, std::unique_ptr<std::byte[]> buf);
  Result<size_t> read(std::span<std::byte> buf);

  std::vector<uint32_t> blocks_;
  Build build_;
  Data data_{*this};
  std::vector<std::unique_ptr<Lane>> lanes_;
  size_t lane_count_ = 1;  // fixed before any worker starts
  bool threaded_ = false;

  // The reader's side.
  Lane* lane_ = nullptr;  // the current block's
  size_t next_ = 0;       // blocks moved to so far
  Item current_{};        // the chunk being read
  size_t at_ = 0;
  bool block_ended_ = true;
  std::optional<Error> block_error_;
  std::unique_ptr<ByteSource> sync_block_;  // without a worker: the block being read
};

}  // namespace kelvad::sevenz
