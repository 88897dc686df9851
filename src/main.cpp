// Process entry: the GTK shell, the compiled configuration and the application menu into run_app.
#include <memory>

#include "config/app_context.h"
#include "lib/menu.h"
#include "lib/startup.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using kelvad::shell::gtk::GtkShell;

// Hands start-up a shell it may drop while the shell itself lives on: task threads can still
// report after the loop has ended, and they hold the shell as their application handle.
class LastingShell final : public kelvad::shell::Shell {
 public:
  explicit LastingShell(GtkShell& shell) : shell_(shell) {}
  kelvad::shell::StateStore& state() override { return shell_.state(); }
  kelvad::Result<int> run(kelvad::shell::AppHooks hooks) override { return shell_.run(std::move(hooks)); }

 private:
  GtkShell& shell_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace core = kelvad::core;
  auto args = core::process_args(argc, argv);
  // WebKitWebDriver starts the application with --automation; it is not a launch flag.
  bool automation = kelvad::shell::gtk::take_automation_flag(args);
  auto* shell = new GtkShell({.automation = automation});  // lives until the process ends

  core::AppParts parts;
  parts.args = std::move(args);
  parts.make_shell = [shell] { return std::make_unique<LastingShell>(*shell); };
  parts.build_config = [shell](kelvad::shell::Shell&) -> kelvad::Result<void> {
    auto context = kelvad::config::build_app_context(kelvad::config::embedded_assets());
    if (!context) return kelvad::fail(context.error());
    shell->set_context(std::move(*context));
    return {};
  };
  parts.on_menu = core::handle_menu_event;
  parts.setup = [shell](kelvad::shell::AppHandle&) {
    return shell->install_menu(core::build_app_menu(shell->application_name()));
  };
  return core::run_app(std::move(parts));
}
