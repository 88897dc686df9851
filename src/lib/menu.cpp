// The application menu and its event handler.
#include "lib/menu.h"

namespace kelvad::core {

namespace {

// Standard items leave the id and accelerator empty. The shell supplies the usual shortcut.
MenuItem standard(StandardAction action, std::string title) {
  return {MenuItem::Kind::Standard, action, "", std::move(title), ""};
}

// Own items are told apart by kind. Their action stays at About and is not read.
MenuItem own(std::string id, std::string title, std::string accelerator) {
  return {MenuItem::Kind::Own, StandardAction::About, std::move(id), std::move(title), std::move(accelerator)};
}

// A default MenuItem has kind Separator and empty texts.
MenuItem separator() { return {}; }

// with_name("Quit","Kelvad") gives "Quit Kelvad". With an empty app name it gives just "Quit".
std::string with_name(std::string_view word, std::string_view app_name) {
  std::string out(word);
  if (!app_name.empty()) out.append(" ").append(app_name);
  return out;
}

}  // namespace

// Only "open-archive" has an accelerator. The ids of the own items must match those tested in
// handle_menu_event.
std::vector<Submenu> build_app_menu(std::string_view app_name) {
  return {
      {"Kelvad 柯维达",
       {standard(StandardAction::About, with_name("About", app_name)), separator(),
        standard(StandardAction::Services, "Services"), separator(),
        standard(StandardAction::Hide, with_name("Hide", app_name)),
        standard(StandardAction::HideOthers, "Hide Others"),
        standard(StandardAction::ShowAll, "Show All"), separator(),
        standard(StandardAction::Quit, with_name("Quit", app_name))}},
      {"文件",
       {own("open-archive", "打开压缩包…", "CmdOrCtrl+O"), own("pick-files", "选择文件压缩…", "")}},
      {"窗口",
       {standard(StandardAction::Minimize, "Minimize"),
        standard(StandardAction::CloseWindow, "Close Window")}},
  };
}

Result<void> emit_menu_open(shell::AppHandle& app, std::string_view payload) {
  // The payload is wrapped as a JSON string value, so the page receives "archive" or "files"
  // quoted.
  return app.emit(kMenuOpenEvent, shell::Json(std::string(payload)));
}

// A failed emit is ignored, because a menu selection has no caller to report to.
void handle_menu_event(shell::AppHandle& app, const std::string& item_id) {
  if (item_id == "open-archive") {
    (void)emit_menu_open(app, "archive");
  } else if (item_id == "pick-files") {
    (void)emit_menu_open(app, "files");
  }
}

}  // namespace kelvad::core
