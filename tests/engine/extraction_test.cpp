// Every engine through the extraction writer where the process or the destination works against
// it: a low descriptor limit, read-only files from an earlier run, a copy whose source folder
// turned into a link; and archives whose names begin with "./".
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/detect.h"
#include "engine/names.h"
#include "support/test_support.h"

namespace kelvad {
namespace {

using test::read_file;
using test::run;
using test::sh_quote;
using test::TempDir;

struct Tool {
  std::string_view name;
  std::string program;
  std::string command;  // run in the source folder, writes ../x.<name>
};

const std::vector<Tool>& tools() {
  static const std::vector<Tool> all = {
      {"zip", "zip", "zip -r -q ../x.zip ."},
      {"tar", "tar", "tar -cf ../x.tar ."},
      {"7z", "7zz", "7zz a -bso0 -bsp0 ../x.7z ."},
      {"rar", "rar", "rar a -r -idq ../x.rar ."},
  };
  return all;
}

// 40 nested folders with a file in each, and 30 folders of two levels beside them: deeper than
// the writer holds, with changes of folder all the way. Files are read-only, which RAR keeps.
void make_source(const std::string& src) {
  ASSERT_EQ(run("mkdir -p " + sh_quote(src) + " && cd " + sh_quote(src) +
                " && p=. && for i in $(seq 1 40); do p=$p/d$i && mkdir $p && printf $i > $p/f; done"
                " && for i in $(seq 1 30); do mkdir -p w/$i/x && printf a$i > w/$i/x/a && printf b$i > w/$i/b; done"
                " && find . -type f -exec chmod 0444 {} +"),
            0);
}

// Each archive tool's archive of `src`, for the tools installed.
std::vector<std::string> make_archives(const std::string& dir, const std::string& src) {
  std::vector<std::string> made;
  for (const Tool& t : tools()) {
    if (!test::have_tool(t.program)) continue;
    EXPECT_EQ(run("cd " + sh_quote(src) + " && " + t.command + " >/dev/null"), 0) << t.command;
    made.push_back(dir + "/x." + std::string(t.name));
  }
  return made;
}

std::string extract_to(const std::string& archive, const std::string& dest) {
  auto e = open_engine(archive);
  if (!e) return "open: " + e.error().text();
  auto s = (*e)->extract(ExtractRequest{dest, std::nullopt, std::nullopt, nullptr, nullptr});
  return s ? std::string() : s.error().text();
}

TEST(Extraction, DeepArchivesCompleteUnderALowDescriptorLimit) {
  TempDir t;
  make_source(t / "src");
  for (const std::string& archive : make_archives(t.path(), t / "src")) {
    SCOPED_TRACE(archive);
    const std::string out = archive + ".out";
    const std::string said = test::in_child([&] {
      struct rlimit l {};
      ::getrlimit(RLIMIT_NOFILE, &l);
      l.rlim_cur = 20;
      if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return std::string("setrlimit failed");
      return extract_to(archive, out);
    });
    EXPECT_EQ(said, "");
    EXPECT_EQ(test::list_tree(out), test::list_tree(t / "src"));
    EXPECT_EQ(read_file(out + "/w/30/x/a"), "a30");
  }
}

TEST(Extraction, ASecondRunOverwritesReadOnlyFiles) {
  // As a user who is not root (permission bits do not bite root), into a folder of that user's.
  TempDir t;
  make_source(t / "src");
  const auto archives = make_archives(t.path(), t / "src");
  test::give_to_unprivileged(t.path());
  for (const std::string& archive : archives) {
    SCOPED_TRACE(archive);
    const std::string out = archive + ".out";
    const std::string said = test::in_child([&]() -> std::string {
      if (!test::as_unprivileged()) return "cannot drop root";
      if (auto first = extract_to(archive, out); !first.empty()) return "first run: " + first;
      // What RAR did not make read-only, the user did.
      if (run("find " + sh_quote(out) + " -type f -exec chmod 0444 {} +") != 0) return "chmod failed";
      if (auto second = extract_to(archive, out); !second.empty()) return "second run: " + second;
      return "";
    });
    EXPECT_EQ(said, "");
    EXPECT_EQ(test::list_tree(out), test::list_tree(t / "src"));
    EXPECT_EQ(read_file(out + "/d1/d2/f"), "2");
  }
}

// bsdtar names every entry of an archive made from "." below "./", in each format it writes, and
// GNU tar does in tarballs: read as unzip, 7zz and bsdtar read them, under the names below it,
// with "./" itself no entry.
TEST(Extraction, ArchivesOfTheCurrentFolderAreReadBelowIt) {
  const Tool writers[] = {
      {"zip", "bsdtar", "bsdtar -a -cf ../x.zip ."},
      {"7z", "bsdtar", "bsdtar -cf ../x.7z --format 7zip ."},
      {"tar", "bsdtar", "bsdtar -cf ../x.tar ."},
      {"tar", "tar", "tar -cf ../x.tar ."},
  };
  const std::string nfd_name = "名前-u\xCC\x88.txt", name = "名前-\xC3\xBC.txt";  // ü decomposed, composed
  for (const Tool& w : writers) {
    SCOPED_TRACE(w.command);
    if (!test::have_tool(w.program)) GTEST_SKIP() << w.program << " missing";
    TempDir t;
    ASSERT_EQ(run("mkdir -p " + sh_quote(t / "src/d") + " " + sh_quote(t / "src/empty") + " && cd " +
                  sh_quote(t / "src") + " && printf 'alpha\\n' > a.txt && head -c 5000 /dev/urandom > d/b.bin"
                  " && printf x > " + sh_quote(nfd_name) + " && " + w.command + " >/dev/null"),
              0);
    const std::string archive = t / ("x." + std::string(w.name));
    auto e = open_engine(archive);
    ASSERT_TRUE(e) << e.error().text();
    auto listed = (*e)->list();
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> names;
    for (const auto& en : *listed) names.push_back(std::string(trim_separators(en.name)) + (en.is_dir ? "/" : ""));
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "d/", "d/b.bin", "empty/", name}));
    const std::string out = t / "out";
    EXPECT_EQ(extract_to(archive, out), "");
    EXPECT_EQ(read_file(out + "/a.txt"), "alpha\n");
    EXPECT_TRUE(read_file(out + "/d/b.bin") == read_file(t / "src/d/b.bin"));
    EXPECT_EQ(read_file(out + "/" + name), "x");
    // A folder selected as the listing names it.
    auto s = (*e)->extract(ExtractRequest{t / "sel", std::nullopt, std::vector<std::string>{"d/"}, nullptr, nullptr});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(test::list_tree(t / "sel"), (std::vector<std::string>{"d/", "d/b.bin"}));
  }
}

TEST(Extraction, ACopyNeverReadsThroughALinkPutInPlaceOfItsSourceFolder) {
  // b/copy is stored as a reference to a/src, its data a copy of what the extraction wrote at
  // a/src: by rar's `-oi` as a file identical to it, and by tar as a hard link to it. Before
  // b/copy, the test plays another process that moves a/ away and puts a link to an outside
  // folder holding another src in its place.
  const Tool writers[] = {
      {"rar", "rar", "cp a/src b/copy && rar a -oi -idq ../x.rar a/src b/copy"},
      {"tar", "tar", "ln a/src b/copy && tar -cf ../x.tar a/src b/copy"},
  };
  for (const Tool& w : writers) {
    SCOPED_TRACE(w.command);
    if (!test::have_tool(w.program)) continue;
    TempDir t;
    ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && mkdir -p src/a src/b outside && printf outside > outside/src"
                  " && head -c 1048576 /dev/urandom > src/a/src && cd src && " + w.command + " >/dev/null"),
              0);
    const std::string data = read_file(t / "src/a/src");
    auto e = open_engine(t / ("x." + std::string(w.name)));
    ASSERT_TRUE(e) << e.error().text();
    const std::string step = w.name == "rar" ? "解压 RAR 失败: " : "";
    bool swapped = false;
    // The report of b/copy may wait for the counting pass beside the extraction and come after
    // the copy was made; then the round tells nothing and runs again.
    for (int round = 0; round < 20 && !swapped; ++round) {
      const std::string out = t / ("out" + std::to_string(round));
      auto progress = [&](const ExtractProgress& p) {
        if (p.current_file != "b/copy" || test::exists(out + "/b/copy")) return;
        swapped = run("cd " + sh_quote(out) + " && mv a ../moved" + std::to_string(round) + " && ln -s ../outside a") == 0;
      };
      auto s = (*e)->extract(ExtractRequest{out, std::nullopt, std::nullopt, progress, nullptr});
      if (s) {
        EXPECT_TRUE(read_file(out + "/b/copy") == data) << "the copy holds the archive's data";
      } else {
        EXPECT_EQ(s.error().text(), step + "目标路径中有符号链接,已拒绝写入: " + out + "/a");
        EXPECT_FALSE(test::exists(out + "/b/copy"));
      }
      EXPECT_EQ(read_file(t / "outside/src"), "outside");
    }
    EXPECT_TRUE(swapped) << "no round reported b/copy before copying it";
  }
}

}  // namespace
}  // namespace kelvad
