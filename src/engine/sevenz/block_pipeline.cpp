// The worker and reader sides of the block pipeline.
#include "engine/sevenz/block_pipeline.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "engine/sevenz/sevenz_failure.h"

namespace kelvad::sevenz {

BlockPipeline::BlockPipeline(std::vector<uint32_t> blocks, Build build, size_t lanes)
    : blocks_(std::move(blocks)), build_(std::move(build)) {
  if (blocks_.empty()) return;
  lane_count_ = std::clamp<size_t>(lanes, 1, blocks_.size());
  for (size_t i = 0; i < lane_count_; ++i) {
    auto lane = std::make_unique<Lane>();
    for (size_t k = 0; k < kChunks; ++k) lane->free.push_back(std::make_unique_for_overwrite<std::byte[]>(kChunkSize));
    lanes_.push_back(std::move(lane));
  }
  try {
    for (size_t i = 0; i < lane_count_; ++i) {
      Lane& l = *lanes_[i];
      l.worker = std::thread([this, &l, i] { run(l, i); });
    }
    threaded_ = true;
  } catch (const std::system_error&) {
    // Not every thread could start: blocks are built and read on the reader's thread.
    stop_lanes();
    lanes_.clear();
  }
}

BlockPipeline::~BlockPipeline() { stop_lanes(); }

void BlockPipeline::stop_lanes() {
  for (auto& l : lanes_) {
    {
      std::lock_guard lock(l->mu);
      l->stop = true;
    }
    l->cv.notify_all();
  }
  for (auto& l : lanes_) {
    if (l->worker.joinable()) l->worker.join();
  }
}

void BlockPipeline::push(Lane& lane, Item item) {
  {
    std::lock_guard lock(lane.mu);
    lane.queue.push_back(std::move(item));
  }
  lane.cv.notify_all();
}

BlockPipeline::Item BlockPipeline::pop(Lane& lane) {
  std::unique_lock lock(lane.mu);
  lane.cv.wait(lock, [&] { return !lane.queue.empty(); });
  Item item = std::move(lane.queue.front());
  lane.queue.pop_front();
  return item;
}

void BlockPipeline::give_back(Lane& lane, std::unique_ptr<std::byte[]> buf) {
  {
    std::lock_guard lock(lane.mu);
    lane.free.push_back(std::move(buf));
  }
  lane.cv.notify_all();
}

void BlockPipeline::run(Lane& lane, size_t first) {
  for (size_t i = first; i < blocks_.size(); i += lane_count_) {
    {
      std::lock_guard lock(lane.mu);
      if (lane.stop) return;
    }
    auto block = build_(blocks_[i]);
    if (!block) {
      push(lane, Item{Item::Kind::Start, block.error(), nullptr, 0});
      return;
    }
    push(lane, Item{Item::Kind::Start, std::nullopt, nullptr, 0});
    for (;;) {
      std::unique_ptr<std::byte[]> buf;
      {
        std::unique_lock lock(lane.mu);
        lane.cv.wait(lock, [&] { return lane.stop || !lane.free.empty(); });
        if (lane.stop) return;
        buf = std::move(lane.free.back());
        lane.free.pop_back();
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
        push(lane, Item{Item::Kind::Data, std::nullopt, std::move(buf), got});
      } else {
        give_back(lane, std::move(buf));
      }
      if (error) {
        push(lane, Item{Item::Kind::End, std::move(error), nullptr, 0});
        return;
      }
      if (got < kChunkSize) break;
    }
    block->reset();  // its decoders go before the next block's are made
    push(lane, Item{Item::Kind::End, std::nullopt, nullptr, 0});
  }
}

Result<void> BlockPipeline::next_block() {
  if (next_ >= blocks_.size()) return fail("no more blocks");
  const size_t index = next_++;
  const uint32_t b = blocks_[index];
  if (!threaded_) {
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
  if (current_.bytes) give_back(*lane_, std::move(current_.bytes));
  current_ = Item{};
  if (lane_) {
    // The previous block's lane: the bytes the reader left of it go back at once (its End, which
    // may carry a failure, stays for the next block of that lane to meet).
    for (;;) {
      std::unique_lock lock(lane_->mu);
      if (lane_->queue.empty() || lane_->queue.front().kind != Item::Kind::Data) break;
      Item item = std::move(lane_->queue.front());
      lane_->queue.pop_front();
      lock.unlock();
      if (item.bytes) give_back(*lane_, std::move(item.bytes));
    }
  }
  lane_ = lanes_[index % lane_count_].get();
  for (;;) {
    Item item = pop(*lane_);
    if (item.kind == Item::Kind::Data) {
      give_back(*lane_, std::move(item.bytes));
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
  if (!threaded_) {
    if (!sync_block_) return 0;
    return sync_block_->read(buf);
  }
  if (buf.empty()) return 0;
  while (!current_.bytes || at_ == current_.len) {
    if (current_.bytes) {
      give_back(*lane_, std::move(current_.bytes));
      current_ = Item{};
    }
    if (block_ended_) {
      if (block_error_) return fail(*block_error_);
      return 0;
    }
    // A read past the block's end waits here for its End, never for the next block's bytes.
    {
      std::unique_lock lock(lane_->mu);
      lane_->cv.wait(lock, [&] { return !lane_->queue.empty(); });
      if (lane_->queue.front().kind == Item::Kind::Start) {
        block_ended_ = true;
        continue;
      }
      current_ = std::move(lane_->queue.front());
      lane_->queue.pop_front();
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
