// The worker and reader sides of the block pipeline.
#include "engine/sevenz/block_pipeline.h"

#include <cstring>
#include <system_error>

#include "engine/sevenz/sevenz_failure.h"

namespace kelvad::sevenz {

BlockPipeline::BlockPipeline(std::vector<uint32_t> blocks, Build build)
    : blocks_(std::move(blocks)), build_(std::move(build)) {
  if (blocks_.empty()) return;
  for (size_t i = 0; i < kChunks; ++i) free_.push_back(std::make_unique_for_overwrite<std::byte[]>(kChunkSize));
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    free_.clear();  // no thread: blocks are built and read on the reader's thread
  }
}

BlockPipeline::~BlockPipeline() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BlockPipeline::push(Item item) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
  }
  cv_.notify_all();
}

BlockPipeline::Item BlockPipeline::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty(); });
  Item item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

void BlockPipeline::run() {
  for (uint32_t b : blocks_) {
    auto block = build_(b);
    if (!block) {
      push(Item{Item::Kind::Start, block.error(), nullptr, 0});
      return;
    }
    push(Item{Item::Kind::Start, std::nullopt, nullptr, 0});
    for (;;) {
      std::unique_ptr<std::byte[]> buf;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        buf = std::move(free_.back());
        free_.pop_back();
      }
      // The bytes before a failure are handed on; the failure follows them.
      size_t got = 0;
      std::optional<Error> error;
      while (got < kChunkSize) {
        auto n = (*block)->read(std::span(buf.get() + got, kChunkSize - got));
        if (!n) {
          error = n.error();
          break;
        }
        if (*n == 0) break;
        got += *n;
      }
      if (got > 0) {
        push(Item{Item::Kind::Data, std::nullopt, std::move(buf), got});
      } else {
        std::lock_guard lock(mu_);
        free_.push_back(std::move(buf));
      }
      if (error) {
        push(Item{Item::Kind::End, std::move(error), nullptr, 0});
        return;
      }
      if (got < kChunkSize) break;
    }
    block->reset();  // its decoders go before the next block's are made
    push(Item{Item::Kind::End, std::nullopt, nullptr, 0});
  }
}

Result<void> BlockPipeline::next_block() {
  if (next_ >= blocks_.size()) return fail("no more blocks");
  const uint32_t b = blocks_[next_++];
  if (!worker_.joinable()) {
    block_ended_ = false;
    sync_block_.reset();
    auto block = build_(b);
    if (!block) return fail(block.error());
    sync_block_ = std::move(*block);
    return {};
  }
  // Whatever the reader left of the previous block is dropped on the way; a failure in it
  // stopped the worker, so it is this block's failure too.
  if (block_error_) return fail(*block_error_);
  for (;;) {
    Item item = pop();
    if (item.kind == Item::Kind::Data) {
      {
        std::lock_guard lock(mu_);
        free_.push_back(std::move(item.bytes));
      }
      cv_.notify_all();
      continue;
    }
    if (item.error) {
      // A set-up failure is the reader's own kind already; a decoding failure in bytes that no
      // entry takes is named like one met while entries are passed over.
      block_error_ = item.kind == Item::Kind::Start ? *item.error : other(item.error->text());
      return fail(*block_error_);
    }
    if (item.kind == Item::Kind::Start) {
      block_ended_ = false;
      return {};
    }
  }
}

Result<size_t> BlockPipeline::read(std::span<std::byte> buf) {
  if (!worker_.joinable()) {
    if (!sync_block_) return 0;
    return sync_block_->read(buf);
  }
  if (buf.empty()) return 0;
  while (!current_.bytes || at_ == current_.len) {
    if (current_.bytes) {
      {
        std::lock_guard lock(mu_);
        free_.push_back(std::move(current_.bytes));
      }
      cv_.notify_all();
      current_ = Item{};
    }
    if (block_ended_) {
      if (block_error_) return fail(*block_error_);
      return 0;
    }
    // A read past the block's end waits here for its End, never for the next block's bytes.
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      if (queue_.front().kind == Item::Kind::Start) {
        block_ended_ = true;
        continue;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    at_ = 0;
    if (current_.kind == Item::Kind::End) {
      block_ended_ = true;
      block_error_ = current_.error;
      current_ = Item{};
    }
  }
  const size_t n = std::min(buf.size(), current_.len - at_);
  std::memcpy(buf.data(), current_.bytes.get() + at_, n);
  at_ += n;
  return n;
}

}  // namespace kelvad::sevenz
