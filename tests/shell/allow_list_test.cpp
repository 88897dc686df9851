// The shell services the page may call, and the refusal of the others.
#include "config/allow_list.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvad::config {
namespace {

TEST(AllowList, HoldsNinetySixDistinctCommandsForTheMainWindowOnly) {
  auto list = command_allow_list();
  EXPECT_EQ(list.size(), 96u);
  std::set<std::string_view> names;
  for (const auto& c : list) {
    names.insert(c.name);
    EXPECT_EQ(c.window, "main") << c.name;
    EXPECT_TRUE(is_shell_service_name(c.name)) << c.name;
  }
  EXPECT_EQ(names.size(), list.size()) << "no command is listed twice";
}

TEST(AllowList, GrantsWhatThePageUsesAndRefusesWhatWouldChangeTheWindow) {
  struct Case {
    std::string_view name;
    std::string_view window;
    bool allowed;
  };
  const Case cases[] = {
      {"dialog:open", "main", true},
      {"dialog:save", "main", true},
      {"dialog:message", "main", true},
      {"event:listen", "main", true},
      {"event:unlisten", "main", true},
      {"window:start_dragging", "main", true},
      {"window:toggle_maximize", "main", true},
      {"window:title", "main", true},
      {"dialog:open", "other", false},
      {"window:start_dragging", "", false},
      {"window:close", "main", false},
      {"window:set_title", "main", false},
      {"window:set_size", "main", false},
      {"window:set_position", "main", false},
      {"window:maximize", "main", false},
      {"webview:create", "main", false},
      {"dialog:Open", "main", false},
      {"open_archive", "main", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " @" + std::string(c.window));
    EXPECT_EQ(command_allowed(c.name, c.window), c.allowed);
  }
}

TEST(AllowList, KnowsWhichNamesAreShellServices) {
  EXPECT_TRUE(is_shell_service_name("window:close"));
  EXPECT_TRUE(is_shell_service_name("tray:new"));
  EXPECT_FALSE(is_shell_service_name("open_archive")) << "core commands go to the dispatcher";
  EXPECT_FALSE(is_shell_service_name("nope:x"));
  EXPECT_FALSE(is_shell_service_name("window:"));
  EXPECT_FALSE(is_shell_service_name(":close"));
  EXPECT_EQ(command_not_allowed_text("window:close"), "Command window:close not allowed");
}

}  // namespace
}  // namespace kelvad::config
