// Shared helpers of the 7z reader and engine tests: a source tree, archives made from it by 7zz,
// and hand-made archives around a header built in the test.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/io/byte_source.h"
#include "engine/sevenz/sevenz_records.h"
#include "support/test_support.h"

namespace kelvad::test {

// Text, an empty file, an empty folder, machine code (for the branch filters), incompressible
// bytes and long repeats, in nested folders.
inline void make_7z_source(const std::string& dir) {
  ASSERT_EQ(run("mkdir -p " + sh_quote(dir) + "/sub/deeper " + sh_quote(dir) + "/emptydir && cd " + sh_quote(dir) +
                " && printf 'hello\\n' > a.txt && : > empty.bin"
                " && seq 1 60000 > sub/numbers.txt"
                " && head -c 300000 /bin/bash > sub/code.bin"
                " && head -c 100000 /dev/urandom > sub/random.bin"
                " && head -c 40000 /dev/urandom > r && cat r r r r > sub/deeper/repeats.bin && rm r"),
            0);
}

// Runs 7zz in `cwd` with `args`, failing the test when it fails.
inline void make_7z(const std::string& cwd, const std::string& args) {
  ASSERT_EQ(run("cd " + sh_quote(cwd) + " && 7zz a -bso0 -bsp0 " + args + " >/dev/null"), 0) << args;
}

inline uint32_t crc_of(const std::string& bytes) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

inline void put_le(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A 7z file: signature header, then `packed`, then `header`, with both CRCs right.
inline std::string seven_z_file(const std::string& packed, const std::string& header) {
  std::string start;
  put_le(start, packed.size(), 8);
  put_le(start, header.size(), 8);
  put_le(start, crc_of(header), 4);
  std::string out(reinterpret_cast<const char*>(sevenz::kSignature.data()), sevenz::kSignature.size());
  out += '\0';
  out += '\4';
  put_le(out, crc_of(start), 4);
  return out + start + packed + header;
}

// Splits a 7z file into its packed bytes and its (unencoded) header.
inline std::pair<std::string, std::string> split_7z(const std::string& file) {
  uint64_t off = 0, size = 0;
  for (int i = 0; i < 8; ++i) off |= uint64_t(static_cast<unsigned char>(file[12 + i])) << (8 * i);
  for (int i = 0; i < 8; ++i) size |= uint64_t(static_cast<unsigned char>(file[20 + i])) << (8 * i);
  return {file.substr(32, off), file.substr(32 + off, size)};
}

// Header bytes built from numbers (7z encoding) and raw bytes.
class HeaderBuilder {
 public:
  HeaderBuilder& num(uint64_t v) {
    std::vector<uint8_t> b;
    sevenz::append_number(b, v);
    s_.append(b.begin(), b.end());
    return *this;
  }
  HeaderBuilder& raw(std::string_view bytes) {
    s_ += bytes;
    return *this;
  }
  HeaderBuilder& le32(uint32_t v) {
    put_le(s_, v, 4);
    return *this;
  }
  HeaderBuilder& byte(uint8_t b) {
    s_.push_back(static_cast<char>(b));
    return *this;
  }
  // A FilesInfo name property for the UTF-8 names given, stored as UTF-16LE.
  HeaderBuilder& names(const std::vector<std::string>& utf8) {
    std::string body(1, '\0');
    auto unit = [&](uint32_t u) { put_le(body, u, 2); };
    for (const auto& n : utf8) {
      for (size_t i = 0; i < n.size();) {
        const auto b = static_cast<unsigned char>(n[i]);
        const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(n[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
          unit(0xD800 + ((cp - 0x10000) >> 10));
          unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          unit(cp);
        }
      }
      unit(0);
    }
    return num(0x11).num(body.size()).raw(body);
  }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// Bytes in memory as a seekable source whose reads stop short at odd sizes (1 to 13 bytes), so
// that no reader may count on a read filling its buffer.
class TrickleSource : public SeekableSource {
 public:
  explicit TrickleSource(std::string bytes) : b_(std::move(bytes)) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    const size_t n = std::min({buf.size(), b_.size() - std::min(pos_, b_.size()), size_t{1} + (turn_++ * 7) % 13});
    std::memcpy(buf.data(), b_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<void> seek(uint64_t offset) override {
    pos_ = static_cast<size_t>(std::min<uint64_t>(offset, b_.size()));
    return {};
  }
  Result<uint64_t> size() override { return b_.size(); }

 private:
  std::string b_;
  size_t pos_ = 0;
  size_t turn_ = 0;
};

}  // namespace kelvad::test
