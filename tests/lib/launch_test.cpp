// Launch arguments: the flag rule, skipped arguments, text conversion and the JSON form.
#include <gtest/gtest.h>

#include "lib/launch.h"

namespace kelvad::core {
namespace {

TEST(LaunchArgs, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* json;  // "null" for no request
  };
  const Case cases[] = {
      {"nothing", {}, "null"},
      {"flag alone", {"--extract"}, "null"},
      {"only skipped arguments", {"", "-", "-x", "--extract"}, "null"},
      {"one path", {"/a.zip"}, R"({"type":"open","paths":["/a.zip"]})"},
      {"flag first", {"--extract-here", "/a.zip", "/b.7z"}, R"({"type":"extract-here","paths":["/a.zip","/b.7z"]})"},
      {"flag after a path", {"/a.zip", "--extract", "/b.zip"}, R"({"type":"extract","paths":["/a.zip","/b.zip"]})"},
      {"first double dash wins", {"--foo", "--extract", "/a.zip"}, R"({"type":"open","paths":["/a.zip"]})"},
      {"skipped arguments", {"--extract", "", "-", "-x", "/a.zip"}, R"({"type":"extract","paths":["/a.zip"]})"},
      {"case matters", {"--EXTRACT", "/a.zip"}, R"({"type":"open","paths":["/a.zip"]})"},
      {"whole flag compared", {"--open=1", "/a.zip"}, R"({"type":"open","paths":["/a.zip"]})"},
      {"two dashes", {"--", "/a.zip"}, R"({"type":"open","paths":["/a.zip"]})"},
      {"compress-7z", {"--compress-7z", "/x"}, R"({"type":"compress-7z","paths":["/x"]})"},
      {"compress", {"--compress", "/x"}, R"({"type":"compress","paths":["/x"]})"},
      {"compress-zip", {"--compress-zip", "/x"}, R"({"type":"compress-zip","paths":["/x"]})"},
      {"open", {"--open", "/x"}, R"({"type":"open","paths":["/x"]})"},
      {"kept as given", {"a.zip", "a.zip", "/no/such"}, R"({"type":"open","paths":["a.zip","a.zip","/no/such"]})"},
      {"invalid UTF-8", {"/a\xff\xe2\x82z"}, "{\"type\":\"open\",\"paths\":[\"/a\xEF\xBF\xBD\xEF\xBF\xBDz\"]}"},
      {"valid UTF-8 kept", {"/压缩.zip"}, R"({"type":"open","paths":["/压缩.zip"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = parse_launch_args(c.args);
    EXPECT_EQ(request ? launch_request_json(*request).dump() : "null", c.json);
  }
}

TEST(LaunchArgs, PathsMadeAbsoluteAndCleanedLexically) {
  struct Case {
    std::string_view path, cwd, want;
  } cases[] = {
      {"a.zip", "/x", "/x/a.zip"},
      {"./a.zip", "/x/", "/x/a.zip"},
      {".", "/x", "/x"},
      {"/x/./b.zip", "/cwd", "/x/b.zip"},
      {"//x///y//", "/cwd", "/x/y"},
      {"/x/../b.zip", "/cwd", "/x/../b.zip"},  // ".." stays: x may be a link
      {"../b.zip", "/x/y", "/x/y/../b.zip"},
      {"/", "/cwd", "/"},
      {"sub/./a.zip", "", "sub/a.zip"},  // working folder unknown: cleaned only
      {"./", "", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(absolute_launch_path(c.path, c.cwd), c.want);
  }
}

}  // namespace
}  // namespace kelvad::core
