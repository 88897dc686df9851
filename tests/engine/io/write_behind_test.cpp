// Write-behind: chunks reach the file whole and in order across files, and a failed write is
// reported, with nothing written after it.
#include "engine/io/write_behind.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/test_support.h"

namespace kelvad {
namespace {

using test::TempDir;

// Fills the next buffer with n bytes of `c` and hands it over.
Result<void> put(WriteBehind& w, File& f, char c, size_t n) {
  std::memset(w.buffer().data(), c, n);
  return w.put(f, n);
}

TEST(WriteBehind, ChunksReachEachFileInOrder) {
  TempDir t;
  WriteBehind w(64);
  // Files one after another through the same buffers, as an extraction's entries use them.
  for (int file = 0; file < 3; ++file) {
    SCOPED_TRACE(file);
    auto f = File::create_truncate(t / "f");
    ASSERT_TRUE(f);
    std::string want;
    for (int i = 0; i < 50; ++i) {
      const char c = static_cast<char>('a' + (i + file) % 26);
      const size_t n = 1 + (i * 7) % 64;
      ASSERT_TRUE(put(w, *f, c, n));
      want.append(n, c);
    }
    ASSERT_TRUE(w.finish());
    ASSERT_TRUE(f->close());
    EXPECT_EQ(test::read_file(t / "f"), want);
  }
}

TEST(WriteBehind, AFailedWriteIsReportedAndTheNextFileStillWorks) {
  TempDir t;
  WriteBehind w(4096);
  {
    // Every write to /dev/full fails with ENOSPC.
    auto full = File::create_truncate("/dev/full");
    ASSERT_TRUE(full);
    std::optional<Error> failure;
    for (int i = 0; i < 20 && !failure; ++i)
      if (auto r = put(w, *full, 'x', 4096); !r) failure = r.error();
    if (auto r = w.finish(); !r && !failure) failure = r.error();
    ASSERT_TRUE(failure) << "a failed write must surface by finish() at the latest";
    EXPECT_EQ(failure->text(), "No space left on device (os error 28)");
    EXPECT_TRUE(w.finish()) << "a failure is reported once";
  }
  auto f = File::create_truncate(t / "next");
  ASSERT_TRUE(f);
  ASSERT_TRUE(put(w, *f, 'y', 10));
  ASSERT_TRUE(w.finish());
  ASSERT_TRUE(f->close());
  EXPECT_EQ(test::read_file(t / "next"), std::string(10, 'y'));
}

}  // namespace
}  // namespace kelvad
