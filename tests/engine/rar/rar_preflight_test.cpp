// The main-header look that keeps inputs known to crash the UnRAR library away from it.
#include <gtest/gtest.h>

#include "engine/rar/rar_engine.h"
#include "engine/rar/rar_preflight.h"
#include "rar_fixtures.h"
#include "support/test_support.h"

namespace kelvad {
namespace {

// Writes a RAR 5 vint: seven bits per byte, lowest group first, with the high bit set on every
// byte but the last. For example, 300 becomes 0xAC 0x02. The do-while gives zero its one byte 0x00
// instead of an empty string.
std::string vint(uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    out += static_cast<char>(v ? (b | 0x80) : b);
  } while (v);
  return out;
}

// A RAR 5 archive: signature, a main header whose extra area is `extra`, and the end block.
std::string rar5_with_main_extra(const std::string& extra) {
  // Prefixes the fields with their size vint, then puts the CRC32 of size and fields,
  // little-endian, in front. Unlike test::rar5_header, it leaves type and flags to the caller.
  auto block = [](const std::string& fields) {
    std::string h = vint(fields.size()) + fields;
    std::string crc;
    test::put32(crc, test::crc32_of(h));
    return crc + h;
  };
  // Main header type 1. Header flag 1 announces an extra area only when `extra` is non-empty, so
  // an empty one gives the fields 01 00 00: type, header flags, archive flags.
  std::string main = vint(1) + vint(extra.empty() ? 0 : 1);
  if (!extra.empty()) main += vint(extra.size());
  main += vint(0) + extra;
  // The RAR 5 signature ends in a NUL, so its length is given. The end block is type 5 with header
  // flags 0 and end flags 0.
  return std::string("Rar!\x1A\x07\x01\x00", 8) + block(main) + block(vint(5) + vint(0) + vint(0));
}

// An extra record's size counts its type vint and data but not itself, so record(2, vint(0)) is 02
// 02 00.
std::string record(uint64_t type, const std::string& data) {
  const std::string body = vint(type) + data;
  return vint(body.size()) + body;
}

// Each case pairs a main header with whether rar_main_header_is_survivable passes it. Type 2
// records carry the metadata, and their first vint holds its flags.
TEST(RarPreflight, MetadataRecordsThatCrashTheLibraryAreRefused) {
  struct Case {
    std::string_view name;
    std::string bytes;
    bool survivable;
  };
  const Case cases[] = {
      {"no extra area", rar5_with_main_extra(""), true},
      {"metadata name of one byte", rar5_with_main_extra(record(2, vint(1) + vint(1) + "a")), true},
      {"metadata without a name", rar5_with_main_extra(record(2, vint(0))), true},
      {"metadata name of length 0", rar5_with_main_extra(record(2, vint(1) + vint(0))), false},
      {"the same, the 0 written overlong", rar5_with_main_extra(record(2, vint(1) + std::string("\x80\x80\x80\x00", 4))),
       false},
      {"after a locator record", rar5_with_main_extra(record(1, vint(0)) + record(2, vint(1) + vint(0))), false},
      {"name and time as rar -ams writes them",
       rar5_with_main_extra(record(1, vint(1) + std::string("\x80\x80\x80\x00", 4)) +
                            record(2, vint(0x0F) + vint(6) + "am.rar" + std::string(8, '\x01'))),
       true},
      {"name past its record", rar5_with_main_extra(record(2, vint(1) + vint(5) + "ab")), false},
      {"time flag with no time", rar5_with_main_extra(record(2, vint(2))), false},
      {"unix seconds cut short", rar5_with_main_extra(record(2, vint(6) + "abc")), false},
      {"behind a self-extractor's bytes",
       "Rar!Rar!\x1A\x07" + rar5_with_main_extra(record(2, vint(1) + vint(0))), false},
      {"cut inside the record", rar5_with_main_extra(record(2, vint(1) + vint(0))).substr(0, 18), true},
      {"RAR 4", std::string("Rar!\x1A\x07\x00", 7) + std::string(20, '\0'), true},
      {"too short", "Rar!", true},
  };
  // SCOPED_TRACE names the failing case, because the same EXPECT runs for every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(rar_main_header_is_survivable(bytes), c.survivable);
  }

  // rar's own metadata record passes and lists.
  test::TempDir t;
  // -ams writes the archive's name and time into the main header. The check must pass them and the
  // library must still list the single member.
  if (test::have_tool("rar")) {
    test::rar_fixture(t.path(), "printf a > a && rar a -ams -idq am.rar a");
    EXPECT_TRUE(rar_file_may_open(t / "am.rar"));
    auto am = open_rar_list(t / "am.rar", std::nullopt);
    ASSERT_TRUE(am) << am.error().text();
    EXPECT_EQ(am->size(), 1u);
  }

  // Through the engine, such a file fails its open like other header damage: no crash.
  test::write_file(t / "x.rar", rar5_with_main_extra(record(2, vint(1) + vint(0))));
  EXPECT_FALSE(rar_file_may_open(t / "x.rar"));
  auto l = open_rar_list(t / "x.rar", std::nullopt);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "打开 RAR 失败: Archive header damaged");
}

// The names the library asks for after each, read off its volume callback.
TEST(RarPreflight, NextVolumeNamesAreTheLibrarys) {
  // `new_numbering` picks between the two naming schemes. The fixtures' main header flag 0x10
  // marks the new scheme.
  struct Case {
    std::string_view path;
    bool new_numbering;
    std::string_view next;
  };
  // As the cases show, the new scheme raises the last run of digits ("v.part9" to "v.part10",
  // "a1.b" to "a2.b") or, with none, the last character of the name, adding ".rar" where the
  // extension isn't rar. The old scheme steps ".rar" to ".r00" and ".r99" to ".s00", and replaces
  // other extensions with a letter and "00".
  const Case cases[] = {
      {"v.part1.rar", true, "v.part2.rar"},
      {"v.part9.rar", true, "v.part10.rar"},
      {"v.part09.rar", true, "v.part10.rar"},
      {"v.part99.rar", true, "v.part100.rar"},
      {"v.part1of3.rar", true, "v.part2of3.rar"},
      {"a1.b.rar", true, "a2.b.rar"},
      {"x9.rar", true, "x10.rar"},
      {"9.rar", true, "10.rar"},
      {"v.r99", true, "v.r100"},
      {"v.999", true, "v.1000"},
      {"d.1/v.rar", true, "d.1/w.rar"},
      {"v.RAR", true, "w.RAR"},
      {"v", true, "w.rar"},
      {"v.", true, "w.rar"},
      {"v.exe", true, "w.rar"},
      {"v.part1.r", true, "v.part2.r"},
      {"卷.rar", true, "卸.rar"},
      {"v.rar", false, "v.r00"},
      {"v.r00", false, "v.r01"},
      {"v.r99", false, "v.s00"},
      {"v.999", false, "v.a00"},
      {"v.r9", false, "v.r00"},
      {"v.part1.rar", false, "v.part1.r00"},
      {"v", false, "v.r00"},
      {"v.sfx", false, "v.r00"},
      {"v.ab", false, "v.a00"},
      {"v.x", false, "v.x00"},
  };
  // Compares as strings so that a mismatch prints both names; the path is streamed to tell the
  // cases apart.
  for (const auto& c : cases) EXPECT_EQ(rar_next_volume_name(std::string(c.path), c.new_numbering), c.next) << c.path;
}

// The walk's CRC checks against hand-built RAR 4 blocks whose CRC covers less than the block, as
// old archives write them, beside ones that are damaged.
TEST(RarPreflight, Rar4HeaderWalkHoldsEachBlockToWhatItsCrcCovers) {
  // main_end is the 7-byte marker plus the 13-byte main header: CRC 2, type 1, flags 2, size 2, 6
  // reserved bytes.
  const std::string whole = test::rar4_archive({{"a", "aaa"}, {"b", "bbb"}});
  const size_t main_end = 7 + 13;
  // A block: CRC16 of the first `covered` bytes from its type on, then the type's fields.
  auto block = [](uint8_t type, uint16_t flags, const std::string& rest, size_t covered) {
    std::string h;
    h += static_cast<char>(type);
    test::put16(h, flags);
    test::put16(h, static_cast<uint32_t>(7 + rest.size()));
    h += rest;
    std::string out;
    test::put16(out, test::crc32_of(h, 0, std::min(covered, h.size())) & 0xFFFF);
    return out + h;
  };
  // Swaps in a new main header and keeps the marker and both file blocks unchanged.
  auto with_main = [&](const std::string& main) { return whole.substr(0, 7) + main + whole.substr(main_end); };
  std::string zeroed_end = whole;
  // The end block is the last 7 bytes, and its first two are the CRC; the walk must still call
  // such a block sound.
  zeroed_end.replace(zeroed_end.size() - 7, 2, std::string(2, '\0'));
  std::string damaged_file = whole;
  // Each name sits just before its stored data, so this is the second header's one-byte name "b".
  // Changing it breaks that header's CRC.
  damaged_file[whole.find("bbb") - 1] = 'B';

  struct Case {
    std::string_view name;
    std::string bytes;
    RarHeaders want;
  };
  const Case cases[] = {
      {"whole", whole, RarHeaders::Sound},
      {"an old-style comment inside the main header, outside its CRC",
       with_main(block(0x73, 0x0002, std::string(6, '\0') + "comment", 11)), RarHeaders::Sound},
      {"a main header whose CRC covers too little", with_main(block(0x73, 0, std::string(6, '\0') + "x", 11)),
       RarHeaders::MainHeaderDamaged},
      {"an end block of a rebuilt volume, its CRC zeroed", zeroed_end, RarHeaders::Sound},
      {"a file header's name changed", damaged_file, RarHeaders::HeaderDamaged},
      {"cut inside the second file header", whole.substr(0, whole.find("bbb") - 3), RarHeaders::Cut},
  };
  // One file is rewritten for each case, since rar_file_headers reads a path rather than bytes.
  test::TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    test::write_file(t / "x.rar", c.bytes);
    EXPECT_EQ(rar_file_headers(t / "x.rar"), c.want);
  }
}

// rar's own archive with encrypted headers and a metadata record, whose decrypted main header
// is patched to name the archive with length 0 and encrypted again (header CRC recomputed).
TEST(RarPreflight, EncryptedMainHeadersAreCheckedWithThePassword) {
  // The script decrypts and re-encrypts AES headers, so without rar or the module the test can't
  // run.
  if (!test::have_tool("rar") || test::run("python3 -c 'import cryptography' 2>/dev/null") != 0)
    GTEST_SKIP() << "rar or python3-cryptography missing";
  test::TempDir t;
  // -hp encrypts the headers with the password "pw", and -ams adds the metadata record that the
  // patch will damage.
  test::rar_fixture(t.path(), "printf a > a && rar a -hppw -ams -idq hpam.rar a");
  // The script skips the 8-byte signature and a 4-byte CRC to read the encryption header (type 4).
  // It derives the key by PBKDF2-SHA256 with 2^lg rounds from its salt, and takes the IV from the
  // 16 bytes after it. It decrypts the first block to learn the main header's size, decrypts the
  // padded whole, checks its CRC, zeroes the byte before the name, then recomputes the CRC and
  // encrypts again with the same key and IV.
  test::write_file(t / "patch.py", R"PY(
import sys, zlib, struct, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
src, dst, pw = sys.argv[1], sys.argv[2], sys.argv[3].encode()
d = bytearray(open(src, 'rb').read())
def vint(b, p):
    v = s = 0
    while True:
        c = b[p]; p += 1; v |= (c & 0x7f) << s; s += 7
        if not c & 0x80: return v, p
p = 12
size, q = vint(d, p); start = q; nxt = q + size
t, q = vint(d, q); assert t == 4
fl, q = vint(d, q); ver, q = vint(d, q); cf, q = vint(d, q)
lg, salt = d[q], bytes(d[q+1:q+17])
key = hashlib.pbkdf2_hmac('sha256', pw, salt, 1 << lg, 32)
iv = bytes(d[nxt:nxt+16])
dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
first = dec.update(bytes(d[nxt+16:nxt+32]))
hs, hp = vint(first, 4)
used = hp + hs; length = (used + 15) // 16 * 16
plain = bytearray(Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor().update(bytes(d[nxt+16:nxt+16+length])))
assert zlib.crc32(plain[4:used]) == struct.unpack('<I', plain[:4])[0], 'crc'
# The metadata record's name size: the byte before the stored name becomes 0.
name = b'hpam.rar'
i = plain.find(name, 0, used); assert i > 0
plain[i - 1] = 0
plain[0:4] = struct.pack('<I', zlib.crc32(plain[4:used]))
enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor().update(bytes(plain))
d[nxt+16:nxt+16+length] = enc
open(dst, 'wb').write(d)
)PY");
  test::rar_fixture(t.path(), "python3 patch.py hpam.rar bad.rar pw");

  // The unpatched archive must pass with its password and extract its single file.
  EXPECT_TRUE(rar_file_may_open(t / "hpam.rar", std::string("pw")));
  auto good = make_rar_engine(t / "hpam.rar");
  test::TempDir out;
  auto s = good->extract(ExtractRequest{out.path(), std::string("pw"), {}, {}, make_cancel_flag()});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->files, 1u);

  // Without the password, or with a wrong one, the main header stays unreadable. Only the right
  // password exposes the zero-length name.
  EXPECT_TRUE(rar_file_may_open(t / "bad.rar", std::nullopt)) << "nothing to see without the password";
  EXPECT_TRUE(rar_file_may_open(t / "bad.rar", std::string("wrong"))) << "a wrong password is the library's to report";
  EXPECT_FALSE(rar_file_may_open(t / "bad.rar", std::string("pw")));
  auto bad = make_rar_engine(t / "bad.rar");
  test::TempDir out2;
  // The patched archive fails through the engine as ordinary header damage rather than reaching
  // the library's crash.
  auto b = bad->extract(ExtractRequest{out2.path(), std::string("pw"), {}, {}, make_cancel_flag()});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "打开 RAR 失败: Archive header damaged");
}

}  // namespace
}  // namespace kelvad
