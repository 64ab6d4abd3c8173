/*
 * Turns an AgentStatus into what the tray icon shows. status_text gives the line used in the
 * tooltip and as the disabled first menu item. tray_png_for picks one of three embedded PNGs,
 * decode_tray_png turns it into 32x32 RGBA, and build_tray_menu lays out the items from the status
 * plus settings read at call time. apply_tray_status and refresh_tray both take the redraw mutex
 * and then set tooltip, image and menu in that order. refresh_tray reads Current only after taking
 * the lock.
 */
#include "tray/presentation.h"

#include <png.h>

#include <mutex>

#include "tray/settings.h"

namespace ostrand::tray {

namespace {

// Put before every status text to form the tooltip.
constexpr char kTooltipPrefix[] = "Ostrand Agent \xE2\x80\x94 ";

// Serialises redraws: without it a redraw that read an older status could be applied after the
// refresher's newer one and stay until the next change. Taken before any record lock.
std::mutex& redraw_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: threads may redraw while main returns
  return *mutex;
}

// enabled defaults to true. A plain item is built unchecked.
shell::MenuItem plain(std::string id, std::string label, bool enabled = true) {
  return {shell::MenuItem::Kind::plain, std::move(id), std::move(label), enabled, false};
}
shell::MenuItem check(std::string id, std::string label, bool checked) {
  return {shell::MenuItem::Kind::check, std::move(id), std::move(label), true, checked};
}
shell::MenuItem separator() { return {shell::MenuItem::Kind::separator, "", "", true, false}; }

// The caller must hold redraw_mutex. Each setter's result is discarded, so a failing tooltip still
// lets the image and the menu be set.
void apply_locked(shell::App& app, const std::shared_ptr<shell::TrayIcon>& icon, const AgentStatus& status) {
  (void)icon->set_tooltip(kTooltipPrefix + status_text(status));
  (void)icon->set_image(tray_icon_image(status));
  (void)icon->set_menu(build_tray_menu(app, status));
}

}  // namespace

// Online alone varies with the count: 0 gives "Online", 1 gives the singular form, 12 gives "12
// sessions" through std::to_string.
std::string status_text(const AgentStatus& status) {
  switch (status.kind) {
    case AgentKind::SignedOut:
      return "Not signed in";
    case AgentKind::Stopped:
      return "Agent stopped";
    case AgentKind::Local:
      return "Running locally (phone access off)";
    case AgentKind::Connecting:
      return "Agent running \xE2\x80\x94 connecting\xE2\x80\xA6";
    case AgentKind::Online:
      if (status.session_count == 0) return "Online";
      if (status.session_count == 1) return "Online \xE2\x80\x94 1 session";
      return "Online \xE2\x80\x94 " + std::to_string(status.session_count) + " sessions";
    case AgentKind::ScreenShared:
      return "\xF0\x9F\x94\xB4 Screen shared to phone";
  }
  // Reached only for a kind value outside the enumerators, since every named kind returns above.
  return "";
}

// Amber for a shared screen or for Online with at least one session, dark for Online with none,
// grey for every other kind, Connecting included.
std::string_view tray_png_for(const AgentStatus& status) {
  if (status.kind == AgentKind::ScreenShared) return embedded::tray_png_amber();
  if (status.kind == AgentKind::Online) {
    return status.session_count == 0 ? embedded::tray_png_dark() : embedded::tray_png_amber();
  }
  return embedded::tray_png_grey();
}

Result<shell::Image> decode_tray_png(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Empty or non-PNG input fails here, before any size check.
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return failure("not a PNG");
  // Only 32x32 is accepted, so the 128x128 icon is refused. The image is freed because reading has
  // already begun.
  if (image.width != 32 || image.height != 32) {
    png_image_free(&image);
    return failure("not 32x32");
  }
  // Asks for RGBA whatever the file's own format, so PNG_IMAGE_SIZE gives 32 * 32 * 4 = 4096 bytes
  // for the buffer.
  image.format = PNG_FORMAT_RGBA;
  shell::Image out{32, 32, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 lets libpng use the natural one. Damaged data after the header fails here.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return failure("PNG data broken");
  }
  return out;
}

shell::Image tray_icon_image(const AgentStatus& status) {
  auto image = decode_tray_png(tray_png_for(status));
  // The embedded images are fixed at build time, so one that does not decode ends the program
  // instead of being returned as an error.
  if (!image) fatal("embedded tray png");
  return std::move(*image);
}

// Full mode adds "editor" unless signed out, and relabels "open". The status kind picks signin,
// start, phone, or stop with restart. The alerts item is left out while its value is unknown. stop
// makes the quit label say the agent will be stopped.
shell::Menu build_tray_menu(shell::App& app, const AgentStatus& status) {
  const bool full = app_mode(app) == AppMode::full;
  // Reads Pending under its record lock, only to learn whether any update is queued.
  const bool has_updates = pending_record(app).with([](const Pending& p) { return !p.updates.empty(); });
  const bool autostart = autostart_get(app);

  shell::Menu menu;
  menu.push_back(plain("status", status_text(status), false));
  menu.push_back(separator());
  if (full && status.kind != AgentKind::SignedOut) menu.push_back(plain("editor", "Open Ostrand"));
  menu.push_back(plain("open", full ? "Settings\xE2\x80\xA6" : "Open Manager"));
  bool stop = false;
  switch (status.kind) {
    case AgentKind::SignedOut:
      menu.push_back(plain("signin", "Sign in\xE2\x80\xA6"));
      break;
    case AgentKind::Stopped:
      menu.push_back(plain("start", "Start agent"));
      break;
    case AgentKind::Local:
      menu.push_back(plain("phone", "Turn on phone access"));
      break;
    case AgentKind::Connecting:
    case AgentKind::Online:
    case AgentKind::ScreenShared:
      stop = true;
      menu.push_back(plain("stop", "Stop agent"));
      menu.push_back(plain("restart", "Restart agent"));
      break;
  }
  menu.push_back(plain("update", has_updates ? "Update available\xE2\x80\xA6" : "Check for updates"));
  menu.push_back(separator());
  menu.push_back(check("autostart", "Launch at login", autostart));
  if (std::uint8_t alerts = read_alerts(app); alerts != kAlertsUnknown) {
    menu.push_back(check("alerts", "Claude session alerts", alerts == kAlertsOn));
  }
  menu.push_back(separator());
  menu.push_back(plain("quit", stop ? "Stop agent and quit" : "Quit Ostrand Agent"));
  return menu;
}

void apply_tray_status(shell::App& app, const AgentStatus& status) {
  auto icon = app.tray_icon(kTrayIconId);
  if (!icon) return;
  // The icon is looked up before the lock, so with no icon nothing is built and no settings or
  // autostart state are read.
  std::lock_guard lock(redraw_mutex());
  apply_locked(app, icon, status);
}

void refresh_tray(shell::App& app) {
  auto icon = app.tray_icon(kTrayIconId);
  if (!icon) return;
  std::lock_guard lock(redraw_mutex());
  // Current is read after the lock is taken, so a redraw that waited behind the refresher's shows
  // the status the refresher just stored.
  apply_locked(app, icon, read_current(app));
}

}  // namespace ostrand::tray
