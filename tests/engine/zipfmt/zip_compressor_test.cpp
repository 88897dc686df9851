// The ZIP compressor: entries, names, modes and times of the archives it writes, and its failures.
#include "engine/zipfmt/zip_compressor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>

#include "engine/zipfmt/writer_check.h"
#include "support/engine_helpers.h"
#include "support/test_support.h"

namespace kelvad {
namespace {

using test::Recorder;
using test::TempDir;
using test::write_file;

// Formats a time the way the listing helper is expected to print a DOS timestamp: broken down in
// UTC by gmtime_r, with the seconds rounded down to even because DOS times keep only two-second
// steps. For example, 13:45:31 UTC gives "…13:45:30".
std::string dos_text(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2);
  return buf;
}

// Sources are one folder and one loose file, so the archive's top-level names are the sources'
// last path parts ("docs/" and "y.txt") rather than their full paths.
TEST(ZipCompressor, WritesFoldersAndFilesWithFixedModesAndOneUtcTime) {
  TempDir tmp;
  write_file(tmp / "src/docs/a.txt", "alpha");
  write_file(tmp / "src/docs/sub/b.txt", "beta");
  write_file(tmp / "src/docs/run.sh", "#!/bin/sh\n");
  // run.sh is made executable only so the mode check below can show that the source's own mode is
  // not carried into the archive.
  ASSERT_EQ(::chmod((tmp / "src/docs/run.sh").c_str(), 0755), 0);
  write_file(tmp / "src/docs/zero.txt", "");
  // The empty folder must still get its own entry ("docs/empty/") even though no file lies below
  // it.
  ASSERT_EQ(::mkdir((tmp / "src/docs/empty").c_str(), 0700), 0);
  write_file(tmp / "src/y.txt", "why");
  std::string zip = tmp / "out.zip";

  Recorder rec;
  // The call's time is bracketed by before and after so the single stamp it writes can be matched
  // without knowing the exact second.
  time_t before = ::time(nullptr);
  auto r = compress_to_zip({tmp / "src/docs", tmp / "src/y.txt"}, zip, 1, rec.callback(), make_cancel_flag());
  time_t after = ::time(nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output_dir, zip);
  EXPECT_EQ(r->files, 5u);
  // File contents: "alpha" is 5, "beta" is 4, "#!/bin/sh\n" is 10, zero.txt is 0 and "why" is 3,
  // which makes 22 bytes in all.
  EXPECT_EQ(r->bytes, 5u + 4 + 10 + 0 + 3);
  EXPECT_EQ(r->dirs, 0u) << "folder entries are never counted";

  auto entries = test::list_with_python(zip);
  std::vector<std::string> names = test::names_of(entries);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"docs/", "docs/a.txt", "docs/empty/", "docs/run.sh", "docs/sub/",
                                              "docs/sub/b.txt", "docs/zero.txt", "y.txt"}));
  // The vector is unsorted here, so the archive's own entry order is checked, not just the set of
  // names.
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names.front(), "docs/");
  EXPECT_EQ(names.back(), "y.txt");
  // Depth first: a folder's contents follow it without interruption.
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].ends_with('/')) continue;
    // j skips the run of names that begin with folder i's name. After that run, no later name may
    // start with it. This holds only if each folder's whole subtree is written before anything
    // else.
    size_t j = i + 1;
    while (j < names.size() && names[j].starts_with(names[i])) ++j;
    for (size_t k = j; k < names.size(); ++k) EXPECT_FALSE(names[k].starts_with(names[i])) << names[k];
  }

  std::string stamp = entries[0].time;
  // Either end of the bracket may match, since the call can cross a two-second step of the DOS
  // clock.
  EXPECT_TRUE(stamp == dos_text(before) || stamp == dos_text(after)) << stamp;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    bool dir = e.name.ends_with('/');
    // The folder mode is 0o40755 and the file mode is 0o100644 for every entry, including run.sh,
    // which was 0755 on disk.
    EXPECT_EQ(e.mode, dir ? "0o40755" : "0o100644") << "the source's own mode never shows";
    // Method 0 (stored) for folder entries and 8 (deflate) for files, as the ZIP format numbers
    // them.
    EXPECT_EQ(e.method, dir ? 0 : 8);
    EXPECT_EQ(e.time, stamp) << "one time stamp per call";
    // Every entry, even a tiny one, is expected to carry a ZIP64 extra field in its local header.
    EXPECT_TRUE(e.local_zip64);
  }
  for (const auto& e : entries) {
    // Only two contents are spot-checked. b.txt shows that a nested file is read. y.txt shows that
    // the loose source is read.
    if (e.name == "docs/sub/b.txt") {
      EXPECT_EQ(e.content, "beta");
    }
    if (e.name == "y.txt") {
      EXPECT_EQ(e.content, "why");
    }
  }

  // One report per file, in entry order, before the file; folders send none.
  std::vector<std::string> files;
  for (const auto& n : names)
    if (!n.ends_with('/')) files.push_back(n);
  // Folders send no report, so the count of reports equals the count of non-folder names in entry
  // order.
  ASSERT_EQ(rec.reports.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(rec.reports[i].current_file, files[i]);
    // files_done counts the files finished before the one being reported, so the first report has
    // 0.
    EXPECT_EQ(rec.reports[i].files_done, i);
    // The sum is zero only if all three counters are zero. The compressor fills in just the file
    // name and files_done.
    EXPECT_EQ(rec.reports[i].processed_bytes + rec.reports[i].total_bytes + rec.reports[i].files_total, 0u);
  }
  test::expect_tools_accept(zip);
}

TEST(ZipCompressor, LevelIndexChoosesFastNormalMax) {
  TempDir tmp;
  std::string text;
  // Each line carries a number from i*7919 % 10007. For example, i=2 gives 15838 - 10007 = 5831.
  // This mixes repetition with variety, so the three deflate levels reach measurably different
  // sizes on about 400 KB of text.
  for (int i = 0; text.size() < 400000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of the sample\n";
  write_file(tmp / "t.txt", text);
  uint64_t size[3];
  // Level indexes 0, 1 and 2 are passed, and the messages below pair them with deflate levels 1, 6
  // and 9.
  for (uint8_t level = 0; level < 3; ++level) {
    std::string zip = tmp / ("l" + std::to_string(level) + ".zip");
    ASSERT_TRUE(compress_to_zip({tmp / "t.txt"}, zip, level, nullptr, make_cancel_flag()));
    auto entries = test::list_with_python(zip);
    ASSERT_EQ(entries.size(), 1u);
    // EXPECT_TRUE on the comparison keeps gtest from printing both 400 KB strings when they
    // differ.
    EXPECT_TRUE(entries[0].content == text);
    size[level] = entries[0].compressed_size;
  }
  // A strict greater-than for fast against normal, but only greater-or-equal for max. On this text
  // level 9 may find nothing more than level 6.
  EXPECT_GT(size[0], size[1]) << "fast (level 1) compresses less than normal (level 6)";
  EXPECT_GE(size[1], size[2]) << "max (level 9) compresses at least as well as normal";
}

TEST(ZipCompressor, NamesFromTheFileSystem) {
  TempDir tmp;
  write_file(tmp / "docs/a\\b.txt", "back");
  // The two bytes are not valid UTF-8, so the archive name must be repaired rather than copied.
  write_file(tmp / "docs/\xff\xfe.txt", "latin");
  write_file(tmp / "docs/名.txt", "utf8");
  std::string zip = tmp / "out.zip";
  // A trailing separator does not change the folder's name.
  auto r = compress_to_zip({tmp / "docs/"}, zip, 1, nullptr, make_cancel_flag());
  ASSERT_TRUE(r) << r.error().text();
  auto names = test::names_of(test::list_with_python(zip));
  std::sort(names.begin(), names.end());
  // Each invalid byte becomes its own replacement character, so two bad bytes give two. The
  // backslash name yields "docs/a/b.txt" with no separate "docs/a/" entry.
  EXPECT_EQ(names, (std::vector<std::string>{"docs/", "docs/a/b.txt", "docs/名.txt", "docs/\xEF\xBF\xBD\xEF\xBF\xBD.txt"}))
      << "'\\' becomes '/' without a folder entry; invalid UTF-8 becomes U+FFFD";
}

TEST(ZipCompressor, LinksBelowASourceAreReadNotFollowed) {
  TempDir tmp;
  write_file(tmp / "docs/a.txt", "alpha");
  // docs/link is a relative link to a.txt inside the walked folder, and alias is a top-level link
  // to the whole folder.
  ASSERT_EQ(::symlink("a.txt", (tmp / "docs/link").c_str()), 0);
  ASSERT_EQ(::symlink("docs", (tmp / "alias").c_str()), 0);
  std::string zip = tmp / "out.zip";
  auto r = compress_to_zip({tmp / "alias"}, zip, 1, nullptr, make_cancel_flag());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->files, 2u);
  // The byte total uses the link's own size, the length of its target text, while the entry's
  // content below is the target file's data.
  EXPECT_EQ(r->bytes, 5u + 5) << "a link counts its own size (the 5 bytes of \"a.txt\")";
  auto entries = test::list_with_python(zip);
  std::vector<std::string> names = test::names_of(entries);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alias/", "alias/a.txt", "alias/link"}))
      << "a source that links to a folder is walked under the link's name";
  for (const auto& e : entries)
    if (e.name == "alias/link") {
      // The link's entry holds the bytes of the file it points to, not the link text.
      EXPECT_EQ(e.content, "alpha");
    }
}

TEST(ZipCompressor, FailuresEndTheCallAndLeaveAReadableArchive) {
  TempDir tmp;
  write_file(tmp / "a/x.txt", "first x");
  write_file(tmp / "b/x.txt", "second x");
  write_file(tmp / "a/docs/f.txt", "f");
  write_file(tmp / "b/docs/g.txt", "g");
  write_file(tmp / "y.txt", "why");

  struct Case {
    std::string_view name;
    std::vector<std::string> sources;
    std::string text;
    // Sorted so the comparison ignores the order in which entries were written.
    std::vector<std::string> left;  // entries of the archive left behind, sorted
  } cases[] = {
      {"two files of one name", {tmp / "a/x.txt", tmp / "b/x.txt"},
       "写入文件项失败: invalid Zip archive: Duplicate filename: x.txt", {"x.txt"}},
      {"two folders of one name", {tmp / "a/docs", tmp / "b/docs"},
       "写入目录项失败: invalid Zip archive: Duplicate filename: docs/", {"docs/", "docs/f.txt"}},
      {"missing source keeps an empty entry", {tmp / "y.txt", tmp / "missing.txt"}, os_error_text(ENOENT),
       {"missing.txt", "y.txt"}},
      {"root", {tmp / "y.txt", "/"}, "无效的源路径", {"y.txt"}},
      {"dot", {"."}, "无效的源路径", {}},
      {"dot dot", {".."}, "无效的源路径", {}},
      {"ending in dot dot", {tmp / "a/.."}, "无效的源路径", {}},
  };
  // Cases reuse one out.zip path. Each call must replace whatever the previous case or the seeding
  // below left there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = tmp / "out.zip";
    // Seeded with 1000 bytes of junk so that a listing without those bytes proves the file was
    // rewritten from the start.
    write_file(zip, std::string(1000, 'j'));  // replaced even though the call fails
    auto r = compress_to_zip(c.sources, zip, 1, nullptr, make_cancel_flag());
    // Every case fails, yet the archive is still finished and listable with what was written
    // before the failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    auto entries = test::list_with_python(zip);
    auto names = test::names_of(entries);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.left);
    for (const auto& e : entries) {
      if (e.name == "x.txt") {
        // In the duplicate-file case the first source's x.txt is kept and the second is refused,
        // not substituted.
        EXPECT_EQ(e.content, "first x");
      }
      if (e.name == "missing.txt") {
        // The entry for the missing source is created before its open fails, so it stays behind
        // with no data.
        EXPECT_EQ(e.size, 0u);
      }
    }
    if (c.left.empty()) {
      // 22 bytes is the size of a bare end-of-central-directory record with no comment. The dot
      // cases are refused before any entry, yet an empty archive is still written.
      EXPECT_EQ(test::read_file(zip).size(), 22u) << "just the end record";
    }
  }
}

// A write to the archive that fails (a full disk) leaves no broken archive under its name: the
// file is removed and the text stays that of the step that failed. The file size limit makes
// writes fail past a chosen byte.
TEST(ZipCompressor, AnArchiveThatCannotBeFinishedIsRemoved) {
  TempDir tmp;
  write_file(tmp / "a.txt", "alpha");
  // Large enough to be written piece by piece, and incompressible, so its bytes reach the file
  // while it is still being compressed.
  ASSERT_EQ(test::run("head -c 6000000 /dev/urandom > " + test::sh_quote(tmp / "b.bin")), 0);
  const std::vector<std::string> sources = {tmp / "a.txt", tmp / "b.bin"};
  // A first, unlimited run gives the archive's full size, from which both limits below are
  // derived.
  ASSERT_TRUE(compress_to_zip(sources, tmp / "full.zip", 1, nullptr, make_cancel_flag()));
  // With a.txt tiny, full / 2 falls well inside b.bin's data. full - 10 lets every entry through
  // but cuts the central directory and end record at the tail.
  const uint64_t full = test::read_file(tmp / "full.zip").size();
  struct Case {
    std::string_view name;
    uint64_t limit;
    std::string text;
  } cases[] = {
      {"a write inside b's data fails", full / 2, os_error_text(EFBIG)},
      {"every entry fits, the central directory does not", full - 10, "完成 ZIP 失败: i/o error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = tmp / "out.zip";
    // Declared outside the block so the result survives the FileSizeLimit's scope. The limit is
    // lifted again before the checks read any files.
    Result<ExtractSummary> r;
    {
      test::FileSizeLimit limit(c.limit);
      r = compress_to_zip(sources, zip, 1, nullptr, make_cancel_flag());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    // In both cases the partly written file must be gone afterwards, whichever step failed.
    EXPECT_FALSE(test::exists(zip)) << "a broken archive was left behind";
  }
}

TEST(ZipCompressor, LinksThatLeadToNoRegularFileAreSkipped) {
  TempDir tmp;
  write_file(tmp / "d/sub/s.txt", "s");
  write_file(tmp / "d/z.txt", "zed");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  // to-folder, dangling and to-pipe lead to a folder, to nothing, and to a FIFO. Only to-file
  // leads to a regular file.
  ASSERT_EQ(::symlink("sub", (tmp / "d/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (tmp / "d/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("../pipe", (tmp / "d/to-pipe").c_str()), 0);
  ASSERT_EQ(::symlink("z.txt", (tmp / "d/to-file").c_str()), 0);
  std::string zip = tmp / "out.zip";
  // One bad link used to end the call, leaving the items after it out and an empty entry behind.
  auto r = compress_to_zip({tmp / "d"}, zip, 1, nullptr, make_cancel_flag());
  ASSERT_TRUE(r) << r.error().text();
  // Three files: sub/s.txt, z.txt and to-file. The link to the folder is not walked a second time.
  EXPECT_EQ(r->files, 3u);
  auto entries = test::list_with_python(zip);
  auto names = test::names_of(entries);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d/", "d/sub/", "d/sub/s.txt", "d/to-file", "d/z.txt"}));
  for (const auto& e : entries)
    if (e.name == "d/to-file") {
      EXPECT_EQ(e.content, "zed") << "a link to a file keeps holding its target's bytes";
    }
  test::expect_tools_accept(zip);
}

TEST(ZipCompressor, RefusedBeforeTheDestinationIsTouched) {
  TempDir tmp;
  write_file(tmp / "report.txt", "the only copy");
  write_file(tmp / "other.txt", "o");
  write_file(tmp / "src/a.txt", "a");
  ASSERT_EQ(::symlink("report.txt", (tmp / "alias.txt").c_str()), 0);
  // hard.txt shares report.txt's inode, so a check on path strings alone could not see that they
  // are one file.
  ASSERT_EQ(::link((tmp / "report.txt").c_str(), (tmp / "hard.txt").c_str()), 0);
  // The shared text of the first four cases' refusal.
  const std::string kIsSource = "目标文件不能是要压缩的文件";
  struct Case {
    std::string_view name;
    std::vector<std::string> sources;
    std::string dest;
    std::string text;
  } cases[] = {
      {"dest is a source", {tmp / "other.txt", tmp / "report.txt"}, tmp / "report.txt", kIsSource},
      {"dest reached through a link", {tmp / "alias.txt"}, tmp / "report.txt", kIsSource},
      {"dest is a link to a source", {tmp / "report.txt"}, tmp / "alias.txt", kIsSource},
      {"a hard link of the dest", {tmp / "hard.txt"}, tmp / "report.txt", kIsSource},
      // The system call would see tmp/src and walk it, dest included, without end.
      {"a source holding a NUL", {tmp / "other.txt", tmp / std::string("src\0/x", 7)}, tmp / "src/out.zip",
       "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reseeded each case so the check below shows that no case truncated or rewrote an existing
    // file.
    write_file(tmp / "src/out.zip", "old archive");
    auto r = compress_to_zip(c.sources, c.dest, 1, nullptr, make_cancel_flag());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    // report.txt is the destination or the source in the first four cases and must keep its
    // contents.
    EXPECT_EQ(test::read_file(tmp / "report.txt"), "the only copy");
    EXPECT_EQ(test::read_file(tmp / "src/out.zip"), "old archive") << "nothing is truncated";
  }
}

TEST(ZipCompressor, CancelIsSeenBetweenItemsOnly) {
  TempDir tmp;
  // 3 MiB (3 << 20) of one byte, large enough that cancelling partway through would be visible as
  // a shorter entry.
  std::string big(3 << 20, 'b');
  write_file(tmp / "one.txt", "1");
  write_file(tmp / "two.bin", big);
  write_file(tmp / "three.txt", "3");
  std::string zip = tmp / "out.zip";
  CancelFlag cancel = make_cancel_flag();
  // Set while two.bin is reported, as if the user pressed cancel during that large file.
  ProgressCallback progress = [&](const ExtractProgress& p) {
    // Reports come before each file, so the flag is set just before two.bin starts, not after it.
    if (p.current_file == "two.bin") cancel->store(true);
  };
  // Level index 0 is used here, the fast setting of the level test.
  auto r = compress_to_zip({tmp / "one.txt", tmp / "two.bin", tmp / "three.txt"}, zip, 0, progress, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "已取消");
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  auto entries = test::list_with_python(zip);
  // two.bin is written in full because the flag is checked only between items. three.txt, the next
  // item, is never started.
  ASSERT_EQ(test::names_of(entries), (std::vector<std::string>{"one.txt", "two.bin"}));
  EXPECT_TRUE(entries[1].content == big) << "the file in progress is completed";
  test::expect_tools_accept(zip);

  // Inside a folder the check comes before each walked item.
  write_file(tmp / "f/a.txt", "a");
  // The flag is already set before the call, so the check before the folder's own entry stops it
  // and nothing is written.
  cancel->store(true);
  r = compress_to_zip({tmp / "f"}, zip, 0, progress, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "已取消");
  // Even when cancelled before any entry, a listable archive file remains.
  EXPECT_TRUE(test::list_with_python(zip).empty());
}

TEST(ZipCompressor, EmptySourceListGivesAnEmptyArchive) {
  TempDir tmp;
  std::string zip = tmp / "empty.zip";
  auto r = compress_to_zip({}, zip, 1, nullptr, make_cancel_flag());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->files + r->bytes + r->dirs, 0u);
  // The whole file is the four-byte end-record signature followed by 18 zero bytes, meaning no
  // entries, no central directory and no comment.
  EXPECT_EQ(test::read_file(zip), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // 7zz's test command must accept this empty archive too, exiting 0.
  EXPECT_EQ(test::run("7zz t " + test::sh_quote(zip) + " >/dev/null 2>&1"), 0);
}

TEST(ZipCompressor, SkipsPipesAndTheArchiveItself) {
  TempDir tmp;
  write_file(tmp / "src/a.txt", "a");
  ASSERT_EQ(::mkfifo((tmp / "src/pipe").c_str(), 0600), 0);
  // Both links lead to things that must not be read: the FIFO, and the archive being written.
  ASSERT_EQ(::symlink("pipe", (tmp / "src/to-pipe").c_str()), 0);
  ASSERT_EQ(::symlink("out.zip", (tmp / "src/to-out").c_str()), 0);
  std::string zip = tmp / "src/out.zip";
  // Neither a pipe nor the growing archive may be opened: the first blocks, the second never ends.
  auto r = compress_to_zip({tmp / "src", tmp / "src/pipe", zip}, zip, 1, nullptr, make_cancel_flag());
  ASSERT_TRUE(r) << r.error().text();
  // Only a.txt counts as a file. The pipe, both links and out.zip are all skipped without failing
  // the call.
  EXPECT_EQ(r->files, 1u);
  auto names = test::names_of(test::list_with_python(zip));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"src/", "src/a.txt"}));
  test::expect_tools_accept(zip);
}

TEST(ZipCompressor, UncreatableDestination) {
  TempDir tmp;
  write_file(tmp / "y.txt", "y");
  // Three missing parent folders stand between tmp and the destination file.
  auto r = compress_to_zip({tmp / "y.txt"}, tmp / "no/such/dir/out.zip", 1, nullptr, make_cancel_flag());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), os_error_text(ENOENT));
  // A failed create leaves no parent folders made on the way.
  EXPECT_FALSE(test::exists(tmp / "no"));
}

}  // namespace
}  // namespace kelvad
