// The folder walker's order and types, and the naming helpers of the compressors.
#include "engine/io/walker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "engine/engine.h"
#include "support/test_support.h"

namespace kelvad {
namespace {

using test::TempDir;
using test::write_file;

std::vector<WalkItem> walk_all(const std::string& root) {
  std::vector<WalkItem> items;
  Walker w(root);
  while (auto next = w.next()) {
    EXPECT_TRUE(next->has_value()) << next->error().text();
    if (*next) items.push_back(**next);
  }
  return items;
}

TEST(Walker, DepthFirstFolderBeforeContentsLinksNotFollowed) {
  TempDir tmp;
  write_file(tmp / "r/a/x.txt", "xx");
  write_file(tmp / "r/a/deep/y.txt", "y");
  write_file(tmp / "r/f.txt", "ffff");
  ASSERT_EQ(::symlink("a", (tmp / "r/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "r/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("f.txt", (tmp / "r/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("pipe", (tmp / "r/to-pipe").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (tmp / "r/dangling").c_str()), 0);

  auto items = walk_all(tmp / "r");
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].path, tmp / "r");
  EXPECT_EQ(items[0].rel, "");
  std::map<std::string, WalkItem> by_rel;
  std::vector<std::string> order;
  for (const auto& it : items) {
    by_rel[it.rel] = it;
    order.push_back(it.rel);
    EXPECT_EQ(it.path, it.rel.empty() ? tmp / "r" : tmp / ("r/" + it.rel));
  }
  ASSERT_EQ(by_rel.size(), 11u) << "nothing below the link is walked";
  EXPECT_EQ(by_rel["a"].type, WalkType::Directory);
  EXPECT_EQ(by_rel["a/deep/y.txt"].type, WalkType::File);
  EXPECT_EQ(by_rel["f.txt"].size, 4u);
  EXPECT_EQ(by_rel["link"].type, WalkType::Symlink);
  EXPECT_EQ(by_rel["link"].size, 1u) << "a link's own size";
  EXPECT_EQ(by_rel["pipe"].type, WalkType::Other);

  // Only regular files, and links that lead to one, are read by a compressor.
  struct Case {
    std::string rel;
    WalkType target;
    bool reads;
  } links[] = {
      {"f.txt", WalkType::File, true},       {"to-file", WalkType::File, true},
      {"link", WalkType::Directory, false},  {"to-pipe", WalkType::Other, false},
      {"dangling", WalkType::Other, false},  {"pipe", WalkType::Other, false},
      {"a", WalkType::Directory, false},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(by_rel[c.rel].target, c.target);
    EXPECT_EQ(by_rel[c.rel].reads_as_file(), c.reads);
  }
  EXPECT_EQ(by_rel["to-file"].target_ino, by_rel["f.txt"].ino) << "a link carries its target's identity";
  EXPECT_NE(by_rel["to-file"].ino, by_rel["f.txt"].ino);
  auto at = [&](const std::string& rel) { return std::find(order.begin(), order.end(), rel) - order.begin(); };
  EXPECT_LT(at("a"), at("a/x.txt"));
  EXPECT_LT(at("a/deep"), at("a/deep/y.txt"));
  // a's subtree is contiguous: no sibling of a sits between a and its contents.
  auto last_in_a = std::max({at("a/x.txt"), at("a/deep"), at("a/deep/y.txt")});
  EXPECT_EQ(last_in_a - at("a"), 3);
}

TEST(Walker, FollowsALinkGivenAsTheRoot) {
  TempDir tmp;
  write_file(tmp / "real/x.txt", "x");
  ASSERT_EQ(::symlink("real", (tmp / "alias").c_str()), 0);
  auto items = walk_all(tmp / "alias");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].type, WalkType::Directory);
  EXPECT_EQ(items[1].path, tmp / "alias/x.txt");
  EXPECT_EQ(items[1].rel, "x.txt");
}

TEST(Walker, ReportsWhatItCannotRead) {
  TempDir tmp;
  Walker missing(tmp / "nope");
  auto first = missing.next();
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().text(), "IO error for operation on " + tmp / "nope" + ": " + os_error_text(ENOENT));
  EXPECT_FALSE(missing.next());

  // A NUL would make the system call walk the shorter path ("r" here) instead.
  write_file(tmp / "r/x", "");
  Walker with_nul(tmp / std::string("r\0/elsewhere", 12));
  auto refused = with_nul.next();
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().errnum, EINVAL);
  EXPECT_FALSE(with_nul.next());

  // A folder that vanishes between being yielded and being opened cannot be listed.
  write_file(tmp / "r/gone/.keep", "");
  write_file(tmp / "r/stays", "");
  Walker w(tmp / "r");
  int errors = 0;
  bool saw_sibling = false;
  while (auto next = w.next()) {
    if (!*next) {
      ++errors;
      EXPECT_EQ(next->error().path, tmp / "r/gone");
      EXPECT_EQ(next->error().errnum, ENOENT);
    } else if ((*next)->rel == "gone") {
      test::run("rm -r " + test::sh_quote(tmp / "r/gone"));
    } else if ((*next)->rel == "stays") {
      saw_sibling = true;
    }
  }
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(saw_sibling) << "the walk goes on past a folder it cannot read";
}

TEST(Walker, LastPathComponent) {
  struct Case {
    std::string_view path;
    std::optional<std::string> want;
  } cases[] = {
      {"/x/docs", "docs"}, {"/x/docs/", "docs"}, {"/x/docs//", "docs"}, {"y.txt", "y.txt"},
      {"./a", "a"},        {"a/.", "a"},         {"/", std::nullopt},   {"", std::nullopt},
      {".", std::nullopt}, {"..", std::nullopt}, {"a/..", std::nullopt}, {"a/../", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(last_path_component(c.path), c.want);
  }
}

TEST(Walker, EntryNameTextIsLossyUtf8WithForwardSlashes) {
  struct Case {
    std::string_view name;
    std::string in, want;
  } cases[] = {
      {"ascii", "docs/a.txt", "docs/a.txt"},
      {"backslash", "a\\b\\c", "a/b/c"},
      {"valid utf-8 kept, not normalised", "e\xCC\x81", "e\xCC\x81"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated sequence is one replacement", "\xE4\xB8z", "\xEF\xBF\xBDz"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut at the end", "ok\xF0\x9F", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry_name_text(c.in), c.want);
  }
}

}  // namespace
}  // namespace kelvad
