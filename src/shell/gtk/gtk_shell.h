// The desktop shell on GTK 3 and WebKitGTK: one window "main" whose whole content is the page.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "lib/menu.h"
#include "lib/shell_port.h"

namespace kelvad::shell::gtk {

struct ShellOptions {
  // Lets WebKitWebDriver drive the window (the process was started with --automation).
  bool automation = false;
};

class GtkShell final : public Shell, public AppHandle {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Hands over the compiled configuration; called once, before run (from any thread).
  void set_context(config::AppContext context);

  StateStore& state() override;
  [[nodiscard]] Result<int> run(AppHooks hooks) override;

  [[nodiscard]] Result<void> emit(std::string_view event, const Json& payload) override;
  [[nodiscard]] Result<void> emit_text(std::string_view event, std::string payload) override;
  std::string window_label() const override;
  void spawn_blocking(std::function<void()> job) override;
  void spawn_async(std::function<void()> job) override;
  [[nodiscard]] Result<void> reveal_item(const std::string& path) override;
  [[nodiscard]] Result<void> open_link(const std::string& url) override;

  // The name the system reports for the running application.
  std::string application_name() const;
  // Shows the menu as the window's menu bar; main thread, once the window exists.
  [[nodiscard]] Result<void> install_menu(const std::vector<core::Submenu>& menu);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Removes "--automation" from the process arguments; true when it was there.
bool take_automation_flag(std::vector<std::string>& args);

}  // namespace kelvad::shell::gtk
