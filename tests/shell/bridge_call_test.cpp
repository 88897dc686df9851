// The bridge's call messages: only a well-formed call with the right token gets through.
#include "shell/gtk/bridge_call.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvad::shell::gtk {
namespace {

constexpr std::string_view kToken = "t0k";

TEST(BridgeCall, ReadsAWellFormedCall) {
  auto call = read_bridge_call(R"({"token":"t0k","call":7,"cmd":"open_archive","args":{"path":"/a.zip"}})", kToken);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->cmd, "open_archive");
  EXPECT_EQ(call->args, Json::parse(R"({"path":"/a.zip"})"));

  auto bare = read_bridge_call(R"({"token":"t0k","call":1,"cmd":"app_version"})", kToken);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->args.is_object() && bare->args.empty()) << "absent args are the empty object";
}

TEST(BridgeCall, RefusesEveryMalformedMessage) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "{token"},
      {"empty", ""},
      {"an array", R"(["t0k",1,"app_version"])"},
      {"a string", R"("t0k")"},
      {"token a number", R"({"token":1,"call":1,"cmd":"app_version"})"},
      {"token null", R"({"token":null,"call":1,"cmd":"app_version"})"},
      {"token an object", R"({"token":{"a":1},"call":1,"cmd":"app_version"})"},
      {"another token", R"({"token":"t0K","call":1,"cmd":"app_version"})"},
      {"no token", R"({"call":1,"cmd":"app_version"})"},
      {"call missing", R"({"token":"t0k","cmd":"app_version"})"},
      {"call a string", R"({"token":"t0k","call":"1","cmd":"app_version"})"},
      {"call negative", R"({"token":"t0k","call":-1,"cmd":"app_version"})"},
      {"call fractional", R"({"token":"t0k","call":1.5,"cmd":"app_version"})"},
      {"cmd missing", R"({"token":"t0k","call":1})"},
      {"cmd a number", R"({"token":"t0k","call":1,"cmd":5})"},
      {"args an array", R"({"token":"t0k","call":1,"cmd":"app_version","args":[]})"},
      {"args null", R"({"token":"t0k","call":1,"cmd":"app_version","args":null})"},
      {"nested too deep", R"({"token":"t0k","call":1,"cmd":"x","args":{"a":)" + std::string(200, '[') +
                              std::string(200, ']') + "}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_bridge_call(c.text, kToken));
  }
}

TEST(BridgeCall, DepthCountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string_view name;
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {"flat", R"({"a":[1,2],"b":{}})", true},
      {"at the limit", std::string(3, '[') + std::string(3, ']'), true},
      {"one past", std::string(4, '['), false},
      {"brackets in a string", R"(["[[[[[[[[", "{{{{{{"])", true},
      {"an escaped quote keeps the string open", R"(["\"[[[[[[["])", true},
      {"an escaped backslash closes it", R"(["\\",[[[[]]]]])", false},
      {"a million opens", std::string(1'000'000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_depth_within(c.text, 3), c.within);
  }
}

}  // namespace
}  // namespace kelvad::shell::gtk
