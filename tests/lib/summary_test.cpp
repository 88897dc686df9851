// The archive summary: top-level items, suggested folder, counts and the exact answer text.
#include <gtest/gtest.h>

#include "harness.h"
#include "lib/summary.h"
#include "support/test_support.h"

namespace kelvad::core {
namespace {

using test::Harness;

std::string items_text(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& item : top_level_items(names)) out += item.name + (item.is_dir ? "/ " : " ");
  return out;
}

TEST(TopLevelItems, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    const char* items;
  };
  const Case cases[] = {
      {"one folder", {"a/x.txt", "a/y/z.txt"}, "a/ "},
      {"two files", {"x.txt", "y.txt"}, "x.txt y.txt "},
      {"folder entry alone", {"a/"}, "a/ "},
      {"marked by a later name", {"a", "a/b"}, "a/ "},
      {"marked after other keys came between", {"b/x", "a", "c", "b/y", "a/z"}, "a/ b/ c "},
      {"backslash separates", {"a\\b.txt", "c"}, "a/ c "},
      {"byte order", {"a/x", "B/x", "\xC3\xA9", "ab"}, "B/ a/ ab \xC3\xA9 "},
      {"dot prefix", {"./a", "./b/c"}, "./ "},
      {"no segment", {"", "/", "//"}, ""},
      {"leading slashes skipped", {"//a//b"}, "a/ "},
      {"folder without slash counts as file", {"d"}, "d "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(items_text(c.names), c.items);
  }
}

TEST(SuggestExtractDir, Cases) {
  struct Case {
    const char* path;
    std::vector<std::string> names;
    const char* suggested;
  };
  const Case cases[] = {
      {"/x/a.zip", {"a/x.txt", "a/y/z.txt"}, "/x"},
      {"/x/a.zip", {"x.txt", "y.txt"}, "/x/a"},
      {"/x/a.zip", {"a.txt"}, "/x/a"},
      {"/d/a.tar.gz", {"x", "y"}, "/d/a.tar"},
      {"/d/ .zip", {"x", "y"}, "/d/kelvad_extract"},
      {"/d/...zip", {"x", "y"}, "/d/kelvad_extract"},
      {"/d/ x. .7z", {"x", "y"}, "/d/x"},
      {"/d/a:b.zip", {"x", "y"}, "/d/a_b"},
      {"/d/\xE3\x80\x80" "a\xC2\xA0.zip", {"x", "y"}, "/d/a"},
      {"/d/.hidden", {"x", "y"}, "/d/.hidden"},
      {"/d/a.", {"x", "y"}, "/d/a"},
      // A parent left empty is the working folder, never the folder "".
      {"a.zip", {"x", "y"}, "./a"},
      {"a.zip", {"a/"}, "."},
      {".", {"x", "y"}, "./kelvad_extract"},
      {"/a.zip", {"x", "y"}, "/a"},
      {"/d/a.zip/", {"x", "y"}, "/d/a"},
      {"", {"x", "y"}, "./kelvad_extract"},
      {"/d/..", {"x", "y"}, "/d/kelvad_extract"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(suggest_extract_dir(path_parent(c.path), path_stem(c.path), top_level_items(c.names)), c.suggested);
  }
}

TEST(ArchiveSummary, AnswerTextIsCompactAndSorted) {
  Harness h;
  h.engine.entries = {{"a/", 0, 0, true, std::nullopt}, {"a/x.txt", 5, 3, false, 1700000000}, {"a/y", 7, 7, false, {}}};
  EXPECT_EQ(h.answer_text("open_archive", {{"path", "/x/a.zip"}}),
            "ok "
            R"({"entries":[{"compressed_size":0,"is_dir":true,"modified":null,"name":"a/","size":0},)"
            R"({"compressed_size":3,"is_dir":false,"modified":1700000000,"name":"a/x.txt","size":5},)"
            R"({"compressed_size":7,"is_dir":false,"modified":null,"name":"a/y","size":7}],)"
            R"("fileCount":2,"format":"ZIP","path":"/x/a.zip","singleTopDir":true,"suggestedDir":"/x",)"
            R"("totalUnpacked":12})");
}

TEST(ArchiveSummary, EmptyListingAndFailures) {
  Harness h;
  h.engine.format = ArchiveFormat::Bzip2;
  EXPECT_EQ(h.answer_text("open_archive", {{"path", "/d/e.zip"}}),
            R"(ok {"entries":[],"fileCount":0,"format":"BZIP2","path":"/d/e.zip","singleTopDir":false,)"
            R"("suggestedDir":"/d/e","totalUnpacked":0})");
  EXPECT_EQ(h.answer_text("open_archive", {{"path", "/d/e.rar"}}), "err \"no engine\"");
  h.engine.list_error = "列表失败: broken";
  EXPECT_EQ(h.answer_text("open_archive", {{"path", "/d/e.zip"}}), "err \"列表失败: broken\"");
}

TEST(ArchiveSummary, GitArchiveHasOneTopFolder) {
  // `git archive` starts every tarball with a pax global header, which is metadata: the
  // project's folder stays the only top item.
  if (!test::have_tool("git")) GTEST_SKIP() << "git makes the fixture";
  test::TempDir t;
  ASSERT_EQ(test::run("cd " + test::sh_quote(t.path()) +
                      " && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 && git init -q repo && cd repo"
                      " && git config user.name t && git config user.email t@example.invalid && echo a > a.txt"
                      " && git add a.txt && git commit -qm one && git archive --format=tar.gz --prefix=proj/ HEAD > ../p.tar.gz"),
            0);
  Harness h{std::nullopt, true};
  auto a = h.call("open_archive", {{"path", t / "p.tar.gz"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  std::vector<std::string> names;
  for (const auto& e : a.value["entries"]) names.push_back(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"proj/", "proj/a.txt"}));
  EXPECT_EQ(a.value["singleTopDir"], true);
  EXPECT_EQ(a.value["suggestedDir"], t.path());
}

TEST(ArchiveSummary, FormatNames) {
  const std::pair<ArchiveFormat, const char*> names[] = {
      {ArchiveFormat::Zip, "ZIP"}, {ArchiveFormat::SevenZ, "7Z"},  {ArchiveFormat::Rar, "RAR"},
      {ArchiveFormat::Tar, "TAR"}, {ArchiveFormat::Gzip, "GZIP"}, {ArchiveFormat::Bzip2, "BZIP2"},
      {ArchiveFormat::Xz, "XZ"}};
  for (auto [format, name] : names) EXPECT_EQ(format_name(format), name);
}

}  // namespace
}  // namespace kelvad::core
