// libFuzzer target for the 7z reader and engine: the header parse and a full decode through a
// source that hands out small odd-sized reads, then an extraction into a scratch folder.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "engine/io/file.h"
#include "engine/sevenz/sevenz_engine.h"
#include "engine/sevenz/sevenz_reader.h"
#include "fuzz_scratch.h"

namespace {

// A small input can decode to a lot; cap what one run may produce.
constexpr uint64_t kMaxDecoded = 32 * 1024 * 1024;

const std::string& scratch() { return kelvad::fuzz::scratch_dir("fuzz_7z_reader"); }
using kelvad::fuzz::remove_tree;

// The input as a seekable source whose reads stop short at odd sizes, 1 to 13 bytes.
class TrickleSource : public kelvad::SeekableSource {
 public:
  TrickleSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  kelvad::Result<size_t> read(std::span<std::byte> buf) override {
    const size_t n = std::min({buf.size(), size_ - std::min(pos_, size_), size_t{1} + (turn_++ * 7) % 13});
    if (n > 0) std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  kelvad::Result<void> seek(uint64_t offset) override {
    pos_ = static_cast<size_t>(std::min<uint64_t>(offset, size_));
    return {};
  }
  kelvad::Result<uint64_t> size() override { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t turn_ = 0;
};

// Mutations nearly always break the two header CRCs, which would keep the fuzzer out of the
// header parser; a copy of the input with both set right is what the passes read.
std::vector<uint8_t> with_header_crcs(const uint8_t* data, size_t size) {
  std::vector<uint8_t> v(data, data + size);
  if (size < 32) return v;
  auto le64 = [&](size_t at) {
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x |= uint64_t{v[at + i]} << (8 * i);
    return x;
  };
  auto put32 = [&](size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
  };
  const uint64_t off = le64(12), len = le64(20);
  if (off <= size - 32 && len <= size - 32 - off) {
    put32(28, static_cast<uint32_t>(crc32(0, v.data() + 32 + off, static_cast<uInt>(len))));
  }
  put32(8, static_cast<uint32_t>(crc32(0, v.data() + 12, 20)));
  return v;
}

enum class Pass { Done, TooBig };

// Decodes every entry through the reader alone, in reads of odd sizes too.
Pass decode_all(const uint8_t* data, size_t size) {
  TrickleSource src(data, size);
  kelvad::sevenz::ReaderOptions opts;
  opts.memory_budget = 256 << 20;
  auto r = kelvad::sevenz::Reader::open(src, size, {}, opts);
  if (!r) return r.error().text().starts_with("MaxMemLimited") ? Pass::TooBig : Pass::Done;
  uint64_t total = 0;
  size_t turn = 0;
  bool too_big = false;
  auto visited = r->visit([&](const kelvad::sevenz::Entry&, kelvad::ByteSource& in) -> kelvad::Result<void> {
    std::byte buf[4099];
    for (;;) {
      auto n = in.read(std::span(buf, 1 + (turn++ * 11) % sizeof(buf)));
      if (!n) return kelvad::fail(n.error());
      if (*n == 0) return {};
      total += *n;
      if (total > kMaxDecoded) {
        too_big = true;
        return kelvad::fail("too big");
      }
    }
  });
  if (!visited && visited.error().text().starts_with("MaxMemLimited")) too_big = true;
  return too_big ? Pass::TooBig : Pass::Done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  const std::vector<uint8_t> fixed = with_header_crcs(raw, size);
  const uint8_t* data = fixed.data();
  if (decode_all(data, size) == Pass::TooBig) return 0;
  const std::string archive = scratch() + "/in.7z";
  {
    auto f = kelvad::File::create_truncate(archive);
    if (!f || !f->write_all(std::as_bytes(std::span(data, size)))) return 0;
  }
  auto engine = kelvad::make_7z_engine(archive);
  (void)engine->list();
  const std::string out = scratch() + "/out";
  remove_tree(out);
  if (!kelvad::create_dir_all(out)) return 0;
  kelvad::ExtractRequest req;
  req.dest = out;
  req.cancel = kelvad::make_cancel_flag();
  (void)engine->extract(req);
  remove_tree(out);
  return 0;
}
