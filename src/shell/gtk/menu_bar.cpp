// GTK menu bar from the menu data; standard items map to their nearest action on this desktop.
#include "shell/gtk/menu_bar.h"

#include <gtk/gtk.h>

#include <memory>

#include "shell/gtk/guard.h"

namespace kelvad::shell::gtk {

namespace {

using core::MenuItem;
using core::StandardAction;

// The key a standard item uses on this desktop; 0 for none.
guint standard_key(StandardAction action) {
  // Only the key is chosen here; the caller adds the Control modifier, so Quit becomes Ctrl+Q, and
  // 0 makes the caller skip the accelerator.
  switch (action) {
    case StandardAction::Hide: return GDK_KEY_h;
    case StandardAction::Quit: return GDK_KEY_q;
    case StandardAction::Minimize: return GDK_KEY_m;
    case StandardAction::CloseWindow: return GDK_KEY_w;
    default: return 0;
  }
}

// What one item's "activate" handler needs; freed with the handler.
struct Activation {
  // One MenuActions shared by every item of the bar, kept alive as long as any connected handler
  // holds it.
  std::shared_ptr<MenuActions> actions;
  // A copy of the item, so the handler does not depend on the caller's menu vector after building.
  MenuItem item;
};

Result<void> add_accelerator(GtkWidget* widget, GtkAccelGroup* accel, const std::string& spec) {
  // "CmdOrCtrl+O": the command key of other desktops is Control here.
  std::string gtk_spec = spec;
  // The prefix is 10 characters: "CmdOrCtrl+O" becomes "<Control>O"; any other spec goes to GTK
  // unchanged.
  if (gtk_spec.starts_with("CmdOrCtrl+")) gtk_spec = "<Control>" + gtk_spec.substr(10);
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(gtk_spec.c_str(), &key, &mods);
  // gtk_accelerator_parse leaves the key at 0 for text it cannot parse, which is the only failure
  // seen here.
  if (key == 0) return fail("invalid accelerator: " + spec);
  // The key is lowered so "<Control>O" binds the plain o key pressed with Control rather than the
  // shifted letter.
  gtk_widget_add_accelerator(widget, "activate", accel, gdk_keyval_to_lower(key), mods, GTK_ACCEL_VISIBLE);
  return {};
}

}  // namespace

bool standard_action_available(StandardAction action) {
  switch (action) {
    case StandardAction::Services:
    case StandardAction::HideOthers:
    case StandardAction::ShowAll:
      return false;
    default:
      return true;
  }
}

Result<GtkWidget*> build_menu_bar(const std::vector<core::Submenu>& menu, GtkAccelGroup* accel, MenuActions actions) {
  auto shared = std::make_shared<MenuActions>(std::move(actions));
  GtkWidget* bar = gtk_menu_bar_new();
  // Sinking the floating reference gives this function ownership, so drop() can unref the bar and
  // everything already appended to it when a later item fails.
  g_object_ref_sink(bar);
  auto drop = [&](std::string text) -> Result<GtkWidget*> {
    g_object_unref(bar);
    return fail(std::move(text));
  };
  for (const core::Submenu& sub : menu) {
    // Building stops at the first bad submenu or item; the error text names it.
    if (sub.title.empty()) return drop("a submenu has no title");
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accel);
    for (const MenuItem& item : sub.items) {
      if (item.kind == MenuItem::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
      if (item.kind == MenuItem::Kind::Own) {
        if (item.id.empty()) return drop("an item has no id: " + item.title);
        if (!item.accelerator.empty()) {
          if (auto added = add_accelerator(entry, accel, item.accelerator); !added) return drop(added.error().text());
        }
      } else if (!standard_action_available(item.action)) {
        gtk_widget_set_sensitive(entry, FALSE);
      } else if (guint key = standard_key(item.action)) {
        gtk_widget_add_accelerator(entry, "activate", accel, key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
      }
      // Freed by the destroy notify below when the handler is disconnected or the widget is
      // destroyed.
      auto* activation = new Activation{shared, item};
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* a = static_cast<Activation*>(data);
            guarded("menu item", [a] {
              // Own items report their id and standard items their action; an unset callback makes
              // activation do nothing.
              if (a->item.kind == MenuItem::Kind::Own) {
                if (a->actions->own) a->actions->own(a->item.id);
              } else if (a->actions->standard) {
                a->actions->standard(a->item.action);
              }
            });
          }),
          activation, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  // Back to a floating reference for the container that takes it.
  g_object_force_floating(G_OBJECT(bar));
  // Floating again, so the container that adds the bar takes the only reference.
  return bar;
}

}  // namespace kelvad::shell::gtk
