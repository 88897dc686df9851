// Entry-name rules: separators, NFC, junk, selection, safe join.
#include "engine/names.h"

#include <gtest/gtest.h>

namespace kelvad {
namespace {

using Sel = std::optional<std::vector<std::string>>;

// Only backslashes are rewritten; a doubled slash stays doubled, so the function converts
// characters and never collapses runs.
TEST(Names, SeparatorsAndNfc) {
  EXPECT_EQ(normalize_separators("a\\b\\c"), "a/b/c");
  EXPECT_EQ(normalize_separators("a//b"), "a//b");
  EXPECT_EQ(nfc("caf" "e\xCC\x81"), "caf\xC3\xA9") << "e + U+0301 composes to U+00E9";
  EXPECT_EQ(nfc("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(nfc("plain/ascii"), "plain/ascii");
  EXPECT_EQ(nfc("\xFF\xFE"), "\xFF\xFE") << "bytes that are not UTF-8 pass through";
}

// Leading and trailing runs of either separator, mixed, are stripped, while an inner backslash
// stays unconverted; a name made only of separators trims to empty.
TEST(Names, TrimSeparators) {
  EXPECT_EQ(trim_separators("/a/b/"), "a/b");
  EXPECT_EQ(trim_separators("\\a\\b\\"), "a\\b");
  EXPECT_EQ(trim_separators("///"), "");
  EXPECT_EQ(trim_separators("/\\x/\\"), "x");
}

TEST(Names, JunkEntries) {
  struct Case {
    std::string_view name;
    bool junk;
  };
  // Matching is case-sensitive and follows each case: "__MACOSX" counts as a first component after
  // a leading separator of either kind, but not when a backslash follows it; a last component is
  // junk when it is exactly ".DS_Store" or "._" plus at least one more character.
  const Case cases[] = {
      {"__MACOSX", true},    {"__MACOSX/", true},     {"__MACOSX/a/b", true},  {"/__MACOSX/x", true},
      {"\\__MACOSX/x", true}, {"a/.DS_Store", true},  {".DS_Store", true},     {"._a", true},
      {"x/._photo.jpg", true}, {"x\\._a", true},      {"a/__MACOSX/b", false}, {"__MACOSXa", false},
      {"__MACOSX\\a", false}, {"__macosx", false},    {"._", false},           {"a/._", false},
      {".DS_Store/", false},  {".DS_Store2", false},  {"_.a", false},          {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_junk_entry(c.name), c.junk);
  }
}

TEST(Names, EntrySelected) {
  struct Case {
    std::string_view name;
    Sel selection;
    bool selected;
  };
  // A missing selection selects everything, even the empty name, while an empty list or a list
  // holding only "/" selects nothing.
  const Sel dir = std::vector<std::string>{"dir/"};
  const Sel backslash = std::vector<std::string>{"a\\b"};
  const Sel empty = std::vector<std::string>{};
  const Sel only_sep = std::vector<std::string>{"/"};
  // The empty entry selects nothing ("c" is refused), and the duplicate "a" changes nothing.
  // Matching is by whole leading components: "ab" fails and "a/deep/er" passes. Separators are
  // trimmed and backslashes compare as slashes on both sides, so "/a/" and "b\\c" pass, but "x//y"
  // misses "x/y" because the doubled slash is kept.
  const Sel several = std::vector<std::string>{"", "a", "\\b\\c\\", "x/y", "a"};
  const Case cases[] = {
      {"a", several, true},       {"a/deep/er", several, true}, {"ab", several, false},
      {"b/c/d", several, true},   {"b\\c", several, true},      {"b", several, false},
      {"x/y/z", several, true},   {"x", several, false},        {"x//y", several, false},
      {"/a/", several, true},     {"c", several, false},
      {"dir", dir, true},         {"dir/", dir, true},        {"dir/a", dir, true},
      {"dir/sub/b", dir, true},   {"dirx/a", dir, false},     {"di", dir, false},
      {"a/b", backslash, true},   {"a\\b", backslash, true},  {"a/b/c", backslash, true},
      {"x", empty, false},        {"x", only_sep, false},     {"", std::nullopt, true},
      {"", dir, false},           {"/", only_sep, false},     {"anything", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry_selected(c.name, c.selection), c.selected);
    // The precomputed matcher must give the same answer as entry_selected for every case.
    EXPECT_EQ(SelectionMatcher(c.selection).matches(c.name), c.selected) << "the hashed form agrees";
  }
}

TEST(Names, SafeJoin) {
  const std::string illegal = "包内含非法路径(已拦截,防路径穿越): ";
  const std::string empty = "包内条目路径为空";
  struct Case {
    std::string_view dest, name, result;
    bool ok;
  };
  // Exactly one slash joins dest and name, and an empty dest yields the name alone. Leading
  // separators are dropped, so "/etc/passwd" lands under dest. A "." or ".." component between
  // slashes is refused, but a backslash does not split here, so "a\\..\\b" passes as one
  // component.
  const Case cases[] = {
      {"/d", "a/b.txt", "/d/a/b.txt", true},
      {"/d", "/etc/passwd", "/d/etc/passwd", true},
      {"/d", "a/./b", "/d/a/./b", true},
      {"/d", "a/", "/d/a/", true},
      {"/d/", "a/b", "/d/a/b", true},
      {"", "a/b", "a/b", true},
      {"/d", "a\\..\\b", "/d/a\\..\\b", true},
      {"/d", "...", "/d/...", true},
      {"/d", ".hidden", "/d/.hidden", true},
      {"/d", "..a", "/d/..a", true},
      {"/d", "a//b", "/d/a//b", true},
      {"/d", "../x", "../x", false},
      {"/d", "a/../../x", "a/../../x", false},
      {"/d", "a/..", "a/..", false},
      {"/d", "./a", "./a", false},
      {"/d", ".", ".", false},
      {"/d", "\\/etc", "/etc", false},
      {"/d", "", "", false},
      {"/d", "/", "", false},
      {"/d", "//", "", false},
      {"/d", "\\", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto r = safe_join(c.dest, c.name);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      // A name that trims to nothing gives the empty-path text. Otherwise the refusal text ends
      // with the name as listed in result, for example "\\/etc" reported as "/etc".
      EXPECT_EQ(r.error().text(), c.result.empty() ? empty : illegal + std::string(c.result));
    }
  }
}

// The names of an archive made from the current folder, as every engine lists and writes them.
TEST(Names, BelowTheCurrentFolder) {
  struct Case {
    std::string_view name;
    bool is_dir;
    std::optional<std::string_view> below;  // none: the destination itself, left out
  };
  // Only leading "./" steps are stripped, together with the slashes after them. A folder that
  // reduces to nothing is the destination itself and yields none, while a file named "./" or "."
  // is returned unchanged. ".\\a" and "a/./b" are not touched.
  const Case cases[] = {
      {"./a.txt", false, "a.txt"},   {"./d/b.bin", false, "d/b.bin"}, {"./d/", true, "d/"},
      {"././a", false, "a"},         {".//a", false, "a"},            {"./.hidden", false, ".hidden"},
      {"./", true, std::nullopt},    {".", true, std::nullopt},       {"./.", true, std::nullopt},
      {"./", false, "./"},           {".", false, "."},               {"./../x", false, "../x"},
      {"a/./b", false, "a/./b"},     {"../x", false, "../x"},         {".\\a", false, ".\\a"},
      {"..a", false, "..a"},         {"/./a", false, "/./a"},         {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.is_dir ? " (folder)" : ""));
    EXPECT_EQ(below_current_folder(c.name, c.is_dir), c.below);
    // The variant that takes an owned string must agree with the view-based one case by case.
    const auto taken = take_below_current_folder(std::string(c.name), c.is_dir);
    EXPECT_EQ(taken ? std::optional<std::string_view>(*taken) : std::nullopt, c.below);
  }
  // What is left keeps to the safe join: a climb stays refused, a lone "." is no name.
  EXPECT_FALSE(safe_relative(*below_current_folder("./../x", false)));
  EXPECT_FALSE(safe_relative(*below_current_folder(".", false)));
}

TEST(Names, EndsWithSeparator) {
  // Either separator counts as a trailing one, and an empty name has none.
  EXPECT_TRUE(ends_with_separator("a/"));
  EXPECT_TRUE(ends_with_separator("a\\"));
  EXPECT_FALSE(ends_with_separator("a"));
  EXPECT_FALSE(ends_with_separator(""));
}

}  // namespace
}  // namespace kelvad
