// Small stand-ins that engine tests share: a byte source over a string, a progress recorder.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/io/byte_source.h"

namespace kelvad::test {

// Hands out its bytes as asked, then ends.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    const size_t n = std::min(buf.size(), s_.size() - at_);
    std::memcpy(buf.data(), s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

// Keeps every progress report it is given.
struct Recorder {
  std::vector<ExtractProgress> reports;
  ProgressCallback callback() {
    return [this](const ExtractProgress& p) { reports.push_back(p); };
  }
};

}  // namespace kelvad::test
