// The extraction writer against a destination pre-seeded with links, hard links and pipes: what is
// written lands below the destination, and nothing outside it is created or changed.
#include "engine/io/extract_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <utility>

#include "support/test_support.h"

namespace kelvad {
namespace {

using test::read_file;
using test::run;
using test::sh_quote;
using test::TempDir;

// Every path below root with the bytes of each file, so a change anywhere shows.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const std::string& rel : test::list_tree(root)) {
    const std::string p = root + "/" + rel;
    out[rel] = rel.ends_with('/') || run("test -f " + sh_quote(p) + " && ! test -L " + sh_quote(p)) != 0
                   ? std::string()
                   : read_file(p);
  }
  return out;
}

Result<void> write_through(ExtractWriter& w, std::string_view rel, const std::string& data) {
  auto f = w.create_file(rel);
  if (!f) return fail(f.error());
  if (auto wr = f->write_all(std::as_bytes(std::span(data))); !wr) return wr;
  return f->close();
}

enum class Op { File, Dir };

// One write through w, then its outcome: the data in a plain file (or a plain folder) at rel, or
// the error text, where "{dest}" stands for the destination.
void write_and_check(ExtractWriter& w, Op op, const std::string& rel, const std::string& data, const std::string& error) {
  Result<void> r = op == Op::File ? write_through(w, rel, data) : w.create_dir(rel);
  if (error.empty()) {
    ASSERT_TRUE(r) << r.error().text();
    const std::string p = w.display_path(rel);
    if (op == Op::File) {
      EXPECT_EQ(read_file(p), data);
      EXPECT_EQ(run("test -f " + sh_quote(p) + " && ! test -L " + sh_quote(p)), 0) << "a plain file now";
    } else {
      EXPECT_EQ(run("test -d " + sh_quote(p) + " && ! test -L " + sh_quote(p)), 0);
    }
  } else {
    ASSERT_FALSE(r);
    std::string want = error;
    if (auto at = want.find("{dest}"); at != std::string::npos) want.replace(at, 6, w.dest());
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(ExtractWriter, NeverWritesOutsideTheDestination) {
  struct Case {
    std::string_view name;
    std::string seed;  // shell commands run in the test folder, which holds dest/ and outside/
    Op op;
    std::string rel;   // "{root}" stands for the test folder's absolute path, without its leading '/'
    std::string error; // empty: accepted; "{dest}" stands for the destination
  };
  const std::string refused = "目标路径中有符号链接,已拒绝写入: {dest}/";
  const Case cases[] = {
      {"link to an outside folder, file through it", "ln -s ../outside dest/l", Op::File, "l/new", refused + "l"},
      {"link to an outside folder, folder through it", "ln -s ../outside dest/l", Op::Dir, "l/sub", refused + "l"},
      {"link to an outside folder as the file itself", "ln -s ../outside dest/l", Op::File, "l", refused + "l"},
      {"link to an outside file, written as the file", "ln -s ../outside/file.txt dest/l", Op::File, "l", refused + "l"},
      {"link to an outside file, folder through it", "ln -s ../outside/file.txt dest/l", Op::Dir, "l/sub", refused + "l"},
      {"dangling link, written as the file", "ln -s ../outside/missing dest/l", Op::File, "l", refused + "l"},
      {"dangling link, made as a folder", "ln -s ../outside/missing dest/l", Op::Dir, "l", refused + "l"},
      {"dangling link, file through it", "ln -s ../outside/missing dest/l", Op::File, "l/x", refused + "l"},
      {"link to /, file through it", "ln -s / dest/root", Op::File, "root/{root}/outside/new", refused + "root"},
      {"link to /, folder through it", "ln -s / dest/root", Op::Dir, "root/{root}/outside/sub", refused + "root"},
      {"link in a folder the archive made", "mkdir dest/a && ln -s ../../outside dest/a/l", Op::File, "a/l/new",
       refused + "a/l"},
      {"hard link to an outside file is replaced, not written through", "ln outside/file.txt dest/h", Op::File, "h",
       ""},
      {"hard link to an outside file, folder through it", "ln outside/file.txt dest/h", Op::Dir, "h/sub",
       "Not a directory (os error 20)"},
      {"normal nested file", "", Op::File, "a/b/c.txt", ""},
      {"normal nested folder", "", Op::Dir, "a/b/c", ""},
      {"existing folder reused", "mkdir -p dest/a && echo keep > dest/a/old", Op::Dir, "a", ""},
      {"file in an existing folder", "mkdir -p dest/a && echo keep > dest/a/old", Op::File, "a/new", ""},
      {"existing file overwritten", "printf 'a much longer old text' > dest/f", Op::File, "f", ""},
      {"named pipe where the file goes", "mkfifo dest/p", Op::File, "p", ""},
      {"empty and dot components pass over", "", Op::File, "a//./b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && mkdir dest outside && echo keep > outside/file.txt" +
                  (c.seed.empty() ? "" : " && " + c.seed)),
              0);
    const auto outside_before = snapshot(t / "outside");
    std::string rel = c.rel;
    if (auto at = rel.find("{root}"); at != std::string::npos) rel.replace(at, 6, t.path().substr(1));

    ExtractWriter w(t / "dest");
    write_and_check(w, c.op, rel, "new data", c.error);
    EXPECT_EQ(snapshot(t / "outside"), outside_before) << "nothing outside the destination changes";
    if (test::exists(t / "dest/a/old")) {
      EXPECT_EQ(read_file(t / "dest/a/old"), "keep\n") << "a reused folder keeps what it held";
    }
  }
}

size_t open_descriptors() {
  const auto fds = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

TEST(ExtractWriter, FolderChainFollowsEntriesAndStillRefusesLinks) {
  // One writer across entries, as an extraction uses it, so each step meets what the steps before
  // it left: the folders of the last path stay open between entries. `between` plays another
  // process that changes the destination before the step.
  struct Step {
    std::string_view name;
    std::string between;
    Op op;
    std::string rel;
    std::string error;  // empty: accepted; "{dest}" stands for the destination
  };
  const std::string refused = "目标路径中有符号链接,已拒绝写入: ";
  std::string deep = "d";
  for (int i = 1; i < 40; ++i) deep += "/d";
  const std::string deep30 = deep.substr(0, 59), deep36 = deep.substr(0, 71);
  const Step steps[] = {
      {"nested file", "", Op::File, "a/b/c/f1", ""},
      {"sibling folder", "", Op::File, "a/b/d/f2", ""},
      {"up two levels", "", Op::File, "a/f3", ""},
      {"back down into a folder left before", "", Op::File, "a/b/c/f4", ""},
      {"another top folder", "", Op::File, "x/y/f5", ""},
      {"the destination itself", "", Op::File, "f6", ""},
      {"folder entry below a held folder", "", Op::Dir, "x/y/z", ""},
      {"a file entry at a held folder's name", "", Op::File, "x/y", "Is a directory (os error 21)"},
      {"the held folder still takes files", "", Op::File, "x/y/f7", ""},
      {"back into a", "", Op::File, "a/b/c/f8", ""},
      {"held top folder moved outside and a link put in its place, then a sibling",
       "mv dest/a outside/moved && ln -s ../outside/moved dest/a", Op::File, "a/b/d/f9", refused + "{dest}/a"},
      {"back into x/y", "", Op::File, "x/y/f10", ""},
      {"held folder removed and a link put in its place, same folder",
       "rm -r dest/x/y && ln -s ../../outside dest/x/y", Op::File, "x/y/f11", refused + "{dest}/x/y"},
      {"into m/n", "", Op::File, "m/n/g1", ""},
      {"held folder moved out between two files of one folder: the second is made afresh in dest",
       "mv dest/m outside/m1", Op::File, "m/n/g2", ""},
      {"moved out again, a link to it left in its place", "mv dest/m outside/m2 && ln -s ../outside/m2 dest/m",
       Op::File, "m/n/g3", refused + "{dest}/m"},
      {"a sibling of the removed folder", "", Op::File, "x/w/f12", ""},
      {"the link where the removed folder was", "", Op::File, "x/y/f13", refused + "{dest}/x/y"},
      {"past the descriptor cap", "", Op::File, deep + "/f14", ""},
      {"a sibling past the cap", "", Op::File, deep.substr(0, 77) + "/s/f15", ""},
      {"back above the cap", "", Op::File, deep30 + "/f16", ""},
      {"a link planted past the cap", "ln -s \"$PWD/outside\" dest/" + deep36 + "/l", Op::File,
       deep36 + "/l/f17", refused + "{dest}/" + deep36 + "/l"},
      {"a link planted past the cap, folder through it", "", Op::Dir, deep36 + "/l/sub",
       refused + "{dest}/" + deep36 + "/l"},
      {"a held folder above a deep file moved out", "mv dest/d/d/d outside/m3", Op::File, deep30 + "/f16b", ""},
  };
  // Files are made by one openat2 from dest where the kernel has it, else by the walk: both ways.
  for (const bool walk_only : {false, true}) {
    SCOPED_TRACE(walk_only ? "walk only" : "openat2 first");
    TempDir t;
    ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && mkdir dest outside && echo keep > outside/file.txt"), 0);
    const size_t fds_before = open_descriptors();
    {
      ExtractWriter w(t / "dest");
      if (walk_only) w.walk_only_for_test();
      for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.name) + " (" + s.rel + ")");
        if (!s.between.empty()) {
          ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && " + s.between), 0);
        }
        const auto outside_before = snapshot(t / "outside");
        write_and_check(w, s.op, s.rel, "data of " + s.rel, s.error);
        EXPECT_EQ(snapshot(t / "outside"), outside_before) << "nothing outside the destination changes";
      }
      EXPECT_LE(open_descriptors(), fds_before + 1 + ExtractWriter::kMaxHeld) << "dest and the held folders";
    }
    EXPECT_EQ(open_descriptors(), fds_before) << "the writer closes what it held";
    // What the first steps wrote stayed where they put it (now below the moved folder).
    EXPECT_EQ(read_file(t / "outside/moved/b/c/f1"), "data of a/b/c/f1");
    EXPECT_EQ(read_file(t / "outside/moved/b/d/f2"), "data of a/b/d/f2");
    EXPECT_EQ(read_file(t / "outside/moved/b/c/f4"), "data of a/b/c/f4");
    EXPECT_EQ(read_file(t / "dest/x/w/f12"), "data of x/w/f12");
    // A moved folder keeps what it held when it moved, and nothing written after.
    EXPECT_EQ(test::list_tree(t / "outside/m1"), (std::vector<std::string>{"n/", "n/g1"}));
    EXPECT_EQ(test::list_tree(t / "outside/m2"), (std::vector<std::string>{"n/", "n/g2"}));
    EXPECT_EQ(read_file(t / "dest/" + deep30 + "/f16b"), "data of " + deep30 + "/f16b");
  }
}

TEST(ExtractWriter, DestinationMayItselfBeALink) {
  // A user's own folders are often links; only what lies below the destination is guarded.
  TempDir t;
  ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && mkdir real && ln -s real dest"), 0);
  ExtractWriter w(t / "dest");
  ASSERT_TRUE(write_through(w, "sub/f", "x"));
  EXPECT_EQ(read_file(t / "real/sub/f"), "x");
  EXPECT_EQ(w.display_path("sub/f"), t / "dest/sub/f");
}

TEST(ExtractWriter, RemoveFileTakesOnlyTheEntryAndToleratesMissingOnes) {
  TempDir t;
  ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && mkdir dest outside && echo keep > outside/f && ln -s ../outside dest/l"),
            0);
  ExtractWriter w(t / "dest");
  ASSERT_TRUE(write_through(w, "a/keep", "k"));
  ASSERT_TRUE(write_through(w, "a/bad", "garbage"));
  EXPECT_TRUE(w.remove_file("a/bad"));
  EXPECT_TRUE(w.remove_file("a/bad")) << "already gone is fine";
  EXPECT_TRUE(w.remove_file("missing/folder/x"));
  EXPECT_TRUE(w.remove_file("l/f")) << "nothing is removed through a link";
  EXPECT_EQ(read_file(t / "outside/f"), "keep\n");
  EXPECT_EQ(read_file(t / "dest/a/keep"), "k");
  EXPECT_FALSE(test::exists(t / "dest/a/bad"));
}

TEST(ExtractWriter, ATakenNameSwappedAfterTheLookNeverPassesDataOutside) {
  // The hook plays another process that swaps what holds the name between the writer's look at
  // it and its open: the outside file keeps its bytes whatever was put there.
  struct Case {
    std::string_view name;
    std::string swap;   // shell commands run in the test folder, once
    std::string error;  // empty: the new data is in a plain file at dest/f
  };
  const Case cases[] = {
      {"a hard link to an outside file renamed over it", "ln outside/file.txt dest/tmp && mv -f dest/tmp dest/f", ""},
      {"a named pipe renamed over it", "mkfifo dest/tmp && mv -f dest/tmp dest/f", ""},
      {"removed", "rm dest/f", ""},
      {"a link to an outside file put there", "ln -sfn ../outside/file.txt dest/f",
       "目标路径中有符号链接,已拒绝写入: {dest}/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && mkdir dest outside && echo keep > outside/file.txt"
                  " && printf 'old text' > dest/f"),
              0);
    ExtractWriter w(t / "dest");
    bool swapped = false;
    w.set_taken_name_hook([&] {
      if (!std::exchange(swapped, true)) {
        EXPECT_EQ(run("cd " + sh_quote(t.path()) + " && " + c.swap), 0);
      }
    });
    write_and_check(w, Op::File, "f", "new data", c.error);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(read_file(t / "outside/file.txt"), "keep\n") << "the outside file keeps its bytes";
  }
}

TEST(ExtractWriter, ReadOnlyFilesAreReplacedWhereTheFolderAllows) {
  // As a user who is not root: a file we may not write is still overwritten when its folder is
  // ours to write, by a new file in its place; in a read-only folder it stays, and the write fails.
  struct Case {
    std::string_view name;
    std::string seed;   // shell commands run in dest
    std::string rel;
    std::string error;  // empty: the new data is at rel
  };
  const Case cases[] = {
      {"read-only file", "printf old > f && chmod 0444 f", "f", ""},
      {"read-only file with no permissions at all", "mkdir a && printf old > a/f && chmod 0 a/f", "a/f", ""},
      {"read-only file in a read-only folder", "mkdir ro && printf old > ro/f && chmod 0444 ro/f && chmod 0555 ro",
       "ro/f", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    ASSERT_EQ(run("mkdir " + sh_quote(t / "dest")), 0);
    test::give_to_unprivileged(t.path());
    const std::string said = test::in_child([&]() -> std::string {
      if (!test::as_unprivileged()) return "cannot drop root";
      if (run("cd " + sh_quote(t / "dest") + " && " + c.seed) != 0) return "seed failed";
      ExtractWriter w(t / "dest");
      auto r = write_through(w, c.rel, "new data");
      if (c.error.empty()) return r ? std::string() : r.error().text();
      if (r) return "written where it should have failed";
      if (r.error().text() != c.error) return r.error().text();
      return read_file(t / "dest/" + c.rel) == "old" ? std::string() : "the old file changed";
    });
    EXPECT_EQ(said, "");
    if (c.error.empty()) {
      EXPECT_EQ(read_file(t / "dest/" + c.rel), "new data");
    }
  }
}

TEST(ExtractWriter, OutOfDescriptorsItLetsGoOfTheHeldOnesAndGoesOn) {
  // The limit is lowered after the writer holds its folders, so that the next walk runs out.
  TempDir t;
  std::string deep = "d";
  for (int i = 1; i < 40; ++i) deep += "/d";
  const std::string said = test::in_child([&]() -> std::string {
    ExtractWriter w(t / "dest");
    if (auto r = write_through(w, deep + "/f1", "1"); !r) return "before the limit: " + r.error().text();
    struct rlimit l {};
    ::getrlimit(RLIMIT_NOFILE, &l);
    // No descriptor left: a new one takes the lowest free number, which the limit now excludes.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    l.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return "setrlimit failed";
    for (const std::string& rel : {deep + "/f2", deep.substr(0, 39) + "/e/f3", std::string("f4"), deep + "/f5"})
      if (auto r = write_through(w, rel, "x"); !r) return rel + ": " + r.error().text();
    if (auto r = w.open_read(deep + "/f1"); !r) return "open_read: " + r.error().text();
    return "";
  });
  EXPECT_EQ(said, "");
  EXPECT_EQ(read_file(t / "dest/" + deep + "/f5"), "x");
}

TEST(ExtractWriter, OpenReadTakesTheSameWalk) {
  struct Case {
    std::string_view name;
    std::string between;  // run after dest/a/src was written, before it is read back
    std::string rel;
    std::string error;  // empty: reads "data"; "{dest}" stands for the destination
  };
  const std::string refused = "目标路径中有符号链接,已拒绝写入: {dest}/";
  const Case cases[] = {
      {"the file as written", "", "a/src", ""},
      {"its folder moved out and a link left in its place",
       "mv dest/a outside/a && printf outside > outside/a/src && ln -s ../outside/a dest/a", "a/src", refused + "a"},
      {"the file replaced by a link to an outside file", "ln -sf ../../outside/file.txt dest/a/src", "a/src",
       refused + "a/src"},
      {"a missing file", "", "a/none", "No such file or directory (os error 2)"},
      {"a folder", "mkdir dest/a/sub", "a/sub", "Is a directory (os error 21)"},
      {"a named pipe", "mkfifo dest/a/p", "a/p", std::string(kNotRegularFileText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && mkdir dest outside && echo keep > outside/file.txt"), 0);
    ExtractWriter w(t / "dest");
    ASSERT_TRUE(write_through(w, "a/src", "data"));
    if (!c.between.empty()) {
      ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && " + c.between), 0);
    }
    auto f = w.open_read(c.rel);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << f.error().text();
      std::string got(16, '\0');
      auto n = f->read(std::as_writable_bytes(std::span(got)));
      ASSERT_TRUE(n);
      EXPECT_EQ(got.substr(0, *n), "data");
    } else {
      ASSERT_FALSE(f);
      std::string want = c.error;
      if (auto at = want.find("{dest}"); at != std::string::npos) want.replace(at, 6, w.dest());
      EXPECT_EQ(f.error().text(), want);
    }
  }
}

}  // namespace
}  // namespace kelvad
