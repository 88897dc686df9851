// Fixtures of the RAR engine tests: trees archived by `rar` at test time, hand-built RAR 4
// archives (rar 7 writes RAR 5 only) and RAR 5 archives with a name patched in.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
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
  uint16_t flags = 0;     // more file flags: 0x01 goes on from the volume before, 0x02 into the next
  uint8_t version = 20;   // the version needed to unpack
  std::optional<std::string> whole = {};  // of a part: the whole file, whose size and CRC it holds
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
// every header CRC is the low 16 bits of the CRC32 of the header from its type byte on. The main
// header's flags (0x01 a volume, 0x10 new volume names, 0x100 a set's first volume) and the end
// block's (0x4000, with 0x01 where a volume follows; none for no end block) are given.
inline std::string rar4_archive(const std::vector<Rar4Member>& members, uint16_t main_flags = 0,
                                std::optional<uint16_t> end_flags = 0x4000) {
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
  block(0x73, main_flags, std::string(6, '\0'));
  for (const auto& m : members) {
    std::string rest;
    put32(rest, static_cast<uint32_t>(m.data.size()));  // packed
    put32(rest, static_cast<uint32_t>(m.whole.value_or(m.data).size()));  // unpacked
    rest += static_cast<char>(m.host_os);
    // A part that goes on into the next volume holds its own data's CRC, the last the file's.
    put32(rest, crc32_of((m.flags & 0x02) ? m.data : m.whole.value_or(m.data)));
    put32(rest, 0x5A210000);  // 2025-01-01 in DOS form
    rest += static_cast<char>(m.version);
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
    block(0x74, static_cast<uint16_t>(0x8000 | m.flags | (m.dir ? 0xE0 : 0) | (m.unicode.empty() ? 0 : 0x200)), rest);
    out += m.data;
  }
  if (end_flags) block(0x7B, *end_flags, "");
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

// A RAR 5 vint at p, which moves past it.
inline uint64_t vint_at(const std::string& d, size_t& p) {
  uint64_t v = 0;
  for (int shift = 0; p < d.size() && shift < 64; shift += 7) {
    const auto c = static_cast<unsigned char>(d[p++]);
    v |= static_cast<uint64_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) break;
  }
  return v;
}

// Where each header of a RAR 5 archive (one without header encryption) begins, at its CRC field.
inline std::vector<size_t> rar5_headers(const std::string& d) {
  std::vector<size_t> out;
  for (size_t pos = 8; pos + 4 < d.size();) {
    out.push_back(pos);
    size_t p = pos + 4;
    const uint64_t size = vint_at(d, p);
    const size_t end = p + size;
    const uint64_t type = vint_at(d, p), flags = vint_at(d, p);
    if (flags & 1) vint_at(d, p);
    const uint64_t data = (flags & 2) ? vint_at(d, p) : 0;
    if (type == 5) break;
    pos = end + data;
  }
  return out;
}

// Where the fields of the RAR 5 header at `at` begin: its type, its flags, its own fields (after
// the extra and data sizes) and its extra area, which runs to the header's end.
struct Rar5Fields {
  size_t type, flags, own, extra, end;
};
inline Rar5Fields rar5_fields(const std::string& d, size_t at) {
  size_t p = at + 4;
  const uint64_t size = vint_at(d, p);
  const size_t end = p + size;
  Rar5Fields f{p, 0, 0, end, end};
  vint_at(d, p);
  f.flags = p;
  const uint64_t flags = vint_at(d, p);
  if (flags & 1) f.extra = end - vint_at(d, p);
  if (flags & 2) vint_at(d, p);
  f.own = p;
  return f;
}

inline void put_vint(std::string& s, uint64_t v) {
  for (; v >= 0x80; v >>= 7) s += static_cast<char>((v & 0x7F) | 0x80);
  s += static_cast<char>(v);
}

// A RAR 5 header with its CRC32: its type and flags, the extra area's size when flag 0x0001 and
// the data area's when 0x0002 is set, its own fields `body`, the `extra` area, then `data`.
inline std::string rar5_header(uint64_t type, uint64_t flags, const std::string& body, const std::string& extra = "",
                               const std::string& data = "") {
  std::string fields;
  put_vint(fields, type);
  put_vint(fields, flags);
  if (flags & 1) put_vint(fields, extra.size());
  if (flags & 2) put_vint(fields, data.size());
  fields += body + extra;
  std::string h;
  put_vint(h, fields.size());
  h += fields;
  std::string out;
  put32(out, crc32_of(h));
  return out + h + data;
}

// Stores the CRC32 of the RAR 5 header at `at` anew.
inline void rehash_rar5_header(std::string& d, size_t at) {
  size_t p = at + 4;
  const uint64_t size = vint_at(d, p);
  std::string crc;
  put32(crc, crc32_of(d, at + 4, p + size));
  d.replace(at, 4, crc);
}

// Turns the RAR 5 link member `name` (made by `rar a -ol` on Unix, one-byte fields) into a folder
// link of Windows: the header's folder flag, host Windows with the folder and reparse-point
// attributes, and its redirection record's type `redir_type` (2 a symbolic link, 3 a junction)
// with its folder flag; CRC32 recomputed.
inline void patch_rar5_windows_folder_link(const std::string& path, const std::string& name, unsigned redir_type) {
  std::string d = read_file(path);
  for (const size_t at : rar5_headers(d)) {
    const Rar5Fields f = rar5_fields(d, at);
    size_t p = f.type;
    if (vint_at(d, p) != 2) continue;
    p = f.own;
    const size_t file_flags_at = p;
    const uint64_t file_flags = vint_at(d, p);
    vint_at(d, p);  // unpacked size
    const size_t attr_at = p;
    vint_at(d, p);
    const size_t attr_len = p - attr_at;
    if (file_flags & 2) p += 4;  // modification time
    if (file_flags & 4) p += 4;  // data CRC32
    vint_at(d, p);               // compression
    const size_t host_at = p;
    vint_at(d, p);
    const uint64_t name_size = vint_at(d, p);
    if (d.compare(p, name_size, name) != 0 || name_size != name.size()) continue;
    ASSERT_LT(static_cast<unsigned char>(d[file_flags_at]), 0x80u);
    d[file_flags_at] = static_cast<char>(d[file_flags_at] | 0x01);
    // 0x410, folder and reparse point, in as many bytes as the Unix mode took.
    ASSERT_EQ(attr_len, 3u) << "a link's Unix mode takes three bytes";
    d.replace(attr_at, 3, "\x90\x88\x00", 3);
    d[host_at] = 0;
    for (size_t r = f.extra; r < f.end;) {
      const uint64_t rec_size = vint_at(d, r);
      const size_t next = r + rec_size;
      if (vint_at(d, r) == 5) {
        d[r] = static_cast<char>(redir_type);
        d[r + 1] = static_cast<char>(d[r + 1] | 0x01);
      }
      r = next;
    }
    rehash_rar5_header(d, at);
    write_file(path, d);
    return;
  }
  FAIL() << "no file header named " << name;
}

}  // namespace kelvad::test
