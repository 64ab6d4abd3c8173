/*
 * Tests the presentation layer: status texts, the three embedded PNGs (header bytes, decoded size,
 * sample pixels, equality with the files in native/icons), what decoding refuses, the image chosen
 * per status, the menu model across modes and statuses, setters that fail independently, and
 * concurrent redraws that settle on the latest status. MenuRig gives each test a temporary config
 * dir so settings and records do not leak between cases.
 */
#include "tray/presentation.h"

#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <thread>

#include "fixtures/temp_home.h"
#include "tray/refresher.h"
#include "tray/settings.h"
#include "tray/status_fakes_test.h"

namespace ostrand::tray {
namespace {

using testing::find_item;
using testing::menu_ids;
using testing::Rig;

TEST(TrayPresentation, StatusTexts) {
  struct Case {
    AgentStatus status;
    std::string text;
  };
  const Case cases[] = {
      {{AgentKind::SignedOut, 0}, "Not signed in"},
      {{AgentKind::Stopped, 0}, "Agent stopped"},
      {{AgentKind::Local, 0}, "Running locally (phone access off)"},
      {{AgentKind::Connecting, 0}, "Agent running \xE2\x80\x94 connecting\xE2\x80\xA6"},
      {{AgentKind::Online, 0}, "Online"},
      {{AgentKind::Online, 1}, "Online \xE2\x80\x94 1 session"},
      {{AgentKind::Online, 2}, "Online \xE2\x80\x94 2 sessions"},
      {{AgentKind::Online, 12}, "Online \xE2\x80\x94 12 sessions"},
      {{AgentKind::ScreenShared, 3}, "\xF0\x9F\x94\xB4 Screen shared to phone"},
  };
  // Covers every kind, plus Online with 0, 1, 2 and 12 sessions to exercise the singular and
  // plural branches.
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

struct Rgba {
  int r, g, b, a;
  // The defaulted equality lets EXPECT_EQ compare all four channels at once.
  bool operator==(const Rgba&) const = default;
};
// Row-major RGBA indexing: (26, 6) in a 32-wide image starts at byte (6 * 32 + 26) * 4 = 872.
Rgba pixel(const shell::Image& image, int x, int y) {
  const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayPresentation, ImagesAreOursAndWellFormed) {
  struct Case {
    const char* name;
    std::string_view png;
    Rgba tile, chevron, bar;
  };
  const Case cases[] = {
      {"dark", embedded::tray_png_dark(), {0x1A, 0x17, 0x14, 255}, {0xF3, 0xEF, 0xE6, 255}, {0xFF, 0xB5, 0x47, 255}},
      {"amber", embedded::tray_png_amber(), {0xFF, 0xB5, 0x47, 255}, {0x1A, 0x14, 0x08, 255}, {0x1A, 0x14, 0x08, 255}},
      {"grey", embedded::tray_png_grey(), {0x6B, 0x64, 0x58, 255}, {0xF3, 0xEF, 0xE6, 255}, {0xF3, 0xEF, 0xE6, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // IHDR: 32 x 32, bit depth 8, colour type 6 (RGBA), not interlaced.
    ASSERT_GT(c.png.size(), 33u);
    // The fixed 8-byte PNG signature.
    EXPECT_EQ(c.png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // The first chunk's type sits after the 8-byte signature and the 4-byte chunk length.
    EXPECT_EQ(c.png.substr(12, 4), "IHDR");
    // Width and height, each 32 as a big-endian 4-byte number.
    EXPECT_EQ(c.png.substr(16, 8), std::string_view("\0\0\0\x20\0\0\0\x20", 8));
    // Bytes 24, 25 and 28 are bit depth, colour type and interlace method; 26 and 27 (compression
    // and filter) are not checked.
    EXPECT_EQ(c.png[24], 8);
    EXPECT_EQ(c.png[25], 6);
    EXPECT_EQ(c.png[28], 0);
    auto image = decode_tray_png(c.png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 32);
    EXPECT_EQ(image->height, 32);
    ASSERT_EQ(image->rgba.size(), 32u * 32u * 4u);
    // All four corners are fully transparent.
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(pixel(*image, x, y).a, 0);
    EXPECT_EQ(pixel(*image, 26, 6), c.tile);
    EXPECT_EQ(pixel(*image, 16, 16), c.tile);  // the edges, not the middle, are mixed
    EXPECT_EQ(pixel(*image, 8, 10), c.chevron);
    EXPECT_EQ(pixel(*image, 20, 20), c.bar);
  }
}

// native/icons, found from this file's own path.
std::filesystem::path icons_dir() {
  // Three parent_path steps lead from native/src/tray/presentation_test.cpp up to native.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "icons";
}

// The embedded bytes and the committed files are compared as decoded pixels, so only the pixels
// have to agree, not the encoded bytes.
TEST(TrayPresentation, CommittedImagesMatchTheGenerator) {
  const std::pair<const char*, std::string_view> images[] = {
      {"tray-dark.png", embedded::tray_png_dark()},
      {"tray-amber.png", embedded::tray_png_amber()},
      {"tray-grey.png", embedded::tray_png_grey()},
  };
  for (const auto& [file, png] : images) {
    SCOPED_TRACE(file);
    auto committed = testkit::read_file(icons_dir() / file);
    ASSERT_TRUE(committed);
    auto a = decode_tray_png(*committed);
    auto b = decode_tray_png(png);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->rgba, b->rgba);
  }
}

// Empty input, plain text, the first 60 bytes of a valid PNG, and a well-formed but 128x128 PNG
// are all refused.
TEST(TrayPresentation, DecodeRefusesOtherImages) {
  EXPECT_FALSE(decode_tray_png(""));
  EXPECT_FALSE(decode_tray_png("not a png at all"));
  EXPECT_FALSE(decode_tray_png(embedded::tray_png_dark().substr(0, 60)));
  auto big = testkit::read_file(icons_dir() / "128x128.png");
  ASSERT_TRUE(big);
  EXPECT_FALSE(decode_tray_png(*big));
}

// Compares data pointers, so tray_png_for must return the embedded buffer itself, not an equal
// copy.
TEST(TrayPresentation, ImageForEachStatus) {
  struct Case {
    AgentStatus status;
    std::string_view png;
  };
  const Case cases[] = {
      {{AgentKind::SignedOut, 0}, embedded::tray_png_grey()},
      {{AgentKind::Stopped, 0}, embedded::tray_png_grey()},
      {{AgentKind::Local, 0}, embedded::tray_png_grey()},
      {{AgentKind::Connecting, 0}, embedded::tray_png_grey()},
      {{AgentKind::Online, 0}, embedded::tray_png_dark()},
      {{AgentKind::Online, 1}, embedded::tray_png_amber()},
      {{AgentKind::Online, 7}, embedded::tray_png_amber()},
      {{AgentKind::ScreenShared, 0}, embedded::tray_png_amber()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(status_text(c.status));
    EXPECT_EQ(tray_png_for(c.status).data(), c.png.data());
    EXPECT_EQ(tray_icon_image(c.status).rgba, decode_tray_png(c.png)->rgba);
  }
}

struct MenuRig : Rig {
  testkit::TempHome home;
  // Each case writes tray settings under its own temporary config dir.
  MenuRig() { app.set_config_dir(home.config_dir() / "dev.ostrand.tray"); }
};

// Only the mode "full" counts as full; "agent", no tray.json and "FULL" all behave as not full.
// The cases with alerts 2 expect no alerts item.
TEST(TrayPresentation, MenuModel) {
  struct Case {
    const char* name;
    AgentStatus status;
    const char* mode;  // nullptr: no tray.json
    bool updates;
    std::uint8_t alerts;
    bool autostart;
    std::vector<std::string> ids;
    std::string open_label, update_label, quit_label;
  };
  const std::string full = "Settings\xE2\x80\xA6", manager = "Open Manager";
  const std::string avail = "Update available\xE2\x80\xA6", check = "Check for updates";
  const std::string stopq = "Stop agent and quit", quit = "Quit Ostrand Agent";
  const Case cases[] = {
      {"signed out, full",
       {AgentKind::SignedOut, 0},
       "full",
       false,
       2,
       false,
       {"status", "-", "open", "signin", "update", "-", "autostart", "-", "quit"},
       full,
       check,
       quit},
      {"stopped, full",
       {AgentKind::Stopped, 0},
       "full",
       false,
       0,
       true,
       {"status", "-", "editor", "open", "start", "update", "-", "autostart", "alerts", "-", "quit"},
       full,
       check,
       quit},
      {"local, agent",
       {AgentKind::Local, 0},
       "agent",
       true,
       1,
       false,
       {"status", "-", "open", "phone", "update", "-", "autostart", "alerts", "-", "quit"},
       manager,
       avail,
       quit},
      {"connecting, no mode",
       {AgentKind::Connecting, 0},
       nullptr,
       false,
       2,
       true,
       {"status", "-", "open", "stop", "restart", "update", "-", "autostart", "-", "quit"},
       manager,
       check,
       stopq},
      {"online, full, updates",
       {AgentKind::Online, 2},
       "full",
       true,
       0,
       false,
       {"status", "-", "editor", "open", "stop", "restart", "update", "-", "autostart", "alerts", "-", "quit"},
       full,
       avail,
       stopq},
      {"screen shared, mode FULL counts as none",
       {AgentKind::ScreenShared, 0},
       "FULL",
       false,
       1,
       false,
       {"status", "-", "open", "stop", "restart", "update", "-", "autostart", "alerts", "-", "quit"},
       manager,
       check,
       stopq},
      {"stopped, agent",
       {AgentKind::Stopped, 0},
       "agent",
       false,
       2,
       false,
       {"status", "-", "open", "start", "update", "-", "autostart", "-", "quit"},
       manager,
       check,
       quit},
      {"signed out, agent, updates",
       {AgentKind::SignedOut, 0},
       "agent",
       true,
       1,
       true,
       {"status", "-", "open", "signin", "update", "-", "autostart", "alerts", "-", "quit"},
       manager,
       avail,
       quit},
      {"local, full",
       {AgentKind::Local, 0},
       "full",
       false,
       0,
       false,
       {"status", "-", "editor", "open", "phone", "update", "-", "autostart", "alerts", "-", "quit"},
       full,
       check,
       quit},
      {"online 0, no mode",
       {AgentKind::Online, 0},
       nullptr,
       false,
       1,
       true,
       {"status", "-", "open", "stop", "restart", "update", "-", "autostart", "alerts", "-", "quit"},
       manager,
       check,
       stopq},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuRig rig;
    if (c.mode) write_tray_setting(rig.app, kAppModeKey, std::string(c.mode));
    // A single pending update entry is enough to change the update label.
    if (c.updates) pending_record(rig.app).with([](Pending& p) { p.updates.push_back({"agent:", "t", ""}); });
    alerts_record(rig.app).with([&](Alerts& a) { a.value = c.alerts; });
    rig.app.set_autostart(c.autostart);

    shell::Menu menu = build_tray_menu(rig.app, c.status);
    EXPECT_EQ(menu_ids(menu), c.ids);
    for (const auto& item : menu) {
      SCOPED_TRACE(item.id);
      // Only the status line is disabled; separators are built enabled too.
      EXPECT_EQ(item.enabled, item.id != "status");
      if (item.kind != shell::MenuItem::Kind::check) {
        EXPECT_FALSE(item.checked);
      }
    }
    EXPECT_EQ(find_item(menu, "status")->label, status_text(c.status));
    EXPECT_EQ(find_item(menu, "status")->kind, shell::MenuItem::Kind::plain);
    EXPECT_EQ(find_item(menu, "open")->label, c.open_label);
    EXPECT_EQ(find_item(menu, "update")->label, c.update_label);
    EXPECT_EQ(find_item(menu, "quit")->label, c.quit_label);
    const auto* autostart = find_item(menu, "autostart");
    EXPECT_EQ(autostart->kind, shell::MenuItem::Kind::check);
    EXPECT_EQ(autostart->label, "Launch at login");
    EXPECT_EQ(autostart->checked, c.autostart);
    if (const auto* alerts = find_item(menu, "alerts")) {
      EXPECT_EQ(alerts->kind, shell::MenuItem::Kind::check);
      EXPECT_EQ(alerts->label, "Claude session alerts");
      EXPECT_EQ(alerts->checked, c.alerts == 1);
    }
    const std::pair<const char*, const char*> labels[] = {
        {"editor", "Open Ostrand"}, {"signin", "Sign in\xE2\x80\xA6"}, {"start", "Start agent"},
        {"phone", "Turn on phone access"}, {"stop", "Stop agent"}, {"restart", "Restart agent"},
    };
    // Labels of items that depend on the status are checked only when the case's menu contains
    // them.
    for (auto [id, label] : labels)
      if (const auto* item = find_item(menu, id)) {
        EXPECT_EQ(item->label, label);
      }
  }
}

TEST(TrayPresentation, ApplyPutsTooltipImageAndMenu) {
  MenuRig rig;
  auto icon = rig.app.main_icon();
  // ScreenShared uses the amber image and the screen-shared text in both the tooltip and the
  // status item.
  apply_tray_status(rig.app, {AgentKind::ScreenShared, 0});
  EXPECT_EQ(icon->tooltip(), "Ostrand Agent \xE2\x80\x94 \xF0\x9F\x94\xB4 Screen shared to phone");
  EXPECT_EQ(icon->image().rgba, decode_tray_png(embedded::tray_png_amber())->rgba);
  EXPECT_EQ(find_item(icon->menu(), "status")->label, "\xF0\x9F\x94\xB4 Screen shared to phone");
}

// Each setter is still called exactly once when another fails. A failing setter leaves only its
// own part empty on the fake icon.
TEST(TrayPresentation, AFailingStepDoesNotStopTheOthers) {
  struct Case {
    bool tooltip, image, menu;
  };
  for (const Case c : {Case{true, false, false}, Case{false, true, false}, Case{false, false, true},
                       Case{true, true, false}}) {
    MenuRig rig;
    auto icon = rig.app.main_icon();
    icon->fail_tooltip = c.tooltip;
    icon->fail_image = c.image;
    icon->fail_menu = c.menu;
    apply_tray_status(rig.app, {AgentKind::Online, 1});
    EXPECT_EQ(icon->tooltip_calls(), 1);
    EXPECT_EQ(icon->image_calls(), 1);
    EXPECT_EQ(icon->menu_calls(), 1);
    EXPECT_EQ(icon->tooltip().empty(), c.tooltip);
    EXPECT_EQ(icon->image().rgba.empty(), c.image);
    EXPECT_EQ(icon->menu().empty(), c.menu);
  }
}

// Without a tray icon a redraw builds nothing: no settings read, no launch-at-login query.
TEST(TrayPresentation, NoIconNoCalls) {
  MenuRig rig;
  apply_tray_status(rig.app, {AgentKind::Online, 1});
  refresh_tray(rig.app);
  // The icon is still absent, so neither redraw created one.
  EXPECT_EQ(rig.app.tray_icon(kTrayIconId), nullptr);
  EXPECT_EQ(rig.app.config_dir_reads(), 0);
  EXPECT_EQ(rig.app.autostart_queries(), 0);

  // The same redraw with the icon there asks both, so the counts above mean something.
  auto icon = rig.app.main_icon();
  refresh_tray(rig.app);
  EXPECT_GT(rig.app.config_dir_reads(), 0);
  EXPECT_GT(rig.app.autostart_queries(), 0);
  EXPECT_EQ(icon->menu_calls(), 1);
}

TEST(TrayPresentation, RefreshUsesCurrent) {
  MenuRig rig;
  auto icon = rig.app.main_icon();
  // refresh_tray takes its status from Current, not from a caller.
  current_record(rig.app).set({{AgentKind::Online, 12}});
  refresh_tray(rig.app);
  EXPECT_EQ(icon->tooltip(), "Ostrand Agent \xE2\x80\x94 Online \xE2\x80\x94 12 sessions");
}

// A refresh_tray that read Current just before the refresher stored a newer status must not leave
// its stale menu on the tray.
TEST(TrayPresentation, RacingRedrawsEndOnTheLatestStatus) {
  // Each round races the refresher's redraw against a page's refresh_tray, then checks that the
  // newer status won.
  MenuRig rig;
  auto icon = rig.app.main_icon();
  std::mt19937 random(12345);
  std::mutex random_mutex;
  // A random sleep of up to 300µs before each setter shuffles how the two redraws interleave. The
  // fixed seed repeats the sleeps, but not the thread timing.
  icon->before_set = [&] {
    int us;
    {
      std::lock_guard lock(random_mutex);
      us = std::uniform_int_distribution<int>(0, 300)(random);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  };
  std::size_t sessions = 0;
  // refresh_cycle gets its state from this hook, so each round it stores Online with one more
  // session than the round before.
  rig.hooks->fetch_state = [&] {
    StateSnapshot s;
    s.status = {AgentKind::Online, sessions};
    return s;
  };
  for (int round = 0; round < 150; ++round) {
    // round + 1 makes each round's status differ from the last, so a stale redraw would show.
    sessions = static_cast<std::size_t>(round) + 1;
    // Both threads wait at the barrier and start together.
    std::barrier start(2);
    std::thread refresher([&] {
      start.arrive_and_wait();
      refresh_cycle(rig.app);
    });
    std::thread page([&] {
      start.arrive_and_wait();
      refresh_tray(rig.app);
    });
    refresher.join();
    page.join();
    // Whatever order the two redraws took, the icon must show the status Current holds after both
    // have finished.
    const std::string expected = status_text(read_current(rig.app));
    ASSERT_EQ(find_item(icon->menu(), "status")->label, expected) << "round " << round;
    ASSERT_EQ(icon->tooltip(), "Ostrand Agent \xE2\x80\x94 " + expected) << "round " << round;
  }
}

}  // namespace
}  // namespace ostrand::tray
