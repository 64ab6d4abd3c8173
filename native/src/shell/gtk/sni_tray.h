#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

// The tray icon as a D-Bus status notifier item, for the panels that host tray icons that way
// (most current desktops, X11 and Wayland alike). The menu is served by libdbusmenu-glib. The
// item follows a watcher on the session bus: while a watcher with a host has taken the item, the
// owner hides its XEmbed icon; when there is none, or it leaves, the owner shows it again.
namespace ostrand::shell::gtk {

// The item's icon format: per pixel the 32-bit value 0xAARRGGBB stored big-endian, so the bytes
// A, R, G, B; colours not premultiplied, like the RGBA they come from. An image whose data does
// not match its size gives no bytes.
std::vector<std::uint8_t> argb32_network_order(const Image& image);

// A menu label for the menu protocol, where "_" marks an access key: our labels carry none, so
// each "_" is doubled to show as itself.
std::string dbusmenu_label(std::string_view text);

class SniTray {
 public:
  struct Callbacks {
    // Whether a host shows the item now. Called at least once after start(): false when there is
    // no session bus, no watcher, no host, or the watcher refused the item.
    std::function<void(bool hosted)> on_hosted;
    std::function<void()> on_activate;            // the host's primary action (a left click)
    std::function<void()> on_secondary_activate;  // a middle click
    std::function<void()> on_context_menu;        // a host that draws no menu of its own asks for ours
    std::function<void(const std::string& item_id)> on_menu_item;
  };

  // `id` names the item for the host's own settings, `title` is the program's name.
  SniTray(std::string id, std::string title, Callbacks callbacks);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  // Everything below on the event-loop thread only. The item is served on the session bus at
  // /StatusNotifierItem, so one process serves one item.
  void start(const std::string& tooltip, const Image& image, const Menu& menu);
  void set_tooltip(const std::string& text);
  void set_image(const Image& image);
  void set_menu(const Menu& menu);
  bool hosted() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ostrand::shell::gtk
