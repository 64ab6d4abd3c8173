/*
 * Tests the tray settings reader and writer, app mode and launch at login against a fake app whose
 * configuration folder lies in a temporary home. Every table case builds a fresh SettingsRig, so
 * no file carries over between cases. Writer cases are checked twice: once through the text
 * function alone and once through the real file. Mode and autostart tests count set_menu calls on
 * the fake "main" icon. This shows that a successful set redraws the tray and that a refused one
 * leaves it untouched.
 */
#include "tray/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_home.h"
#include "tray/status_fakes_test.h"

namespace ostrand::tray {
namespace {

using testing::Rig;
namespace fs = std::filesystem;

// The configuration folder is a subfolder of the temporary home that nothing creates up front, so
// the first write must make it itself. The base Rig has already registered the records and the
// spawn hooks.
struct SettingsRig : Rig {
  testkit::TempHome home;
  fs::path dir = home.config_dir() / "dev.ostrand.tray";
  fs::path file = dir / "tray.json";
  SettingsRig() { app.set_config_dir(dir); }
  void put(const std::string& bytes) { testkit::write_file(file, bytes); }
  std::optional<std::string> bytes() const { return testkit::read_file(file); }
};

// Anything other than one whole JSON object reads as {}. A trailing newline is accepted, but
// trailing text, a leading byte-order mark and a cut-off file are not.
TEST(TraySettings, ReaderTolerance) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string expected;             // the object, written out
  };
  const Case cases[] = {
      {"no file", std::nullopt, "{}"},
      {"not json", "not json", "{}"},
      {"array", "[]", "{}"},
      {"number", "3", "{}"},
      {"text true", "\"true\"", "{}"},
      {"trailing text", "{} x", "{}"},
      {"trailing newline", "{}\n", "{}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"appMode\":\"full\"}", "{}"},
      {"half written", "{\"appMode\":\"fu", "{}"},
      {"object", " {\"b\": [1, 2], \"appMode\": \"full\"} ", R"({"appMode":"full","b":[1,2]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig rig;
    // A case without a file leaves tray.json absent, which exercises the read failure rather than
    // an empty file.
    if (c.file) rig.put(*c.file);
    // dump_json writes keys in sorted order, which is why the "object" case expects "appMode"
    // before "b".
    EXPECT_EQ(dump_json(read_tray_settings(rig.app)), c.expected);
  }
}

// With no configuration folder, settings_file gives none. The writer then returns before
// create_directories, so not even the home's configuration folder gets made.
TEST(TraySettings, NoConfigFolderReadsEmptyAndWritesNothing) {
  SettingsRig rig;
  rig.app.set_config_dir(std::nullopt);
  EXPECT_EQ(dump_json(read_tray_settings(rig.app)), "{}");
  EXPECT_EQ(app_mode(rig.app), std::nullopt);
  write_tray_setting(rig.app, "appMode", "full");
  EXPECT_FALSE(fs::exists(rig.home.config_dir()));
}

// The second write reads back the first one's member and keeps it. A null value is written as
// null, and the keys come out in byte order.
TEST(TraySettings, FirstWritesCreateFolderAndExactText) {
  SettingsRig rig;
  ASSERT_FALSE(fs::exists(rig.dir));
  write_tray_setting(rig.app, kAutostartInitializedKey, true);
  write_tray_setting(rig.app, kAppModeKey, nullptr);
  EXPECT_EQ(rig.bytes(), R"({"appMode":null,"autostartInitialized":true})");
}

TEST(TraySettings, WriterTable) {
  struct Case {
    const char* name;
    std::string existing;
    std::string key;
    Json value;
    std::string expected;
  };
  const Case cases[] = {
      {"empty file", "", "appMode", "agent", R"({"appMode":"agent"})"},
      {"replaces", R"({"appMode":"agent"})", "appMode", "full", R"({"appMode":"full"})"},
      {"not an object", "[1,2]", "appMode", "full", R"({"appMode":"full"})"},
      {"not json", "garbage", "appMode", "full", R"({"appMode":"full"})"},
      {"unknown nested member kept as it was",
       "{\n  \"z\": {\"b\": 1, \"a\": [true, null, \"x y\"]},\n  \"appMode\": null\n}", "appMode", "full",
       R"({"appMode":"full","z":{"b":1,"a":[true,null,"x y"]}})"},
      {"byte order of keys", R"({"é":1,"a":2})", "Z", 3, "{\"Z\":3,\"a\":2,\"\xC3\xA9\":1}"},
      {"wide integer keeps its digits", R"({"big":123456789012345678901234567890,"f":1.50})", "appMode", "agent",
       R"({"appMode":"agent","big":123456789012345678901234567890,"f":1.50})"},
      {"escapes kept", R"({"s":"a\u00e9\"\\ b"})", "appMode", "agent", R"({"appMode":"agent","s":"a\u00e9\"\\ b"})"},
      {"escaped member name kept as written", R"({"\u0041b":1})", "appMode", "agent",
       R"({"\u0041b":1,"appMode":"agent"})"},
      {"escaped name of the member written is replaced", R"({"\u0061ppMode":"full","z":0})", "appMode", "agent",
       R"({"appMode":"agent","z":0})"},
      {"duplicate: the last wins", R"({"x":1,"x":2})", "appMode", "agent", R"({"appMode":"agent","x":2})"},
      {"empty object", "{ }", "k", Json::object({{"b", 1}, {"a", 2}}), R"({"k":{"a":2,"b":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray_settings_text_with(c.existing, c.key, c.value), c.expected);
    SettingsRig rig;
    // An empty `existing` leaves no file, so read_file fails and value_or("") feeds the same empty
    // text as the first check.
    if (!c.existing.empty()) rig.put(c.existing);
    write_tray_setting(rig.app, c.key, c.value);
    EXPECT_EQ(rig.bytes(), c.expected);
  }
}

// Only the exact strings "agent" and "full" count. Other case, a trailing space, a number, null or
// a missing key all give none.
TEST(TraySettings, AppModeReadsOnlyExactTexts) {
  struct Case {
    const char* file;
    std::optional<AppMode> expected;
  };
  const Case cases[] = {
      {R"({"appMode":"agent"})", AppMode::agent}, {R"({"appMode":"full"})", AppMode::full},
      {R"({"appMode":"FULL"})", std::nullopt},    {R"({"appMode":1})", std::nullopt},
      {R"({"appMode":null})", std::nullopt},      {R"({})", std::nullopt},
      {R"({"appMode":"full "})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SettingsRig rig;
    rig.put(c.file);
    EXPECT_EQ(app_mode(rig.app), c.expected);
  }
  EXPECT_EQ(app_mode_text(AppMode::agent), "agent");
  EXPECT_EQ(app_mode_text(AppMode::full), "full");
}

TEST(TraySettings, AppModeSetWritesAndRedraws) {
  for (const char* mode : {"agent", "full"}) {
    SCOPED_TRACE(mode);
    SettingsRig rig;
    // Starting from a null mode with other members shows that the write replaces only "appMode"
    // and keeps the rest in byte order.
    rig.put(R"({"appMode":null,"autostartInitialized":true,"x":[1]})");
    // Creating the icon first gives refresh_tray something to redraw. menu_calls then counts each
    // set_menu it makes.
    auto icon = rig.app.main_icon();
    ASSERT_TRUE(app_mode_set(rig.app, mode));
    EXPECT_EQ(rig.bytes(), std::string(R"({"appMode":")") + mode + R"(","autostartInitialized":true,"x":[1]})");
    EXPECT_EQ(icon->menu_calls(), 1);
    EXPECT_EQ(app_mode_text(*app_mode(rig.app)), mode);
    // The menu follows the mode just written.
    EXPECT_EQ(testing::find_item(icon->menu(), "open")->label,
              std::string(mode) == "full" ? "Settings\xE2\x80\xA6" : "Open Manager");
    // Unchanged mode: redrawn all the same.
    ASSERT_TRUE(app_mode_set(rig.app, mode));
    // Setting the mode it already has still writes and redraws, so the count goes from 1 to 2.
    EXPECT_EQ(icon->menu_calls(), 2);
  }
}

TEST(TraySettings, AppModeSetRefusesOtherTexts) {
  for (const char* mode : {"Full", "AGENT", "", "full ", "none"}) {
    SCOPED_TRACE(mode);
    SettingsRig rig;
    // The space after the comma would vanish in any rewrite, since the writer compacts. Comparing
    // the bytes therefore proves that the file was not touched.
    const std::string before = R"({"appMode":"agent", "other": 1})";
    rig.put(before);
    auto icon = rig.app.main_icon();
    auto result = app_mode_set(rig.app, mode);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string("unknown mode ") + mode);
    EXPECT_EQ(rig.bytes(), before);
    EXPECT_EQ(icon->menu_calls(), 0);
  }
}

// The first case flags switch on; the last case shows that a failed query reads as false even when
// launch at login is on.
TEST(TraySettings, AutostartThroughTheFacility) {
  struct Case {
    const char* name;
    bool initially_on;
    bool query_fails;
    std::optional<std::string> error;
    bool enable;
    bool expect_get_before;
    bool expect_ok;
    int expect_redraws;
    bool expect_on_after;
  };
  const Case cases[] = {
      {"switch on", false, false, std::nullopt, true, false, true, 1, true},
      {"already on: redrawn anyway", true, false, std::nullopt, true, true, true, 1, true},
      {"switch off", true, false, std::nullopt, false, true, true, 1, false},
      {"facility fails", false, false, "registry refused", true, false, false, 0, false},
      {"question fails reads false", true, true, std::nullopt, false, false, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig rig;
    rig.app.set_autostart(c.initially_on);
    rig.app.autostart_query_fails = c.query_fails;
    rig.app.autostart_error = c.error;
    auto icon = rig.app.main_icon();
    EXPECT_EQ(autostart_get(rig.app), c.expect_get_before);
    auto result = autostart_set(rig.app, c.enable);
    EXPECT_EQ(result.has_value(), c.expect_ok);
    if (!result) {
      EXPECT_EQ(result.error(), *c.error);
    }
    EXPECT_EQ(icon->menu_calls(), c.expect_redraws);
    EXPECT_EQ(rig.app.autostart_on(), c.expect_on_after);
    // Each case makes exactly one enable or disable call, even when already in that state or when
    // the facility fails.
    EXPECT_EQ(rig.app.autostart_calls(), std::vector<std::string>{c.enable ? "enable" : "disable"});
  }
}

}  // namespace
}  // namespace ostrand::tray
