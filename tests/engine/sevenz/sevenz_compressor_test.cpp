// The 7z compressor: entries, names, times and progress of the archives it writes, checked with
// 7zz, and what it leaves behind when it stops early.
#include "engine/sevenz/sevenz_compressor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "engine/detect.h"
#include "engine/io/source_checks.h"
#include "engine/io/walker.h"
#include "engine/sevenz/sevenz_writer.h"
#include "engine/sevenz/sevenz_writer_check.h"
#include "support/engine_helpers.h"
#include "support/test_support.h"

namespace kelvad {
namespace {

using test::Recorder;
using test::TempDir;
using test::write_file;

std::string crc_text(const std::string& bytes) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lX",
                crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  return buf;
}

void set_times(const std::string& path, struct timespec atime, struct timespec mtime) {
  struct timespec ts[2] = {atime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Entry names in the walk's order for a folder source, with the path each came from.
std::vector<std::pair<std::string, std::string>> walk_names(const std::string& folder, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  Walker w(folder);
  while (auto next = w.next()) {
    EXPECT_TRUE(*next);
    if (!*next) break;
    out.emplace_back((*next)->rel.empty() ? name : name + "/" + (*next)->rel, (*next)->path);
  }
  return out;
}

// Thread counts of the two paths: everything on the caller, and the pool.
constexpr unsigned kThreadCases[] = {1, 4};

TEST(SevenZCompressor, ArchivesThat7zzTestsAndExtractsWithTheirTimes) {
  TempDir tmp;
  write_file(tmp / "src/docs/a.txt", "alpha");
  write_file(tmp / "src/docs/sub/b.txt", "beta");
  write_file(tmp / "src/docs/zero.txt", "");
  ASSERT_EQ(::mkdir((tmp / "src/docs/empty").c_str(), 0700), 0);
  for (int i = 0; i < 120; ++i)
    write_file(tmp / ("src/docs/many/f" + std::to_string(i) + ".txt"), std::string(i * 37, char('a' + i % 26)));
  std::string big;  // larger than a pooled file: streamed between pooled ones
  for (int i = 0; big.size() < (3u << 19); ++i) big += std::to_string(i * 7919 % 100003) + ",";
  write_file(tmp / "src/docs/many/big.bin", big);
  write_file(tmp / "src/y.txt", "why");
  // 100 ns digits, and a time before 1970 (negative seconds).
  set_times(tmp / "src/docs/a.txt", {981173106, 987654321}, {981173106, 123456789});
  set_times(tmp / "src/y.txt", {0, 100}, {-1, 500000000});

  std::vector<std::pair<std::string, std::string>> expected = walk_names(tmp / "src/docs", "docs");
  expected.emplace_back("y.txt", tmp / "src/y.txt");

  for (unsigned threads : kThreadCases) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    // Reading a source moves its access time, so the expected times are those before the call.
    std::map<std::string, struct statx> before;
    uint64_t total = 0;
    uint32_t files = 0;
    for (const auto& [name, path] : expected) {
      struct statx st {};
      ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st), 0);
      before[name] = st;
    }
    std::string archive = tmp / "out.7z";
    Recorder rec;
    auto r = compress_to_7z({tmp / "src/docs", tmp / "src/y.txt"}, archive, rec.callback(), make_cancel_flag(),
                            threads);
    ASSERT_TRUE(r) << r.error().text();

    // One report per item, folders too, before it is added, with the bytes added before it.
    ASSERT_EQ(rec.reports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& [name, path] = expected[i];
      SCOPED_TRACE(name);
      EXPECT_EQ(rec.reports[i].current_file, name);
      EXPECT_EQ(rec.reports[i].processed_bytes, total);
      EXPECT_EQ(rec.reports[i].files_done, files);
      EXPECT_EQ(rec.reports[i].total_bytes + rec.reports[i].files_total, 0u);
      if (!S_ISDIR(before[name].stx_mode)) {
        total += before[name].stx_size;
        ++files;
      }
    }
    EXPECT_EQ(r->output_dir, archive);
    EXPECT_EQ(r->files, files);
    EXPECT_EQ(r->bytes, total);
    EXPECT_EQ(r->dirs, 0u);

    test::expect_7zz_tests_ok(archive);
    auto listed = test::list_7z(archive);
    ASSERT_EQ(listed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& [name, path] = expected[i];
      const struct statx& st = before[name];
      SCOPED_TRACE(name);
      EXPECT_EQ(listed[i].path, name) << "entries in the walk's order";
      auto ts = [](const struct statx_timestamp& t) { return timespec{t.tv_sec, t.tv_nsec}; };
      EXPECT_EQ(listed[i].modified, test::listed_time(ts(st.stx_mtime)));
      EXPECT_EQ(listed[i].accessed, test::listed_time(ts(st.stx_atime)));
      EXPECT_EQ(listed[i].created, (st.stx_mask & STATX_BTIME) ? test::listed_time(ts(st.stx_btime)) : "");
      if (S_ISDIR(st.stx_mode) || st.stx_size == 0) {
        EXPECT_EQ(listed[i].size, 0u);
        EXPECT_EQ(listed[i].crc, "") << "folders and empty files have no block";
        continue;
      }
      std::string content = test::read_file(path);
      EXPECT_EQ(listed[i].size, content.size());
      EXPECT_EQ(listed[i].crc, crc_text(content));
      EXPECT_EQ(listed[i].method, "LZMA2:23") << "the stored dictionary is 8 MiB whatever the file's size";
    }

    std::string out = tmp / "x";
    ASSERT_EQ(test::run("7zz x -bso0 -bsp0 -o" + test::sh_quote(out) + " " + test::sh_quote(archive)), 0);
    std::vector<std::string> tree = test::list_tree(out);
    std::vector<std::string> want;
    for (const auto& [name, path] : expected) want.push_back(name + (S_ISDIR(before[name].stx_mode) ? "/" : ""));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree, want) << "folders come out as folders, empty files as files";
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& [name, path] = expected[i];
      struct stat x;
      ASSERT_EQ(::stat((out + "/" + name).c_str(), &x), 0) << name;
      if (S_ISREG(x.st_mode)) {
        EXPECT_TRUE(test::read_file(out + "/" + name) == test::read_file(path)) << name << " extracts unchanged";
      }
      EXPECT_EQ(test::listed_time(x.st_mtim), listed[i].modified) << name << " keeps its time";
    }
    test::run("rm -rf " + test::sh_quote(out));
  }
}

TEST(SevenZCompressor, OurReaderListsAndExtractsWhatItWrites) {
  TempDir tmp;
  write_file(tmp / "src/docs/a.txt", "alpha");
  write_file(tmp / "src/docs/sub/b.txt", std::string(300000, 'b') + "end");
  write_file(tmp / "src/docs/zero.txt", "");
  ASSERT_EQ(::mkdir((tmp / "src/docs/empty").c_str(), 0700), 0);
  std::string archive = tmp / "out.7z";
  for (unsigned threads : kThreadCases) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ASSERT_TRUE(compress_to_7z({tmp / "src/docs"}, archive, nullptr, make_cancel_flag(), threads));
    auto engine = open_engine(archive);
    ASSERT_TRUE(engine) << engine.error().text();
    auto entries = (*engine)->list();
    ASSERT_TRUE(entries) << entries.error().text();
    std::vector<std::string> want;
    for (const auto& [name, path] : walk_names(tmp / "src/docs", "docs")) {
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      bool dir = S_ISDIR(st.st_mode);
      auto it = std::find_if(entries->begin(), entries->end(), [&](const ArchiveEntry& e) { return e.name == name; });
      ASSERT_NE(it, entries->end()) << name;
      EXPECT_EQ(it->is_dir, dir) << name;
      EXPECT_EQ(it->size, dir ? 0 : static_cast<uint64_t>(st.st_size)) << name;
      // The engine creates no folder for a folder entry, only those above the files it writes.
      if (name != "docs/empty") want.push_back(name + (dir ? "/" : ""));
    }
    EXPECT_EQ(entries->size(), want.size() + 1);
    ExtractRequest req;
    req.dest = tmp / ("x" + std::to_string(threads));
    req.cancel = make_cancel_flag();
    auto r = (*engine)->extract(req);
    ASSERT_TRUE(r) << r.error().text();
    std::sort(want.begin(), want.end());
    EXPECT_EQ(test::list_tree(req.dest), want);
    EXPECT_TRUE(test::read_file(req.dest + "/docs/sub/b.txt") == test::read_file(tmp / "src/docs/sub/b.txt"));
  }
}

// The header is stored compressed, as an encoded header, when that is smaller (always, but for a
// header of one or two entries); either form reads back through 7zz and our reader.
TEST(SevenZCompressor, TheHeaderIsCompressedWhenThatIsSmaller) {
  TempDir tmp;
  write_file(tmp / "few/a.txt", "alpha");
  for (int i = 0; i < 300; ++i) write_file(tmp / ("many/d" + std::to_string(i % 7) + "/file-" + std::to_string(i) + ".txt"), std::to_string(i));
  struct Case {
    std::string_view name;
    std::string source;
    uint8_t first_header_byte;  // 0x01 a plain header, 0x17 an encoded one, 0 either
  } cases[] = {{"two entries", tmp / "few", 0}, {"308 entries", tmp / "many", 0x17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string archive = tmp / "out.7z";
    auto r = compress_to_7z({c.source}, archive, nullptr, make_cancel_flag());
    ASSERT_TRUE(r) << r.error().text();
    const std::string bytes = test::read_file(archive);
    uint64_t offset = 0;
    for (int i = 0; i < 8; ++i) offset |= uint64_t(static_cast<unsigned char>(bytes[12 + i])) << (8 * i);
    ASSERT_LT(32 + offset, bytes.size());
    if (c.first_header_byte) {
      EXPECT_EQ(static_cast<uint8_t>(bytes[32 + offset]), c.first_header_byte);
    }
    test::expect_7zz_tests_ok(archive);
    auto engine = open_engine(archive);
    ASSERT_TRUE(engine) << engine.error().text();
    auto entries = (*engine)->list();
    ASSERT_TRUE(entries) << entries.error().text();
    std::vector<std::string> ours;
    for (const auto& e : *entries) ours.push_back(e.name);
    EXPECT_EQ(ours, test::paths_of(test::list_7z(archive)));
    ExtractRequest req;
    req.dest = tmp / ("x" + std::string(c.name));
    req.cancel = make_cancel_flag();
    auto x = (*engine)->extract(req);
    ASSERT_TRUE(x) << x.error().text();
    EXPECT_EQ(x->files, r->files);
  }
}

TEST(SevenZCompressor, BlocksLargerThanAWorkersBufferKeepTheirOrder) {
  // Random bytes compress to more than a waiting block may buffer (4 MiB), so the second file's
  // worker must pause until the first is written, and neither may be cut or swapped.
  TempDir tmp;
  ASSERT_EQ(test::run("head -c 5000000 /dev/urandom > " + test::sh_quote(tmp / "r1") + " && head -c 5000000 "
                      "/dev/urandom > " + test::sh_quote(tmp / "r2")), 0);
  write_file(tmp / "small.txt", "small");
  std::string archive = tmp / "out.7z";
  auto r = compress_to_7z({tmp / "r1", tmp / "r2", tmp / "small.txt"}, archive, nullptr, make_cancel_flag(), 4);
  ASSERT_TRUE(r) << r.error().text();
  auto listed = test::list_7z(archive);
  ASSERT_EQ(test::paths_of(listed), (std::vector<std::string>{"r1", "r2", "small.txt"}));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(listed[i].crc, crc_text(test::read_file(tmp / listed[i].path)));
  test::expect_7zz_tests_ok(archive);
}

TEST(SevenZCompressor, LargeFilesCompressedAsPiecesJoinIntoOneValidBlock) {
  // With 256 KiB pieces: a file just under two pieces stays whole; exactly two, two plus a byte
  // and many pieces are cut, each piece an LZMA2 stream of its own without its end marker but
  // the last. 7zz, our reader and the CRCs must all see each file's exact bytes.
  constexpr uint64_t kPiece = 256 * 1024;
  TempDir tmp;
  ASSERT_EQ(test::run("cd " + test::sh_quote(tmp.path()) + " && mkdir src && head -c 400000 /dev/urandom > r"
                      " && (seq 1 200000; cat r; seq 1 100000) > mixed && head -c " + std::to_string(2 * kPiece - 1) +
                      " mixed > src/under && head -c " + std::to_string(2 * kPiece) + " mixed > src/two && head -c " +
                      std::to_string(2 * kPiece + 1) + " mixed > src/two-plus && mv mixed src/many && rm r"),
            0);
  write_file(tmp / "src/tiny.txt", "tiny");
  std::string archive = tmp / "out.7z";
  for (unsigned threads : {2u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    auto r = compress_to_7z({tmp / "src"}, archive, nullptr, make_cancel_flag(), threads, kPiece);
    ASSERT_TRUE(r) << r.error().text();
    test::expect_7zz_tests_ok(archive);
    auto listed = test::list_7z(archive);
    for (const auto& e : listed) {
      if (e.path != "src") {
        EXPECT_EQ(e.crc, crc_text(test::read_file(tmp / e.path))) << e.path;
      }
    }
    auto engine = open_engine(archive);
    ASSERT_TRUE(engine) << engine.error().text();
    ExtractRequest req;
    req.dest = tmp / ("x" + std::to_string(threads));
    req.cancel = make_cancel_flag();
    auto x = (*engine)->extract(req);
    ASSERT_TRUE(x) << x.error().text();
    for (const char* name : {"under", "two", "two-plus", "many", "tiny.txt"})
      EXPECT_TRUE(test::read_file(req.dest + "/src/" + name) == test::read_file(tmp / "src/" + name)) << name;
  }
}

TEST(SevenZCompressor, EmptySourceListGivesAnEmptyArchive) {
  TempDir tmp;
  std::string archive = tmp / "empty.7z";
  auto r = compress_to_7z({}, archive, nullptr, make_cancel_flag());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->files + r->bytes + r->dirs, 0u);
  EXPECT_EQ(test::read_file(archive).size(), 32u) << "the signature header alone";
  test::expect_7zz_tests_ok(archive);
}

TEST(SevenZCompressor, NamesFromTheFileSystem) {
  TempDir tmp;
  write_file(tmp / "a/x.txt", "first");
  write_file(tmp / "b/x.txt", "second");
  write_file(tmp / "docs/a\\b.txt", "back");
  write_file(tmp / "docs/\xff\xfe.txt", "latin");
  write_file(tmp / "docs/名.txt", "utf8");
  write_file(tmp / "here/a", "a");
  write_file(tmp / "here/sub/b", "b");

  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir((tmp / "here").c_str()), 0);
  struct Case {
    std::string_view name;
    std::vector<std::string> sources;
    std::vector<std::string> entries;  // sorted
  } cases[] = {
      {"two files of one name are both kept", {tmp / "a/x.txt", tmp / "b/x.txt"}, {"x.txt", "x.txt"}},
      {"'\\' becomes '/', invalid UTF-8 becomes U+FFFD, a trailing '/' changes nothing",
       {tmp / "docs/"},
       {"docs", "docs/a/b.txt", "docs/名.txt", "docs/\xEF\xBF\xBD\xEF\xBF\xBD.txt"}},
      // Names starting with "." would be refused on extraction, so "." names items below itself.
      {"the current folder", {"."}, {"a", "sub", "sub/b"}},
      {"a folder named through ..", {tmp / "a/../here"}, {"here", "here/a", "here/sub", "here/sub/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = tmp / "out.7z";
    auto r = compress_to_7z(c.sources, archive, nullptr, make_cancel_flag());
    ASSERT_TRUE(r) << r.error().text();
    auto names = test::paths_of(test::list_7z(archive));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.entries);
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(SevenZCompressor, LinksPipesAndTheArchiveItself) {
  TempDir tmp;
  write_file(tmp / "d/f.txt", "f");
  write_file(tmp / "d/sub/s.txt", "s");
  ASSERT_EQ(::symlink("f.txt", (tmp / "d/ln-file").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (tmp / "d/ln-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (tmp / "d/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "d/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("pipe", (tmp / "d/ln-pipe").c_str()), 0);
  ASSERT_EQ(::symlink("out.7z", (tmp / "d/ln-out").c_str()), 0);
  ASSERT_EQ(::symlink("d", (tmp / "alias").c_str()), 0);
  std::string archive = tmp / "d/out.7z";

  for (unsigned threads : kThreadCases) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    // Neither a pipe nor the growing archive may be opened: the first blocks, the second never ends.
    auto r = compress_to_7z({tmp / "alias", tmp / "d/pipe"}, archive, nullptr, make_cancel_flag(), threads);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->files, 4u) << "f.txt, ln-file, ln-dir and s.txt";
    EXPECT_EQ(r->bytes, 1u + 5 + 3 + 1) << "links count their own size";
    auto names = test::paths_of(test::list_7z(archive));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alias", "alias/f.txt", "alias/ln-dir", "alias/ln-file", "alias/sub",
                                               "alias/sub/s.txt"}))
        << "a source link to a folder is walked under its own name; dangling links and pipes are skipped";
    test::expect_7zz_tests_ok(archive);
    std::string out = tmp / ("x" + std::to_string(threads));
    ASSERT_EQ(test::run("7zz x -bso0 -bsp0 -o" + test::sh_quote(out) + " " + test::sh_quote(archive)), 0);
    EXPECT_EQ(test::list_tree(out), (std::vector<std::string>{"alias/", "alias/f.txt", "alias/ln-dir/",
                                                              "alias/ln-file", "alias/sub/", "alias/sub/s.txt"}));
    EXPECT_EQ(test::read_file(out + "/alias/ln-file"), "f") << "a link to a file holds the target's bytes";
  }
}

TEST(SevenZCompressor, EarlyEndsLeaveAReadableArchiveOfTheEntriesDone) {
  TempDir tmp;
  write_file(tmp / "a.txt", "alpha");
  write_file(tmp / "b.txt", "beta");
  write_file(tmp / "c.txt", "gamma");
  for (int i = 0; i < 40; ++i) write_file(tmp / ("docs/f" + std::to_string(i)), std::string(100 + i, 'x'));
  std::vector<std::string> walked;
  for (const auto& [name, path] : walk_names(tmp / "docs", "docs")) walked.push_back(name);
  const std::string tenth = walked[10];
  const std::vector<std::string> to_tenth(walked.begin(), walked.begin() + 11);

  struct Case {
    std::string_view name;
    std::vector<std::string> sources;
    std::string cancel_at;  // set the cancel flag when this item is reported
    std::string text;
    std::vector<std::string> left;  // the entries of the archive left behind, in order
    std::vector<std::string> reported;  // none after the item that failed
  } cases[] = {
      {"cancel during a file: it is finished, the next is not begun",
       {tmp / "a.txt", tmp / "b.txt", tmp / "c.txt"}, "b.txt", "已取消", {"a.txt", "b.txt"}, {"a.txt", "b.txt"}},
      {"cancel inside a walk", {tmp / "docs"}, tenth, "已取消", to_tenth, to_tenth},
      {"missing source", {tmp / "a.txt", tmp / "missing.txt", tmp / "c.txt"}, "", os_error_text(ENOENT), {"a.txt"},
       {"a.txt", "missing.txt"}},
      // Reading the unmapped first page of our own memory fails with EIO, on a worker.
      {"source that cannot be read", {tmp / "a.txt", "/proc/self/mem", tmp / "c.txt", tmp / "docs"}, "",
       "写入 7Z 失败: Io(\"" + os_error_text(EIO) + "\", \"Encode entry:mem\")", {"a.txt"}, {"a.txt", "mem"}},
      {"file source without a last component", {tmp / "a.txt", tmp / "missing/..", tmp / "c.txt"}, "", "无效的源路径",
       {"a.txt"}, {"a.txt"}},
  };
  for (unsigned threads : kThreadCases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      std::string archive = tmp / "out.7z";
      write_file(archive, std::string(1000, 'j'));  // replaced even though the call fails
      CancelFlag cancel = make_cancel_flag();
      std::vector<std::string> reported;
      ProgressCallback progress = [&](const ExtractProgress& p) {
        reported.push_back(p.current_file);
        if (p.current_file == c.cancel_at) cancel->store(true);
      };
      auto r = compress_to_7z(c.sources, archive, progress, cancel, threads);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.text);
      EXPECT_EQ(reported, c.reported);
      EXPECT_EQ(test::paths_of(test::list_7z(archive)), c.left);
      test::expect_7zz_tests_ok(archive);
    }
  }
}

// The cancel of the page comes from another thread while the workers compress files far ahead
// of the writer: it must stop the call at the next item written, not after all of them.
TEST(SevenZCompressor, ACancelFromAnotherThreadStopsTheQueuedWork) {
  TempDir tmp;
  constexpr int kFiles = 16;
  ASSERT_EQ(test::run("cd " + test::sh_quote(tmp.path()) + " && mkdir src && for i in $(seq 10 " +
                      std::to_string(9 + kFiles) + "); do head -c 1000000 /dev/urandom > src/f$i; done"),
            0);
  std::string archive = tmp / "out.7z";
  CancelFlag cancel = make_cancel_flag();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reported;
  size_t reported_at_cancel = 0;
  // Set a little after the second report: by then the walk has queued every file, and none of
  // the 1 MB files has been compressed yet (LZMA takes well over 20 ms for one).
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reported.size() >= 2; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
    reported_at_cancel = reported.size();
    cancel->store(true);
  });
  ProgressCallback progress = [&](const ExtractProgress& p) {
    {
      std::lock_guard lock(mu);
      reported.push_back(p.current_file);
    }
    cv.notify_all();
  };
  auto r = compress_to_7z({tmp / "src"}, archive, progress, cancel, 4);
  canceller.join();
  ASSERT_FALSE(r) << "all " << kFiles << " files were compressed after the cancel";
  EXPECT_EQ(r.error().text(), "已取消");
  EXPECT_LT(reported.size(), size_t{kFiles} + 1) << "src and every file were reported";
  // The items written after the cancel are those that were ready: at most one per worker more.
  EXPECT_LE(reported.size(), reported_at_cancel + 4 + 1);
  EXPECT_EQ(test::paths_of(test::list_7z(archive)), reported) << "every item reported is in the archive, in order";
  test::expect_7zz_tests_ok(archive);
}

// An archive whose finishing write fails is not left behind under its name; the text stays that
// of the step that failed. The file size limit makes writes fail past a chosen byte.
TEST(SevenZCompressor, AnArchiveThatCannotBeFinishedIsRemoved) {
  TempDir tmp;
  write_file(tmp / "a.txt", std::string(5000, 'a'));
  ASSERT_EQ(test::run("head -c 300000 /dev/urandom > " + test::sh_quote(tmp / "b.bin")), 0);
  // Where a's block ends and where the archive of both ends, from archives made without a limit.
  auto header_offset = [](const std::string& file) {
    uint64_t off = 0;
    for (int i = 0; i < 8; ++i) off |= uint64_t(static_cast<unsigned char>(file[12 + i])) << (8 * i);
    return 32 + off;
  };
  ASSERT_TRUE(compress_to_7z({tmp / "a.txt"}, tmp / "a.7z", nullptr, make_cancel_flag()));
  ASSERT_TRUE(compress_to_7z({tmp / "a.txt", tmp / "b.bin"}, tmp / "ab.7z", nullptr, make_cancel_flag()));
  const uint64_t a_end = header_offset(test::read_file(tmp / "a.7z"));
  const uint64_t ab_end = header_offset(test::read_file(tmp / "ab.7z"));
  const std::string too_large = os_error_text(EFBIG);
  struct Case {
    std::string_view name;
    uint64_t limit;
    std::string text;
    std::vector<std::string> left;  // empty: no file
  } cases[] = {
      {"b's block fails, the header still fits: a readable archive of a", a_end + 2000,
       "写入 7Z 失败: Io(\"" + too_large + "\", \"Encode entry:b.bin\")", {"a.txt"}},
      {"b's block fails and so does the header", a_end + 5,
       "写入 7Z 失败: Io(\"" + too_large + "\", \"Encode entry:b.bin\")", {}},
      {"every block fits, the header does not", ab_end + 5, "完成 7Z 失败: " + too_large, {}},
  };
  for (unsigned threads : kThreadCases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      std::string archive = tmp / "out.7z";
      Result<ExtractSummary> r;
      {
        test::FileSizeLimit limit(c.limit);
        r = compress_to_7z({tmp / "a.txt", tmp / "b.bin"}, archive, nullptr, make_cancel_flag(), threads);
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.text);
      if (c.left.empty()) {
        EXPECT_FALSE(test::exists(archive)) << "a broken archive was left behind";
      } else {
        EXPECT_EQ(test::paths_of(test::list_7z(archive)), c.left);
        test::expect_7zz_tests_ok(archive);
      }
      ::unlink(archive.c_str());
    }
  }
}

TEST(SevenZCompressor, RefusesADestinationThatIsASource) {
  TempDir tmp;
  write_file(tmp / "keep.7z", "precious");
  ASSERT_EQ(::symlink("keep.7z", (tmp / "alias").c_str()), 0);
  for (const std::string& source : {tmp / "keep.7z", tmp / "alias"}) {
    SCOPED_TRACE(source);
    auto r = compress_to_7z({tmp / "alias", source}, tmp / "keep.7z", nullptr, make_cancel_flag());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kOutputIsSourceText);
    EXPECT_EQ(test::read_file(tmp / "keep.7z"), "precious") << "refused before truncating";
  }
}

TEST(SevenZCompressor, UncreatableDestination) {
  TempDir tmp;
  write_file(tmp / "y.txt", "y");
  std::string dest = tmp / "no/such/out.7z";
  auto r = compress_to_7z({tmp / "y.txt"}, dest, nullptr, make_cancel_flag());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "创建 7Z 失败: Io(\"" + os_error_text(ENOENT) + "\", \"" + dest + "\")");
}

TEST(SevenZWriter, MatchFinderDictionaryFollowsTheFileBelow8MiB) {
  struct Case {
    uint64_t size;
    uint32_t dict;
  } cases[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 8192}, {(1 << 20) + 1, 2 << 20},
               {(8 << 20) - 1, 8 << 20}, {8 << 20, 8 << 20}, {uint64_t{5} << 30, 8 << 20}};
  for (const auto& c : cases) EXPECT_EQ(sevenz::Lzma2Encoder::dictionary_for(c.size), c.dict) << c.size;
}

}  // namespace
}  // namespace kelvad
