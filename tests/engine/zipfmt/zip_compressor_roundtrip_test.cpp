// Archives from the ZIP compressor read back through our own engine: listing and extraction.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>

#include "engine/detect.h"
#include "engine/zipfmt/zip_compressor.h"
#include "engine/zipfmt/writer_check.h"
#include "support/test_support.h"

namespace kelvad {
namespace {

using test::TempDir;
using test::write_file;

// The engine is chosen from the archive by open_engine. Its failure is passed on as the result.
// The request sets only the destination and a fresh cancel flag.
Result<ExtractSummary> extract_all(const std::string& zip, const std::string& dest) {
  auto engine = open_engine(zip);
  if (!engine) return fail(engine.error());
  ExtractRequest req;
  req.dest = dest;
  req.cancel = make_cancel_flag();
  return (*engine)->extract(req);
}

TEST(ZipCompressorRoundTrip, EveryLevelGivesBackTheTree) {
  TempDir tmp;
  std::string big;
  // Decimal forms of i*2654435761 (wrapping in 32 bits) are joined by spaces, with a newline after
  // every seventh, until the text reaches 3 MiB (3145728 bytes).
  for (int i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i * 2654435761u) + (i % 7 ? " " : "\n");
  write_file(tmp / "src/docs/a.txt", "alpha");
  write_file(tmp / "src/docs/sub/deeper/b.txt", "beta");
  write_file(tmp / "src/docs/empty.txt", "");
  write_file(tmp / "src/docs/文档.txt", "中文内容");
  write_file(tmp / "src/docs/big.log", big);
  // "hollow" holds no files, so only its own folder entry can bring it back. mkdir succeeds
  // because the writes above already created src/docs.
  ASSERT_EQ(::mkdir((tmp / "src/docs/hollow").c_str(), 0700), 0);
  write_file(tmp / "src/single.bin", std::string("\0\1\2\3", 4));

  // `level` is passed as an index from 0 to 2, not as a level number.
  for (uint8_t level = 0; level < 3; ++level) {
    SCOPED_TRACE("level index " + std::to_string(level));
    std::string zip = tmp / ("out" + std::to_string(level) + ".zip");
    time_t before = ::time(nullptr);
    // Entries take their names from the last part of each source, giving "docs/…" and
    // "single.bin". The ten are docs/, three text files, big.log, hollow/, sub/, sub/deeper/,
    // b.txt and single.bin.
    auto made = compress_to_zip({tmp / "src/docs", tmp / "src/single.bin"}, zip, level, nullptr, make_cancel_flag());
    ASSERT_TRUE(made) << made.error().text();

    auto engine = open_engine(zip);
    ASSERT_TRUE(engine) << engine.error().text();
    auto listed = (*engine)->list();
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 10u);
    EXPECT_EQ(listed->front().name, "docs/");
    EXPECT_EQ(listed->back().name, "single.bin");
    for (const auto& e : *listed) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.is_dir, e.name.ends_with('/'));
      ASSERT_TRUE(e.modified.has_value());
      EXPECT_EQ(e.modified, listed->front().modified) << "one time stamp for the whole call";
      // The two seconds of slack let the stored stamp read slightly earlier than the moment taken
      // before the call.
      EXPECT_GE(*e.modified + 2, static_cast<uint64_t>(before)) << "the UTC time at which the call began";
      EXPECT_LE(*e.modified, static_cast<uint64_t>(::time(nullptr)));
      if (e.name == "docs/big.log") {
        EXPECT_EQ(e.size, big.size());
      }
    }

    std::string dest = tmp / ("x" + std::to_string(level));
    ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
    auto out = extract_all(zip, dest);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(test::list_tree(dest),
              (std::vector<std::string>{"docs/", "docs/a.txt", "docs/big.log", "docs/empty.txt", "docs/hollow/",
                                        "docs/sub/", "docs/sub/deeper/", "docs/sub/deeper/b.txt", "docs/文档.txt",
                                        "single.bin"}));
    EXPECT_EQ(test::read_file(dest + "/docs/文档.txt"), "中文内容");
    // EXPECT_TRUE with == keeps a mismatch from printing the 3 MiB strings.
    EXPECT_TRUE(test::read_file(dest + "/docs/big.log") == big);
    EXPECT_EQ(test::read_file(dest + "/single.bin"), std::string("\0\1\2\3", 4));
  }
}

TEST(ZipCompressorRoundTrip, ArchiveLeftByAFailureIsReadable) {
  TempDir tmp;
  std::string part(2 << 20, 'p');
  write_file(tmp / "a/x.txt", part);
  write_file(tmp / "b/x.txt", "other");
  std::string zip = tmp / "cut.zip";
  // The missing source sits between two real ones and makes the call fail. The archive left behind
  // still extracts: x.txt holds the first file's 2 MiB, and "missing" is an empty entry. Nothing
  // from b/x.txt is there.
  auto made = compress_to_zip({tmp / "a/x.txt", tmp / "missing", tmp / "b/x.txt"}, zip, 1, nullptr, make_cancel_flag());
  ASSERT_FALSE(made) << "the missing source ends the call";
  std::string dest = tmp / "x";
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  auto out = extract_all(zip, dest);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(test::list_tree(dest), (std::vector<std::string>{"missing", "x.txt"}));
  EXPECT_TRUE(test::read_file(dest + "/x.txt") == part);
  EXPECT_EQ(test::read_file(dest + "/missing"), "");
}

}  // namespace
}  // namespace kelvad

namespace kelvad {
namespace {

// Pieces compressed side by side must join into one stream whatever the number of workers and
// wherever the piece boundaries fall (exactly on one, a byte past one, inside the last).
TEST(ZipCompressorRoundTrip, AnyNumberOfWorkersWritesTheSameFiles) {
  TempDir tmp;
  std::string text, noise;
  // The text is at least 5 MiB plus 12345 bytes of numbers below 100000, so its length is not a
  // multiple of any power-of-two piece size.
  for (uint32_t i = 0; text.size() < (5u << 20) + 12345; ++i) text += std::to_string(i * 2654435761u % 100000) + (i % 9 ? " " : "\n");
  uint32_t x = 1;
  // Each byte is the top byte of a linear congruential sequence, giving 3 MiB that hardly
  // compresses.
  for (size_t i = 0; i < (3u << 20); ++i) noise += static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  write_file(tmp / "src/text.log", text);
  write_file(tmp / "src/noise.bin", noise);
  // exact.bin and one_more.bin are 4 MiB and 4 MiB plus one byte, for the boundary cases named
  // above.
  write_file(tmp / "src/exact.bin", text.substr(0, 4u << 20));
  write_file(tmp / "src/one_more.bin", text.substr(0, (4u << 20) + 1));
  // File i holds i*37 copies of one letter, so 0.txt is empty and sizes grow up to 7363 bytes.
  for (int i = 0; i < 200; ++i) write_file(tmp / ("src/small/" + std::to_string(i) + ".txt"), std::string(i * 37, 'a' + i % 26));
  write_file(tmp / "src/empty.txt", "");

  for (unsigned workers : {1u, 2u, 8u}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    std::string zip = tmp / ("w" + std::to_string(workers) + ".zip");
    auto made = compress_to_zip({tmp / "src"}, zip, 1, nullptr, make_cancel_flag(), workers);
    ASSERT_TRUE(made) << made.error().text();
    // 205 counts files only: text.log, noise.bin, exact.bin, one_more.bin, empty.txt and the 200
    // small files.
    EXPECT_EQ(made->files, 205u);
    test::expect_tools_accept(zip);
    std::string dest = tmp / ("x" + std::to_string(workers));
    auto out = extract_all(zip, dest);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(test::read_file(dest + "/src/text.log") == text);
    EXPECT_TRUE(test::read_file(dest + "/src/noise.bin") == noise);
    EXPECT_TRUE(test::read_file(dest + "/src/exact.bin") == text.substr(0, 4u << 20));
    EXPECT_TRUE(test::read_file(dest + "/src/one_more.bin") == text.substr(0, (4u << 20) + 1));
    // 199 % 26 is 17, so the last small file is 7363 copies of 'r'.
    EXPECT_EQ(test::read_file(dest + "/src/small/199.txt"), std::string(199 * 37, 'a' + 199 % 26));
    EXPECT_EQ(test::read_file(dest + "/src/empty.txt"), "");
  }
}

}  // namespace
}  // namespace kelvad
