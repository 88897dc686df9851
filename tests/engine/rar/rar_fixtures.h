// Fixtures of the RAR engine tests: trees archived by `rar` at test time, hand-built RAR 4
// archives (rar 7 writes RAR 5 only) and RAR 5 archives with a name patched in.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kelvad::test {

// Skips the calling test when `rar` is not installed.
#define KELVAD_NEED_RAR() \
  if (!::kelvad::test::have_tool("rar")) GTEST_SKIP() << "rar missing"

// Runs a fixture command in `cwd`, failing the test when the tool fails.
inline void rar_fixture(const std::string& cwd, const std::string& command) {
  ASSERT_EQ(run("cd " + sh_quote(cwd) + " && " + command + " >/dev/null"), 0) << command;
}

// Text, an empty file, 300 KB of incompressible bytes, numbers, nested folders and a Chinese
// name; no empty folder, since the engine never creates folders.
inline void make_rar_source(const std::string& dir) {
  ASSERT_EQ(run("mkdir -p " + sh_quote(dir) + "/sub/deep " + sh_quote(dir) + "/中文 && cd " + sh_quote(dir) +
                " && printf 'hello\\n' > a.txt && : > zero"
                " && head -c 300000 /dev/urandom > sub/random.bin"
                " && seq 1 50000 > sub/deep/numbers.txt && printf '你好' > 中文/文件.txt"),
            0);
}

// One member of a hand-built RAR 4 archive, stored (method 0x30).
struct Rar4Member {
  std::string name;  // stored bytes, as given
  std::string data;
  bool dir = false;
  uint8_t host_os = 3;  // 3 Unix, 2 Windows
  uint32_t attr = 0;    // 0 picks a plain file or folder of the host
  std::u16string unicode = {};  // when set, stored after `name` and a NUL as Windows writes it
};

inline void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
inline uint32_t crc32_of(const std::string& s, size_t from = 0, size_t to = std::string::npos) {
  if (to == std::string::npos) to = s.size();
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data() + from), static_cast<uInt>(to - from)));
}

// Marker, main header, the members and the end block, as the RAR 4 technical note lays them out;
// every header CRC is the low 16 bits of the CRC32 of the header from its type byte on.
inline std::string rar4_archive(const std::vector<Rar4Member>& members) {
  std::string out("Rar!\x1A\x07\x00", 7);
  auto block = [&](uint8_t type, uint16_t flags, const std::string& rest) {
    std::string h;
    h += static_cast<char>(type);
    put16(h, flags);
    put16(h, static_cast<uint32_t>(7 + rest.size()));
    h += rest;
    put16(out, crc32_of(h) & 0xFFFF);
    out += h;
  };
  block(0x73, 0, std::string(6, '\0'));
  for (const auto& m : members) {
    std::string rest;
    put32(rest, static_cast<uint32_t>(m.data.size()));  // packed
    put32(rest, static_cast<uint32_t>(m.data.size()));  // unpacked
    rest += static_cast<char>(m.host_os);
    put32(rest, crc32_of(m.data));
    put32(rest, 0x5A210000);  // 2025-01-01 in DOS form
    rest += static_cast<char>(20);
    rest += static_cast<char>(0x30);
    std::string name = m.name;
    if (!m.unicode.empty()) {
      // The encoded form: a high byte for the short forms, then per four units a byte of 2-bit
      // opcodes, high bits first. Every unit here takes opcode 2: its low byte, then its high byte.
      name += '\0';
      name += '\0';
      for (size_t i = 0; i < m.unicode.size(); ++i) {
        if (i % 4 == 0) name += static_cast<char>(0xAA);
        put16(name, m.unicode[i]);
      }
    }
    put16(rest, static_cast<uint32_t>(name.size()));
    uint32_t attr = m.attr;
    if (attr == 0) attr = m.host_os == 3 ? (m.dir ? 040755 : 0100644) : (m.dir ? 0x10 : 0x20);
    put32(rest, attr);
    rest += name;
    block(0x74, static_cast<uint16_t>(0x8000 | (m.dir ? 0xE0 : 0) | (m.unicode.empty() ? 0 : 0x200)), rest);
    out += m.data;
  }
  out += std::string("\xC4\x3D\x7B\x00\x40\x07\x00", 7);
  return out;
}

// Replaces the one occurrence of `from` in a RAR 5 archive's headers with `to` (same length)
// and recomputes the CRC32 of the header holding it, found as the block whose stored CRC
// matches: rar refuses to store such names itself.
inline void patch_rar5_name(const std::string& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string d = read_file(path);
  const size_t at = d.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  ASSERT_EQ(d.find(from, at + 1), std::string::npos) << from << " is not unique";
  for (size_t b = at - 5; b >= 8; --b) {
    uint64_t size = 0;
    size_t p = b + 4;
    for (int shift = 0; p < d.size() && shift < 63; shift += 7) {
      const auto c = static_cast<unsigned char>(d[p++]);
      size |= static_cast<uint64_t>(c & 0x7F) << shift;
      if (!(c & 0x80)) break;
    }
    const size_t end = p + size;
    if (end <= at || end > d.size()) continue;
    const uint32_t stored = static_cast<unsigned char>(d[b]) | static_cast<unsigned char>(d[b + 1]) << 8 |
                            static_cast<unsigned char>(d[b + 2]) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(d[b + 3])) << 24;
    if (crc32_of(d, b + 4, end) != stored) continue;
    d.replace(at, from.size(), to);
    std::string crc;
    put32(crc, crc32_of(d, b + 4, end));
    d.replace(b, 4, crc);
    write_file(path, d);
    return;
  }
  FAIL() << "no header holds " << from;
}

}  // namespace kelvad::test
