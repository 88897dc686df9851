// The application menu's structure and the events of its own items.
#include "lib/menu.h"

#include <gtest/gtest.h>

#include "shell/headless/headless_shell.h"

namespace kelvad::core {
namespace {

using Kind = MenuItem::Kind;

TEST(AppMenu, HasThreeSubmenusInOrderWithTheirItems) {
  auto menu = build_app_menu("kelvad");
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].title, "Kelvad 柯维达");
  EXPECT_EQ(menu[1].title, "文件");
  EXPECT_EQ(menu[2].title, "窗口");

  struct Row {
    Kind kind;
    StandardAction action;
    std::string title;
  };
  const std::vector<Row> app = {
      {Kind::Standard, StandardAction::About, "About kelvad"}, {Kind::Separator, {}, ""},
      {Kind::Standard, StandardAction::Services, "Services"},  {Kind::Separator, {}, ""},
      {Kind::Standard, StandardAction::Hide, "Hide kelvad"},   {Kind::Standard, StandardAction::HideOthers, "Hide Others"},
      {Kind::Standard, StandardAction::ShowAll, "Show All"},   {Kind::Separator, {}, ""},
      {Kind::Standard, StandardAction::Quit, "Quit kelvad"},
  };
  ASSERT_EQ(menu[0].items.size(), app.size());
  for (size_t i = 0; i < app.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[0].items[i].kind, app[i].kind);
    EXPECT_EQ(menu[0].items[i].title, app[i].title);
    if (app[i].kind == Kind::Standard) {
      EXPECT_EQ(menu[0].items[i].action, app[i].action);
    }
    EXPECT_TRUE(menu[0].items[i].id.empty()) << "standard items have no id of their own";
  }

  ASSERT_EQ(menu[1].items.size(), 2u);
  const MenuItem& open = menu[1].items[0];
  const MenuItem& pick = menu[1].items[1];
  EXPECT_EQ(open.kind, Kind::Own);
  EXPECT_EQ(open.id, "open-archive");
  EXPECT_EQ(open.title, "打开压缩包\u2026");
  EXPECT_EQ(open.accelerator, "CmdOrCtrl+O");
  EXPECT_EQ(pick.kind, Kind::Own);
  EXPECT_EQ(pick.id, "pick-files");
  EXPECT_EQ(pick.title, "选择文件压缩\u2026");
  EXPECT_EQ(pick.accelerator, "");

  ASSERT_EQ(menu[2].items.size(), 2u);
  EXPECT_EQ(menu[2].items[0].action, StandardAction::Minimize);
  EXPECT_EQ(menu[2].items[0].title, "Minimize");
  EXPECT_EQ(menu[2].items[1].action, StandardAction::CloseWindow);
  EXPECT_EQ(menu[2].items[1].title, "Close Window");
}

TEST(AppMenu, WithoutAReportedNameTheTitlesKeepTheirFirstWord) {
  auto menu = build_app_menu("");
  EXPECT_EQ(menu[0].items[0].title, "About");
  EXPECT_EQ(menu[0].items[4].title, "Hide");
  EXPECT_EQ(menu[0].items[8].title, "Quit");
}

TEST(MenuEvents, OnlyTheOwnItemsSendMenuOpen) {
  struct Case {
    std::string id;
    std::vector<std::string> payloads;  // of "menu-open", compact JSON
  };
  const Case cases[] = {
      {"open-archive", {"\"archive\""}},
      {"pick-files", {"\"files\""}},
      {"Open-Archive", {}},
      {"open-archive ", {}},
      {"", {}},
      {"about", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    shell::headless::HeadlessApp app;
    handle_menu_event(app, c.id);
    std::vector<std::string> got;
    for (const auto& e : app.events()) {
      EXPECT_EQ(e.name, "menu-open");
      got.push_back(e.payload);
    }
    EXPECT_EQ(got, c.payloads);
  }
}

}  // namespace
}  // namespace kelvad::core
