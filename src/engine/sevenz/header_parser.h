// The records of a 7z archive header, after the published 7z format description (7zFormat.txt):
// streams info (packed streams, blocks with their coders, the streams inside blocks) and files
// info. Every count and size is checked against the bytes present and the budget before it sizes
// anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sevenz/sevenz_failure.h"
#include "engine/sevenz/sevenz_reader.h"
#include "engine/sevenz/sevenz_records.h"

namespace kelvad::sevenz {

inline Error header_end() { return io_failure(kEndOfFile, "header"); }

// Reads header records; every read checks the bytes left, so a declared count can be tested
// against remaining() before it sizes anything.
class HeaderBytes {
 public:
  explicit HeaderBytes(std::span<const uint8_t> b) : b_(b) {}

  size_t remaining() const { return b_.size() - pos_; }
  Result<uint8_t> byte() {
    if (pos_ >= b_.size()) return fail(header_end());
    return b_[pos_++];
  }
  Result<uint64_t> number() {
    auto v = read_number(b_, pos_);
    if (!v) return fail(header_end());
    return *v;
  }
  // A number used as a count of items that take at least `min_bytes` each of what follows.
  Result<uint64_t> count(std::string_view what, uint64_t min_bytes = 1) {
    auto v = number();
    if (!v) return v;
    if (min_bytes && *v > remaining() / min_bytes) return fail(too_many(what, *v, *v, min_bytes));
    return *v;
  }
  // A count `n` whose `items` of `min_bytes` each do not fit in the bytes left. When the whole
  // header could hold them, it is a header cut short and told as one.
  Error too_many(std::string_view what, uint64_t n, uint64_t items, uint64_t min_bytes) const {
    if (items <= b_.size() / min_bytes) return header_end();
    return unsupported("Too many " + std::string(what) + ": " + std::to_string(n));
  }
  Result<uint32_t> u32() {
    if (remaining() < 4) return fail(header_end());
    uint32_t v = le32(b_.data() + pos_);
    pos_ += 4;
    return v;
  }
  Result<uint64_t> u64() {
    if (remaining() < 8) return fail(header_end());
    uint64_t v = le64(b_.data() + pos_);
    pos_ += 8;
    return v;
  }
  Result<std::span<const uint8_t>> bytes(uint64_t n) {
    if (n > remaining()) return fail(header_end());
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // n flags, most significant bit first.
  Result<std::vector<bool>> bits(uint64_t n) {
    auto raw = bytes((n + 7) / 8);
    if (!raw) return fail(raw.error());
    std::vector<bool> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = ((*raw)[i / 8] >> (7 - i % 8)) & 1;
    return out;
  }
  // The first byte left that is not zero; none when only zeros, or nothing, remain.
  std::optional<uint8_t> first_nonzero_left() const {
    for (size_t i = pos_; i < b_.size(); ++i)
      if (b_[i] != 0) return b_[i];
    return std::nullopt;
  }
  // An "all defined" byte, then the flags when it is 0.
  Result<std::vector<bool>> defined(uint64_t n) {
    auto all = byte();
    if (!all) return fail(all.error());
    if (*all) return std::vector<bool>(n, true);
    return bits(n);
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

struct StreamsInfo {
  uint64_t pack_pos = 0;
  std::vector<uint64_t> pack_sizes;
  std::vector<Folder> folders;
  std::vector<uint64_t> substream_counts;  // per folder
  std::vector<uint64_t> substream_sizes;
  std::vector<std::optional<uint32_t>> substream_crcs;
};

struct ParsedHeader {
  StreamsInfo main;
  std::vector<Entry> entries;
};

// A streams info record, after its property id: the main streams, or an encoded header's.
[[nodiscard]] Result<void> read_streams_info(HeaderBytes& r, StreamsInfo& si, uint64_t budget);
// The archive header, after its Header property, up to the end of `r`: after the header's End
// only zero bytes may be left.
[[nodiscard]] Result<ParsedHeader> read_header(HeaderBytes& r, uint64_t budget);

}  // namespace kelvad::sevenz
