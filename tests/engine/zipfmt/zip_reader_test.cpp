// The ZIP reader on hand-made damage, odd directories, chunked reads and truncated or flipped bytes.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "engine/zipfmt/zip_engine.h"
#include "engine/zipfmt/zip_reader.h"
#include "support/test_support.h"
#include "zip_fixtures.h"

namespace kelvad {
namespace {

using test::run;
using test::sh_quote;
using test::TempDir;

// Two stored entries written by python's zipfile, so every byte offset below is known:
// local header of "a.txt" at 0 (data "hello" at 35), of "b.txt" at 40 (data at 75), the central
// directory at 80 (two headers of 51 bytes), the end record at 182.
const std::string& two_stored_entries() {
  static const std::string bytes = [] {
  TempDir t;
  EXPECT_EQ(run("python3 -c \"import zipfile\nwith zipfile.ZipFile('" + t / "x.zip" +
                "','w') as z:\n z.writestr('a.txt', b'hello')\n z.writestr('b.txt', b'world')\""),
            0);
  return test::read_file(t / "x.zip");
  }();
  return bytes;
}

void put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, size_t at, uint32_t v) {
  put16(s, at, static_cast<uint16_t>(v & 0xFFFF));
  put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

TEST(ZipReader, FixtureLayoutIsAsAssumed) {
  std::string z = two_stored_entries();
  ASSERT_EQ(z.size(), 204u);
  EXPECT_EQ(z.substr(35, 5), "hello");
  EXPECT_EQ(z.substr(80, 4), "PK\x01\x02");
  EXPECT_EQ(z.substr(182, 4), "PK\x05\x06");
}

TEST(ZipReader, DamagedDirectoriesGiveTheirReasons) {
  struct Case {
    std::string_view name;
    std::function<void(std::string&)> damage;
    std::string open_error;  // empty: opens, and then `extract_error` applies
    std::string extract_error;
  };
  const std::vector<Case> cases = {
      {"truncated end record", [](std::string& z) { z.resize(z.size() - 5); },
       "打开 ZIP 失败: invalid Zip archive: Could not find EOCD", ""},
      {"tiny file", [](std::string& z) { z = "PK\x03\x04"; }, "打开 ZIP 失败: invalid Zip archive: Could not find EOCD", ""},
      {"comment longer than the file", [](std::string& z) { put16(z, 182 + 20, 100); },
       "打开 ZIP 失败: invalid Zip archive: EOCD comment exceeds file boundary", ""},
      {"directory offset and size point at no header", [](std::string& z) {
         put32(z, 182 + 12, 101);
         put32(z, 182 + 16, 81);
       },
       "打开 ZIP 失败: invalid Zip archive: Invalid CDFH offset in EOCD", ""},
      {"directory offset too low, so it reads as a stub before the archive", [](std::string& z) { put32(z, 182 + 16, 10); },
       "打开 ZIP 失败: invalid Zip archive: A local file entry can't start after the central directory", ""},
      {"directory beyond the end record", [](std::string& z) { put32(z, 182 + 16, 150); },
       "打开 ZIP 失败: invalid Zip archive: Invalid central directory size or offset", ""},
      {"count far larger than the directory", [](std::string& z) {
         put16(z, 182 + 8, 0xFFFE);
         put16(z, 182 + 10, 0xFFFE);
       },
       "打开 ZIP 失败: invalid Zip archive: Invalid central directory size or offset", ""},
      {"second header signature broken", [](std::string& z) { z[131] = 'X'; },
       "打开 ZIP 失败: invalid Zip archive: Invalid Central Directory header", ""},
      {"multi-disk", [](std::string& z) { put16(z, 182 + 4, 1); },
       "打开 ZIP 失败: unsupported Zip archive: Multi-disk ZIP files are not supported", ""},
      {"local header offset inside the directory", [](std::string& z) { put32(z, 131 + 42, 90); },
       "打开 ZIP 失败: invalid Zip archive: A local file entry can't start after the central directory", ""},
      {"local header signature broken", [](std::string& z) { z[40] = 'X'; },
       "读取 ZIP 条目失败: invalid Zip archive: Invalid local file header", ""},
      {"method 14 (LZMA)", [](std::string& z) { put16(z, 80 + 10, 14); },
       "读取 ZIP 条目失败: unsupported Zip archive: Compression method not supported", ""},
      {"AES method without its extra field", [](std::string& z) { put16(z, 80 + 10, 99); },
       "打开 ZIP 失败: invalid Zip archive: AES encryption without AES extra data field", ""},
      {"data byte flipped", [](std::string& z) { z[76] ^= 1; }, "", "Invalid checksum"},
      {"prefixed stub shifts every offset", [](std::string& z) { z = std::string(1000, 'M') + z; }, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    std::string z = two_stored_entries();
    c.damage(z);
    test::write_file(t / "x.zip", z);
    auto e = open_zip_engine(t / "x.zip");
    if (!c.open_error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().text(), c.open_error);
      continue;
    }
    ASSERT_TRUE(e) << e.error().text();
    test::run("mkdir " + sh_quote(t / "out"));
    auto s = (*e)->extract(ExtractRequest{t / "out", {}, {}, {}, make_cancel_flag()});
    if (c.extract_error.empty()) {
      ASSERT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.extract_error);
      EXPECT_EQ(test::read_file(t / "out/b.txt").size(), 5u) << "the damaged file stays, written in full";
    }
    EXPECT_EQ(test::read_file(t / "out/a.txt"), "hello") << "the first entry is written before any data check";
  }
}

TEST(ZipReader, LocateAllAgreesWithLocateOneByOne) {
  TempDir t;
  // 300 stored entries of 2,000 random bytes: the headers span several read windows.
  ASSERT_EQ(run("python3 -c \"import os, zipfile\nwith zipfile.ZipFile('" + t / "many.zip" +
                "','w') as z:\n for i in range(300): z.writestr('f%d' % i, os.urandom(2000))\""),
            0);
  auto file = File::open_read(t / "many.zip");
  ASSERT_TRUE(file);
  auto r = zip::ZipReader::open(*file);
  ASSERT_TRUE(r);
  auto all = r->locate_all();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 300u);
  for (size_t i = 0; i < r->size(); ++i) {
    auto one = r->locate(i);
    ASSERT_TRUE(one);
    EXPECT_EQ((*all)[i], *one) << "entry " << i;
  }
}

TEST(ZipReader, CheckEntriesAgreesWithLocateAllAndTheOverlapCheck) {
  // locate_all() reports the first failure in directory order, and the one-walk check must give
  // what locate_all() and check_no_overlap() give, in file order and out of it. Offsets
  // of the two local headers: 0 and 40; directory headers at 80 and 131.
  struct Case {
    std::string_view name;
    std::function<void(std::string&)> damage;
    std::string error;  // empty: passes
    bool overlapped;
  };
  const std::vector<Case> cases = {
      {"sound", [](std::string&) {}, "", false},
      {"headers out of directory order", [](std::string& z) { put32(z, 80 + 42, 40), put32(z, 131 + 42, 0); }, "", false},
      {"first entry's data runs into the second header", [](std::string& z) { put32(z, 80 + 20, 6); },
       "invalid Zip archive: Overlapped entries", true},
      {"last entry's data runs into the directory", [](std::string& z) { put32(z, 131 + 20, 6); },
       "invalid Zip archive: Overlapped entries", true},
      {"out of order, the later header's data runs into the directory",
       [](std::string& z) { put32(z, 80 + 42, 40), put32(z, 131 + 42, 0), put32(z, 80 + 20, 6); },
       "invalid Zip archive: Overlapped entries", true},
      {"an overlap, then a broken header: the header wins",
       [](std::string& z) { put32(z, 80 + 20, 6), z[40] = 'X'; }, "invalid Zip archive: Invalid local file header", false},
      // Reading the headers in file order meets the second listed one (unsupported method) first,
      // yet the first listed one (broken header) must be reported, as locate() one by one would.
      {"out of order, first listed broken, second unsupported",
       [](std::string& z) { put32(z, 80 + 42, 40), put32(z, 131 + 42, 0), z[40] = 'X', put16(z, 131 + 10, 14); },
       "invalid Zip archive: Invalid local file header", false},
      {"both headers at one offset", [](std::string& z) { put32(z, 131 + 42, 0); },
       "invalid Zip archive: Overlapped entries", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string z = two_stored_entries();
    c.damage(z);
    TempDir t;
    test::write_file(t / "x.zip", z);
    auto file = File::open_read(t / "x.zip");
    ASSERT_TRUE(file);
    auto r = zip::ZipReader::open(*file);
    ASSERT_TRUE(r) << r.error().text();
    std::string reference;
    if (auto all = r->locate_all(); !all) {
      reference = all.error().text();
    } else if (auto ok = r->check_no_overlap(*all); !ok) {
      reference = ok.error().text();
    }
    EXPECT_EQ(reference, c.error) << "the two checks";
    std::vector<std::string> seen;
    auto checked = r->check_entries([&](const zip::ZipEntry& e) { seen.emplace_back(e.name); });
    EXPECT_EQ(checked ? std::string() : checked.error().error.text(), c.error);
    if (!checked) {
      EXPECT_EQ(checked.error().overlapped, c.overlapped);
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b.txt"})) << "each entry once, in directory order";
    }
  }
}

void put64(std::string& s, size_t at, uint64_t v) {
  put32(s, at, static_cast<uint32_t>(v));
  put32(s, at + 4, static_cast<uint32_t>(v >> 32));
}

TEST(ZipReader, Zip64EndRecordsAreReadAndChecked) {
  // python's zipfile with lowered limits writes the ZIP64 end record, its locator and ZIP64
  // extra fields for three small entries.
  TempDir t;
  ASSERT_EQ(run("python3 -c \"import zipfile\nzipfile.ZIP64_LIMIT=4\nzipfile.ZIP_FILECOUNT_LIMIT=1\n"
                "with zipfile.ZipFile('" + t / "x.zip" + "','w') as z:\n"
                " z.writestr('a.txt', b'hello')\n z.writestr('d/', b'')\n z.writestr('d/b.txt', b'world')\""),
            0);
  const std::string good = test::read_file(t / "x.zip");
  const size_t end64 = good.find("PK\x06\x06"), loc = good.find("PK\x06\x07");
  ASSERT_NE(end64, std::string::npos);
  ASSERT_EQ(loc, end64 + 56);
  // Version 2 of the end record: 28 bytes more saying how the directory itself was compressed
  // and encrypted; `sealed` puts bytes that are no header where the directory starts, as the
  // decryption header of an encrypted directory would be.
  const size_t directory = good.find("PK\x01\x02");
  auto version2 = [&](uint16_t method, uint16_t algorithm, bool sealed) {
    return [=](std::string& z) {
      std::string fields(28, '\0');
      put16(fields, 0, method);
      put16(fields, 18, algorithm);  // after the method and two 8-byte sizes
      put16(fields, 20, 128);
      z.insert(end64 + 56, fields);
      put64(z, end64 + 4, 44 + 28);
      if (sealed) z[directory] = '\x9c';
    };
  };
  struct Case {
    std::string_view name;
    std::function<void(std::string&)> damage;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"intact", [](std::string&) {}, ""},
      {"encrypted directory", version2(8, 0x660E, true),
       "打开 ZIP 失败: unsupported Zip archive: Encrypted central directory not supported"},
      {"compressed directory", version2(8, 0, true),
       "打开 ZIP 失败: unsupported Zip archive: Compressed central directory not supported"},
      {"version 2 record over a plain directory", version2(0, 0, false), ""},
      {"version 2 record claiming encryption while the directory is plain", version2(8, 0x660E, false), ""},
      {"unsealed version 2 record over a damaged directory", version2(0, 0, true),
       "打开 ZIP 失败: invalid Zip archive: Invalid CDFH offset in EOCD"},
      {"locator points past itself", [&](std::string& z) { put64(z, loc + 8, loc + 1); },
       "打开 ZIP 失败: invalid Zip archive: Invalid EOCD64 Locator CD offset"},
      {"end record signature broken", [&](std::string& z) { z[end64] = 'X'; },
       "打开 ZIP 失败: invalid Zip archive: Could not find EOCD64"},
      {"record size too low", [&](std::string& z) { put64(z, end64 + 4, 10); },
       "打开 ZIP 失败: invalid Zip archive: Low EOCD64 record size"},
      {"record runs into the locator", [&](std::string& z) { put64(z, end64 + 4, 1000); },
       "打开 ZIP 失败: invalid Zip archive: EOCD64 extends beyond EOCD64 locator"},
      {"more entries on this disk than in all", [&](std::string& z) { put64(z, end64 + 24, 9); },
       "打开 ZIP 失败: invalid Zip archive: ZIP64 footer indicates more files on this disk than in the whole archive"},
      {"two disks", [&](std::string& z) { put32(z, loc + 16, 2); },
       "打开 ZIP 失败: unsupported Zip archive: Multi-disk ZIP files are not supported"},
      {"huge entry count", [&](std::string& z) {
         put64(z, end64 + 24, uint64_t{1} << 60);
         put64(z, end64 + 32, uint64_t{1} << 60);
       },
       "打开 ZIP 失败: invalid Zip archive: Invalid central directory size or offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string z = good;
    c.damage(z);
    test::write_file(t / "bad.zip", z);
    auto e = open_zip_engine(t / "bad.zip");
    if (!c.error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(e) << e.error().text();
    auto l = (*e)->list();
    ASSERT_TRUE(l) << l.error().text();
    ASSERT_EQ(l->size(), 3u);
    EXPECT_EQ((*l)[2].name, "d/b.txt");
    EXPECT_EQ((*l)[2].size, 5u);
  }
}

TEST(ZipReader, OsErrorWhenTheFileIsMissing) {
  TempDir t;
  auto e = open_zip_engine(t / "missing.zip");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "No such file or directory (os error 2)");
}

TEST(ZipReader, DecodedDataIsTheSameForAnyChunkSize) {
  // Resuming mid-block, mid-match and mid-stored-block must not change a byte.
  if (!test::have_tool("7zz")) GTEST_SKIP();
  TempDir t;
  test::make_zip_source(t / "src");
  const std::string want = test::read_file(t / "src/sub/deeper/repeats.bin");
  for (const char* method : {"Deflate64", "Deflate", "BZip2", "Copy"}) {
    SCOPED_TRACE(method);
    const std::string zip = t / (std::string(method) + ".zip");
    test::make_fixture(t / "src", std::string("7zz a -tzip -mm=") + method + " " + sh_quote(zip) + " sub/deeper/repeats.bin");
    auto f = File::open_read(zip);
    ASSERT_TRUE(f);
    auto r = zip::ZipReader::open(*f);
    ASSERT_TRUE(r) << r.error().text();
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{300000}}) {
      auto src = r->open_entry(0, {});
      ASSERT_TRUE(src) << src.error().text();
      std::string got;
      std::vector<std::byte> buf(chunk);
      for (;;) {
        auto n = (*src)->read(buf);
        ASSERT_TRUE(n) << n.error().text();
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      EXPECT_TRUE(got == want) << "chunk " << chunk << ": " << got.size() << " bytes";
    }
  }
}

// What reading every entry to its end gave: the data of each entry that opened, then the first
// error's text ("" when all data passed its checks).
struct ReadOutcome {
  std::string data, error;
  bool operator==(const ReadOutcome&) const = default;
};

// Entries in directory order or backwards, each opened on its own or through one read-ahead.
ReadOutcome read_entries(const std::string& path, std::string_view password, bool backwards, bool ahead) {
  ReadOutcome out;
  auto f = File::open_read(path);
  if (!f) return {"", f.error().text()};
  auto r = zip::ZipReader::open(*f);
  if (!r) return {"", r.error().text()};
  zip::ReadAhead window;
  std::vector<std::byte> buf(65536);
  for (size_t k = 0; k < r->size(); ++k) {
    const size_t i = backwards ? r->size() - 1 - k : k;
    auto src = r->open_entry(i, std::as_bytes(std::span(password)), ahead ? &window : nullptr);
    if (!src) return {out.data, src.error().text()};
    for (;;) {
      auto n = (*src)->read(buf);
      if (!n) return {out.data, n.error().text()};
      if (*n == 0) break;
      out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
  return out;
}

// The first error's text of a walk in directory order; the same walk through a read-ahead, and
// either walk backwards, must agree byte for byte.
std::string read_all(const std::string& path, std::string_view password) {
  const ReadOutcome plain = read_entries(path, password, false, false);
  EXPECT_EQ(read_entries(path, password, false, true), plain) << "read ahead, directory order";
  EXPECT_EQ(read_entries(path, password, true, true), read_entries(path, password, true, false))
      << "read ahead, backwards";
  return plain.error;
}

TEST(ZipReader, ReadAheadServesSmallAndLargeEntriesInAnyOrder) {
  // Tiny entries share the window; entries larger than it are read from the file; walks back
  // read only what they need. Every walk must give the bytes of the plain one.
  TempDir t;
  test::make_zip_source(t / "src");
  ASSERT_EQ(run("cd " + sh_quote(t / "src") + " && mkdir tiny && for i in $(seq 1 400); do echo $i > tiny/$i; done"), 0);
  test::make_fixture(t / "src", "zip -q -r ../x.zip . && zip -q -r -0 ../stored.zip .");
  for (const char* name : {"x.zip", "stored.zip"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_all(t / name, ""), "");
    EXPECT_GT(read_entries(t / name, "", false, true).data.size(), 600000u);
  }
}

TEST(ZipReader, DataCutShortGivesEachDecodersText) {
  // The directory's compressed size of the one entry is halved, so each decoder runs out of
  // input mid-stream.
  struct Case {
    std::string_view name;
    std::string tool;
    std::string command;
    std::string password;
    std::string_view text;
  };
  const Case cases[] = {
      {"deflate", "zip", "zip -q x.zip n.txt", "", "incomplete deflate stream"},
      {"stored", "zip", "zip -q -0 x.zip n.txt", "", "Invalid checksum"},
      {"deflate64", "7zz", "7zz a -tzip -mm=Deflate64 x.zip n.txt", "", "decompression not finished but EOF reached"},
      {"bzip2", "7zz", "7zz a -tzip -mm=BZip2 x.zip n.txt", "", "decompression not finished but EOF reached"},
      {"AES", "7zz", "7zz a -tzip -mem=AES128 -pk x.zip n.txt", "k",
       "Invalid authentication code, this could be due to an invalid password or errors in the data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    if (!test::have_tool(c.tool)) continue;
    TempDir t;
    test::make_fixture(t.path(), "seq 1 3000 > n.txt && " + c.command);
    std::string z = test::read_file(t / "x.zip");
    const size_t cd = z.find("PK\x01\x02");
    ASSERT_NE(cd, std::string::npos);
    const uint32_t size = static_cast<uint8_t>(z[cd + 20]) | static_cast<uint8_t>(z[cd + 21]) << 8;
    put32(z, cd + 20, size / 2);
    test::write_file(t / "x.zip", z);
    EXPECT_EQ(read_all(t / "x.zip", c.password), c.text);
  }
}

TEST(ZipReader, DamagedBzip2DataIsNotAnIoError) {
  // Bytes flipped inside the one entry's BZIP2 data: libbz2's block check fails, which is damage
  // in the archive, not a failing disk.
  if (!test::have_tool("7zz")) GTEST_SKIP();
  TempDir t;
  test::make_fixture(t.path(), "seq 1 30000 > n.txt && 7zz a -tzip -mm=BZip2 x.zip n.txt");
  std::string z = test::read_file(t / "x.zip");
  for (size_t at = 200; at < 204; ++at) z[at] = static_cast<char>(~z[at]);
  test::write_file(t / "x.zip", z);
  EXPECT_EQ(read_all(t / "x.zip", ""), "bzip2: invalid data");
}

TEST(ZipReader, DamagedDataIsReportedByTheDecoderOrTheCheck) {
  // Every archive gets bytes flipped through its data and is cut at many lengths; each read must
  // end with a text, never a crash or a hang, and a flipped byte must never pass unnoticed.
  struct Case {
    std::string_view name;
    std::string tool;
    std::string command;
    std::string password;
  };
  const Case cases[] = {
      {"deflate", "zip", "zip -q -r ../x.zip .", ""},
      {"deflate64", "7zz", "7zz a -tzip -mm=Deflate64 ../x.zip .", ""},
      {"bzip2", "7zz", "7zz a -tzip -mm=BZip2 ../x.zip .", ""},
      {"AE-2", "7zz", "7zz a -tzip -mem=AES128 -pk ../x.zip .", "k"},
      {"ZipCrypto", "zip", "zip -q -r -e -P k ../x.zip .", "k"},
  };
  const std::set<std::string> data_texts = {
      "Invalid checksum", "corrupt deflate stream", "incomplete deflate stream", "invalid deflate64",
      "decompression not finished but EOF reached", "i/o error", "bzip2: invalid data", "bzip2: bz2 header missing",
      "Invalid authentication code, this could be due to an invalid password or errors in the data",
      "provided password is incorrect"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    if (!test::have_tool(c.tool)) continue;
    TempDir t;
    ASSERT_EQ(run("mkdir " + sh_quote(t / "src") + " && seq 1 3000 > " + sh_quote(t / "src/n.txt")), 0);
    test::make_fixture(t / "src", c.command);
    const std::string good = test::read_file(t / "x.zip");
    ASSERT_EQ(read_all(t / "x.zip", c.password), "");
    const size_t data_end = good.find("PK\x01\x02");
    // The last bytes of a stream may be padding whose bits nothing reads.
    for (size_t at = 120; at + 16 < data_end; at += 37) {
      std::string bad = good;
      bad[at] ^= 0x5A;
      test::write_file(t / "bad.zip", bad);
      std::string err = read_all(t / "bad.zip", c.password);
      EXPECT_TRUE(data_texts.count(err)) << "flip at " << at << ": '" << err << "'";
    }
    for (size_t len = 0; len < good.size(); len += 23) {
      test::write_file(t / "cut.zip", good.substr(0, len));
      EXPECT_NE(read_all(t / "cut.zip", c.password), "") << "cut at " << len;
    }
  }
}

}  // namespace
}  // namespace kelvad
