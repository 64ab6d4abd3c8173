/*
 * Tests setup_app's handling of tray.json across first runs, upgrades and current installs. It
 * also covers the order in which setup spawns its threads, the icon it makes, and which pointer
 * events on_tray_icon_event acts on. SetupRig stores the thread bodies instead of running them. It
 * notes at each spawn whether the records and the icon already exist. The test itself runs every
 * body from the third on, which is the first window's work. Trims are counted through a trim hook
 * with zero delay and are polled, since they may arrive later.
 */
#include "tray/setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tray/entry.h"
#include "tray/records.h"
#include "tray/runtime_setup.h"
#include "tray/status_fakes_test.h"

namespace ostrand::tray {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// Keeps the tray icon's desc, and can refuse to make the icon.
class IconApp : public FakeApp {
 public:
  // The refusal comes before the spec is stored, so a refused icon leaves icon_spec empty.
  Result<std::shared_ptr<shell::TrayIcon>> create_tray_icon(const shell::TrayIconSpec& desc) override {
    if (refuse_icon) return failure("no tray here");
    icon_spec = desc;
    return FakeApp::create_tray_icon(desc);
  }
  std::optional<shell::TrayIconSpec> icon_spec;
  bool refuse_icon = false;
};

// A fake app whose threads are recorded, not run: the runtime set-up and the refresher must not
// run in a unit test, and the first-window work is run by the test itself.
struct SetupRig {
  IconApp app;
  std::shared_ptr<TrayHooks> hooks = std::make_shared<TrayHooks>();
  std::vector<std::function<void()>> spawned;
  std::vector<std::string> spawn_order;  // what existed when each thread was asked for
  fs::path dir;
  // This is atomic because the test polls it with wait_until while the trim hook increments it.
  std::atomic<int> trims{0};

  SetupRig() {
    // mkdtemp fills in the XXXXXX, so each rig gets its own folder, which the destructor removes.
    char tmpl[] = "/tmp/ostrand-setup-XXXXXX";
    dir = ::mkdtemp(tmpl);
    app.set_config_dir(dir);
    hooks->spawn = [this](std::function<void()> body) {
      // The records count as registered once the app holds a Locked<Current> state.
      bool records = app.try_state<Locked<Current>>() != nullptr;
      bool icon = app.tray_icon("main") != nullptr;
      spawn_order.push_back(std::string(records ? "records" : "-") + "," + (icon ? "icon" : "-"));
      spawned.push_back(std::move(body));
    };
    hooks->fetch_state = [] {
      StateSnapshot snapshot;
      snapshot.status = {AgentKind::SignedOut, 0};
      return snapshot;
    };
    app.manage(hooks);
    // A zero delay makes a hidden start's trim fire without waiting. The destructor puts back an
    // empty hook and kTrimDelay.
    tray::testing::set_trim([this] { ++trims; }, std::chrono::milliseconds(0));
  }
  ~SetupRig() {
    tray::testing::set_trim({}, kTrimDelay);
    fs::remove_all(dir);
  }

  fs::path file() const { return dir / "tray.json"; }
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::optional<std::string> read() const {
    std::ifstream in(file(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Runs every thread asked for from the third on (the first window's work, and what it asks).
  void run_first_window_threads() {
    // Index 0 is ensure_runtime_thread and index 1 is the refresher, and neither may run here.
    for (std::size_t i = 2; i < spawned.size(); ++i) spawned[i]();
  }
};

// This is a first run's file: two writes, with keys in byte order.
constexpr char kFirstRunText[] = R"({"appMode":null,"autostartInitialized":true})";

// A string "true" and the number 1 count as a first run. An upgrade writes "agent" and notifies
// once. A null or "full" mode leaves the file alone. A full, visible start opens the Manager at
// #signin. A hidden start on an existing install opens nothing and trims once.
TEST(SetupApp, TraySettingsMachineAndFirstWindow) {
  enum class First { manager, signin, trim };
  struct Case {
    const char* name;
    std::optional<std::string> start;  // none: no file
    bool hidden;
    std::optional<std::string> want;   // none: unchanged
    int enables;
    int notices;
    First first;
  } cases[] = {
      {"no file", std::nullopt, false, kFirstRunText, 1, 0, First::manager},
      {"no file, hidden", std::nullopt, true, kFirstRunText, 1, 0, First::manager},
      {"not json", "not json", true, kFirstRunText, 1, 0, First::manager},
      {"an array", "[]", false, kFirstRunText, 1, 0, First::manager},
      {"the text true", R"({"autostartInitialized":"true"})", false, kFirstRunText, 1, 0, First::manager},
      {"the number 1", R"({"autostartInitialized":1})", false, kFirstRunText, 1, 0, First::manager},
      {"false, other members kept", R"({"autostartInitialized":false,"z":[1,2]})", true,
       R"({"appMode":null,"autostartInitialized":true,"z":[1,2]})", 1, 0, First::manager},
      {"upgrade", R"({"autostartInitialized":true})", false, R"({"appMode":"agent","autostartInitialized":true})", 0,
       1, First::manager},
      {"upgrade, hidden", R"({"autostartInitialized":true})", true,
       R"({"appMode":"agent","autostartInitialized":true})", 0, 1, First::trim},
      {"mode null", R"({"appMode":null,"autostartInitialized":true})", false, std::nullopt, 0, 0, First::manager},
      {"mode null, hidden", R"({"appMode":null,"autostartInitialized":true})", true, std::nullopt, 0, 0, First::trim},
      {"full with an unknown member", R"({"appMode":"full","autostartInitialized":true,"x":{"y":1}})", false,
       std::nullopt, 0, 0, First::signin},
      {"full, hidden", R"({"appMode":"full","autostartInitialized":true,"x":{"y":1}})", true, std::nullopt, 0, 0,
       First::trim},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRig rig;
    if (c.start) rig.write(*c.start);
    std::vector<std::string> args = {"/opt/Ostrand/ostrand-tray"};
    if (c.hidden) args.push_back("--hidden");

    ASSERT_TRUE(setup_app(rig.app, args));
    rig.run_first_window_threads();

    // An empty `want` means unchanged, so the file must still equal `start`, or be absent when
    // there was none.
    EXPECT_EQ(rig.read(), c.want ? c.want : c.start);
    EXPECT_EQ(rig.app.autostart_calls(), std::vector<std::string>(c.enables, "enable"));
    ASSERT_EQ(rig.app.notices().size(), static_cast<std::size_t>(c.notices));
    if (c.notices) {
      EXPECT_EQ(rig.app.notices()[0],
                (testing::Notice{"Code on this computer with Ostrand",
                                 "Ostrand can now open your editor in its own window. Turn it on in Settings \u2192 "
                                 "General."}));
    }
    auto specs = rig.app.window_specs();
    switch (c.first) {
      case First::manager:
        ASSERT_EQ(specs.size(), 1u);
        EXPECT_EQ(specs[0].url, "index.html");
        break;
      case First::signin:
        ASSERT_EQ(specs.size(), 1u);
        EXPECT_EQ(specs[0].url, "index.html#signin");
        break;
      case First::trim:
        EXPECT_TRUE(specs.empty());
        // The trim may come after setup returns, so it is polled with the 5 s default timeout.
        EXPECT_TRUE(rig.app.wait_until([&] { return rig.trims.load() == 1; }));
        break;
    }
    if (c.first != First::trim) {
      EXPECT_EQ(rig.trims.load(), 0);
    }
  }
}

// A failed enable is ignored: the first-run flag and the null mode are written all the same.
TEST(SetupApp, FirstRunStillWritesTheFlagWhenLaunchAtLoginFails) {
  SetupRig rig;
  rig.app.autostart_error = "no autostart folder";
  ASSERT_TRUE(setup_app(rig.app, {"ostrand-tray"}));
  EXPECT_EQ(rig.read(), kFirstRunText);
  EXPECT_EQ(rig.app.autostart_calls(), std::vector<std::string>{"enable"});
}

// The fake records the notice and then passes a failure to the done callback. Since "appMode" was
// written before notify, the next start sees it and stays quiet.
TEST(SetupApp, UpgradeNoticeThatCannotBeShownIsNotRetried) {
  SetupRig rig;
  rig.app.fail_notify = true;
  rig.write(R"({"autostartInitialized":true})");
  ASSERT_TRUE(setup_app(rig.app, {"ostrand-tray"}));
  EXPECT_EQ(rig.read(), R"({"appMode":"agent","autostartInitialized":true})");
  EXPECT_EQ(rig.app.notices().size(), 1u);

  SetupRig again;  // the next start sees "appMode" and stays quiet
  again.write(*rig.read());
  ASSERT_TRUE(setup_app(again.app, {"ostrand-tray"}));
  EXPECT_TRUE(again.app.notices().empty());
}

TEST(SetupApp, OrderRuntimeThenRecordsAndIconThenRefresherThenWindow) {
  SetupRig rig;
  rig.write(R"({"appMode":"agent","autostartInitialized":true})");
  ASSERT_TRUE(setup_app(rig.app, {"ostrand-tray"}));
  ASSERT_EQ(rig.spawned.size(), 3u);
  // The runtime set-up comes before anything is registered; the refresher only once the records
  // and the icon exist.
  auto* first = rig.spawned[0].target<void (*)()>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, &ensure_runtime_thread);
  // "-,-" means nothing was registered at the first spawn. Both later spawns saw the records and
  // the icon.
  EXPECT_EQ(rig.spawn_order, (std::vector<std::string>{"-,-", "records,icon", "records,icon"}));

  // The records start stopped, with alerts unknown and no pending updates, and the refresh sender
  // is held as app state.
  EXPECT_EQ(read_current(rig.app), (AgentStatus{AgentKind::Stopped, 0}));
  EXPECT_EQ(read_alerts(rig.app), kAlertsUnknown);
  EXPECT_TRUE(pending_record(rig.app).get().updates.empty());
  EXPECT_NE(rig.app.try_state<RefreshSender>(), nullptr);
}

TEST(SetupApp, TheIconStartsWithTheStoppedLook) {
  SetupRig rig;
  ASSERT_TRUE(setup_app(rig.app, {"ostrand-tray"}));
  ASSERT_TRUE(rig.app.icon_spec);
  const shell::TrayIconSpec& desc = *rig.app.icon_spec;
  const AgentStatus stopped{AgentKind::Stopped, 0};
  EXPECT_EQ(desc.id, "main");
  EXPECT_EQ(desc.tooltip, "Ostrand Agent");
  EXPECT_FALSE(desc.menu_on_left_click);
  // The images are compared by their RGBA bytes.
  EXPECT_EQ(desc.image.rgba, tray_icon_image(stopped).rgba);
  EXPECT_EQ(testing::menu_ids(desc.menu), testing::menu_ids(build_tray_menu(rig.app, stopped)));
  ASSERT_NE(testing::find_item(desc.menu, "start"), nullptr);
}

TEST(SetupApp, ATrayIconThatCannotBeMadeFailsTheSetupBeforeTheRefresherStarts) {
  SetupRig rig;
  rig.app.refuse_icon = true;
  auto r = setup_app(rig.app, {"ostrand-tray"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no tray here");
  // Only ensure_runtime_thread, which is spawned before the icon is attempted.
  EXPECT_EQ(rig.spawned.size(), 1u);  // the runtime set-up only
  EXPECT_TRUE(rig.app.window_specs().empty());
  EXPECT_EQ(rig.read(), kFirstRunText);  // the settings were written all the same
}

TEST(TrayIconEvent, OnlyAReleasedLeftButtonActivates) {
  using K = shell::TrayIconEvent::Kind;
  using B = shell::PointerButton;
  using S = shell::ButtonState;
  struct Case {
    K kind;
    B button;
    S state;
    int activations;
  } cases[] = {
      {K::click, B::left, S::released, 1},   {K::click, B::left, S::pressed, 0},
      {K::click, B::right, S::released, 0},  {K::click, B::middle, S::released, 0},
      {K::double_click, B::left, S::released, 0}, {K::double_click, B::left, S::pressed, 0},
      {K::enter, B::left, S::released, 0},   {K::move, B::left, S::released, 0},
      {K::leave, B::left, S::released, 0},
  };
  for (const Case& c : cases) {
    // The trace encodes kind, button and state as the hundreds, tens and units digits.
    SCOPED_TRACE(static_cast<int>(c.kind) * 100 + static_cast<int>(c.button) * 10 + static_cast<int>(c.state));
    testing::Rig rig;
    char tmpl[] = "/tmp/ostrand-setup-XXXXXX";
    // Each case gets its own empty configuration folder, removed once the case ends.
    fs::path dir = ::mkdtemp(tmpl);
    rig.app.set_config_dir(dir);
    on_tray_icon_event(rig.app, {c.kind, c.button, c.state});
    EXPECT_EQ(rig.app.window_specs().size(), static_cast<std::size_t>(c.activations));
    fs::remove_all(dir);
  }
}

TEST(TrayIconEvent, ADoubleClickActivatesOncePerRelease) {
  testing::Rig rig;
  char tmpl[] = "/tmp/ostrand-setup-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  rig.app.set_config_dir(dir);
  using K = shell::TrayIconEvent::Kind;
  // Of these five events, only the two left-button click releases pass the filter. The press and
  // the double_click press are ignored.
  for (auto e : {shell::TrayIconEvent{K::click, shell::PointerButton::left, shell::ButtonState::pressed},
                 shell::TrayIconEvent{K::click, shell::PointerButton::left, shell::ButtonState::released},
                 shell::TrayIconEvent{K::click, shell::PointerButton::left, shell::ButtonState::pressed},
                 shell::TrayIconEvent{K::double_click, shell::PointerButton::left, shell::ButtonState::pressed},
                 shell::TrayIconEvent{K::click, shell::PointerButton::left, shell::ButtonState::released}})
    on_tray_icon_event(rig.app, e);
  // One window made by the first release, brought forward by the second.
  auto log = rig.app.log.entries();
  // The first release creates and focuses the window; the second finds it and focuses it again.
  EXPECT_EQ(std::count(log.begin(), log.end(), "focus"), 2);
  EXPECT_EQ(rig.app.window_specs().size(), 1u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrand::tray
