// The ZIP writer's output, read back by python3's zipfile, unzip -t, 7zz t and our own reader.
#include "engine/zipfmt/zip_writer.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/detect.h"
#include "engine/zipfmt/writer_check.h"
#include "support/test_support.h"

namespace kelvad {
namespace {

using test::TempDir;

// Views the string's characters as bytes without copying, so the string must live until the call
// that takes the span returns.
std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// The file goes to the writer by move, so the writer owns it from here. EXPECT_TRUE is used
// instead of ASSERT_TRUE because a helper that returns a value cannot use ASSERT_TRUE.
ZipWriter open_writer(const std::string& path) {
  auto f = File::create_read_write(path);
  EXPECT_TRUE(f.has_value());
  return ZipWriter(std::move(*f));
}

// Text with enough repetition to compress and enough noise to make level choices matter.
std::string sample_text(size_t size, unsigned seed) {
  // A fixed seed makes the text repeatable. The want table below calls this again with the same
  // seeds to rebuild the expected content.
  std::mt19937 rng(seed);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "壓縮 ", "\n", "0123 ", "zeta "};
  std::string s;
  while (s.size() < size) s += words[rng() % 8];
  // Cuts the text to exactly `size` bytes, which can split the last word or even a multi-byte
  // character. That is fine because content is compared byte for byte.
  s.resize(size);
  return s;
}

TEST(ZipWriter, EntriesReadBackWithNamesModesTimesAndContent) {
  TempDir tmp;
  std::string zip = tmp / "out.zip";
  // DOS time keeps seconds in 2-second steps, so 31 seconds reads back as 30. 29 February checks
  // that a leap day packs correctly.
  DosDateTime stamp = DosDateTime::from_civil(2024, 2, 29, 13, 45, 31);
  // Bigger than the writer's buffer, so its local header is patched after it reached the file.
  std::string big = sample_text(3 << 20, 1);
  {
    ZipWriter w = open_writer(zip);
    // The name is given without a trailing slash, but python lists it as "docs/", so the writer
    // adds the slash to directory entries.
    ASSERT_TRUE(w.add_directory("docs", {ZipMethod::Stored, 0, 040755, stamp}));
    // Each level's file uses its level as the seed, so the three deflated entries differ.
    for (int level : {1, 6, 9}) {
      ASSERT_TRUE(w.start_file("docs/l" + std::to_string(level) + ".txt", {ZipMethod::Deflate, level, 0100644, stamp}));
      ASSERT_TRUE(w.write(bytes_of(sample_text(5000, level))));
    }
    ASSERT_TRUE(w.start_file("stored.bin", {ZipMethod::Stored, 0, 0100600, stamp}));
    ASSERT_TRUE(w.write(bytes_of("raw bytes")));
    // No write follows, so the next start_file ends this entry at zero bytes, and it is still
    // recorded as method 8.
    ASSERT_TRUE(w.start_file("empty", {ZipMethod::Deflate, 6, 0100644, stamp}));
    ASSERT_TRUE(w.start_file("名字/文件.txt", {ZipMethod::Deflate, 6, 0100644, stamp}));
    ASSERT_TRUE(w.write(bytes_of("中文")));
    ASSERT_TRUE(w.start_file("big.txt", {ZipMethod::Deflate, 6, 0100644, stamp}));
    // Writes in 70000-byte chunks: 3145728 bytes take 44 full chunks and a final one of 65728,
    // which substr clamps at the end.
    for (size_t at = 0; at < big.size(); at += 70000)
      ASSERT_TRUE(w.write(bytes_of(big.substr(at, 70000))));
    ASSERT_TRUE(w.finish());
    ASSERT_TRUE(w.close());
  }
  // Entries are compared by index, so the listing must come back in the order the calls made them.
  auto entries = test::list_with_python(zip);
  ASSERT_EQ(entries.size(), 8u);
  struct Want {
    const char* name;
    const char* mode;
    int method;
    std::string content;
  } want[] = {
      {"docs/", "0o40755", 0, ""},
      {"docs/l1.txt", "0o100644", 8, sample_text(5000, 1)},
      {"docs/l6.txt", "0o100644", 8, sample_text(5000, 6)},
      {"docs/l9.txt", "0o100644", 8, sample_text(5000, 9)},
      {"stored.bin", "0o100600", 0, "raw bytes"},
      {"empty", "0o100644", 8, ""},
      {"名字/文件.txt", "0o100644", 8, "中文"},
      {"big.txt", "0o100644", 8, big},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].mode, want[i].mode);
    EXPECT_EQ(entries[i].method, want[i].method);
    EXPECT_EQ(entries[i].time, "2024-02-29 13:45:30") << "DOS times have 2-second steps";
    EXPECT_EQ(entries[i].size, want[i].content.size());
    // EXPECT_TRUE on == keeps a failure from printing both multi-megabyte strings.
    EXPECT_TRUE(entries[i].content == want[i].content);
    EXPECT_TRUE(entries[i].local_zip64) << "every local header carries the ZIP64 field";
  }
  // Entry 7 is big.txt. Compressing it to under half its size shows deflate was really applied.
  EXPECT_LT(entries[7].compressed_size, big.size() / 2);
  test::expect_tools_accept(zip);
}

TEST(ZipWriter, RefusesDuplicateNamesAndKeepsTheFirst) {
  TempDir tmp;
  std::string zip = tmp / "dup.zip";
  {
    ZipWriter w = open_writer(zip);
    ASSERT_TRUE(w.start_file("x.txt", {}));
    ASSERT_TRUE(w.write(bytes_of("first")));
    // The rejected duplicate must leave the first x.txt and its "first" content untouched.
    auto again = w.start_file("x.txt", {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "invalid Zip archive: Duplicate filename: x.txt");
    ASSERT_TRUE(w.add_directory("d/", {ZipMethod::Stored, 0, 040755, {}}));
    // "d" clashes with "d/", so directory names get their slash before the duplicate check, and
    // the error names the stored form.
    auto dir_again = w.add_directory("d", {ZipMethod::Stored, 0, 040755, {}});
    ASSERT_FALSE(dir_again);
    EXPECT_EQ(dir_again.error().text(), "invalid Zip archive: Duplicate filename: d/");
    ASSERT_TRUE(w.finish());
  }
  auto entries = test::list_with_python(zip);
  ASSERT_EQ(test::names_of(entries), (std::vector<std::string>{"x.txt", "d/"}));
  EXPECT_EQ(entries[0].content, "first");
  test::expect_tools_accept(zip);
}

// The writer is destroyed without finish(). The archive must still list both entries, including
// the partly written one.
TEST(ZipWriter, DroppedUnfinishedLeavesAReadableArchive) {
  TempDir tmp;
  std::string zip = tmp / "cut.zip";
  std::string part = sample_text(2 << 20, 7);
  {
    ZipWriter w = open_writer(zip);
    ASSERT_TRUE(w.start_file("done.txt", {}));
    ASSERT_TRUE(w.write(bytes_of("complete")));
    ASSERT_TRUE(w.start_file("partial.txt", {}));
    ASSERT_TRUE(w.write(bytes_of(part)));
  }  // dropped in the middle of partial.txt
  auto entries = test::list_with_python(zip);
  ASSERT_EQ(test::names_of(entries), (std::vector<std::string>{"done.txt", "partial.txt"}));
  EXPECT_EQ(entries[0].content, "complete");
  EXPECT_TRUE(entries[1].content == part) << "the entry being written keeps the bytes it holds";
  test::expect_tools_accept(zip);
}

TEST(ZipWriter, ManyEntriesGetZip64EndRecords) {
  TempDir tmp;
  std::string zip = tmp / "many.zip";
  // 70000 is above 65535, so the count cannot fit the classic end record.
  constexpr int kCount = 70000;  // more than the 16-bit entry count holds
  {
    ZipWriter w = open_writer(zip);
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(w.start_file("f" + std::to_string(i), {}));
    ASSERT_TRUE(w.finish());
  }
  std::string data = test::read_file(zip);
  // The last 98 bytes are the 56-byte ZIP64 end record, the 20-byte locator and the 22-byte end
  // record with no comment. That gives offsets 0, 56 and 76.
  std::string tail = data.substr(data.size() - 98);
  EXPECT_EQ(tail.substr(0, 4), std::string("PK\x06\x06", 4)) << "ZIP64 end record right before the locator";
  EXPECT_EQ(tail.substr(56, 4), std::string("PK\x06\x07", 4));
  EXPECT_EQ(tail.substr(76, 4), std::string("PK\x05\x06", 4));
  auto entries = test::list_with_python(zip);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(entries.back().name, "f69999");
  test::expect_tools_accept(zip);
  // Besides the external tools, the engine's own reader must find all 70000 entries.
  auto engine = open_engine(zip);
  ASSERT_TRUE(engine) << engine.error().text();
  auto listed = (*engine)->list();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->size(), static_cast<size_t>(kCount)) << "our reader finds the ZIP64 end records too";
}

// Date packs (year-1980)<<9 | month<<5 | day, and time packs hour<<11 | minute<<5 | second/2. For
// 1980-01-01 that is 0<<9 | 1<<5 | 1 = 0x21. For 2107 the year field is 127, and 59 seconds
// becomes 29.
TEST(ZipWriter, DosDateTimeFromCivil) {
  struct Case {
    std::string_view name;
    int y, mo, d, h, mi, s;
    uint16_t date, time;
  } cases[] = {
      {"epoch of DOS", 1980, 1, 1, 0, 0, 0, 0x0021, 0},
      {"last representable", 2107, 12, 31, 23, 59, 59, static_cast<uint16_t>((127 << 9) | (12 << 5) | 31),
       static_cast<uint16_t>((23 << 11) | (59 << 5) | 29)},
      {"before 1980", 1979, 12, 31, 23, 59, 58, 0x0021, 0},
      {"after 2107", 2108, 1, 1, 0, 0, 0, 0x0021, 0},
  };
  // The two years outside 1980–2107 are expected to give the 1980-01-01 00:00:00 value rather than
  // wrapping.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DosDateTime t = DosDateTime::from_civil(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(t.date, c.date);
    EXPECT_EQ(t.time, c.time);
  }
}

}  // namespace
}  // namespace kelvad
