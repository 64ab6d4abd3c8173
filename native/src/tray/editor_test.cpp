/*
 * Tests the desktop editor launch in two ways: through a Script of seams with a fake clock, and
 * for real against a loopback agent with shell scripts as the editor. The Script answers requests
 * from a queue, then from forever, and moves its clock only by the sleeps asked of it. It also
 * records requests, started processes, Manager views and the error visible at each request.
 * editor_error is process-wide, so the table cases rely on each launch clearing it before its
 * first request. Further tests pin offer_args, offer_instance_id and path_lies_in case by case.
 */
#include "tray/editor.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "fixtures/loopback_agent.h"
#include "fixtures/temp_home.h"
#include "tray/cli_fake_app.h"
#include "tray/cli_test_util.h"
#include "tray/texts.h"

namespace ostrand::tray {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::CommandFakeApp;
using test::write_script;
using testkit::TempHome;

constexpr char kDesktop[] = "/home/u/.ostrand/desktop";

// A scripted agent, a clock that moves only when the launch pauses, and recorders.
struct Script {
  // Answers handed out in order, one per request.
  std::deque<Result<Json>> answers;
  std::optional<Result<Json>> forever;  // answered once the list is used up
  // Only sleep moves this clock, so a launch reaches its limit once its pauses add up, with no
  // real waiting.
  std::chrono::steady_clock::time_point t{std::chrono::steady_clock::time_point{} + 1h};
  std::vector<std::chrono::steady_clock::duration> sleeps;
  int requests = 0;
  std::vector<platform::ProcessSpec> started;
  std::optional<std::string> start_error;
  std::vector<std::optional<std::string>> views;
  // editor_error as it stood at each request, to show when a launch clears it.
  std::vector<std::optional<std::string>> error_seen_at_request;
  bool signed_in = true;

  // The lambdas hold this, so the Script must outlive the launch that uses its seams.
  EditorSeams seams() {
    EditorSeams s;
    s.device_id = [this] { return signed_in ? std::optional<std::string>("dev") : std::nullopt; };
    s.request_offer = [this]() -> Result<Json> {
      ++requests;
      error_seen_at_request.push_back(editor_error());
      if (!answers.empty()) {
        auto a = answers.front();
        answers.pop_front();
        return a;
      }
      return forever.value_or(failure("script ran out"));
    };
    s.now = [this] { return t; };
    s.sleep = [this](std::chrono::steady_clock::duration d) {
      sleeps.push_back(d);
      t += d;
    };
    s.start = [this](const platform::ProcessSpec& desc) -> Result<void> {
      started.push_back(desc);
      if (start_error) return failure(*start_error);
      return {};
    };
    s.open_manager = [this](std::optional<std::string> view) { views.push_back(std::move(view)); };
    s.desktop_dir = kDesktop;
    return s;
  }
};

// A valid offer: the command lies two levels under kDesktop and carries one text argument.
const Json kOffer = Json{{"command", std::string(kDesktop) + "/ed/editor"}, {"args", {"--new"}}};

TEST(EditorLaunch, LoopTable) {
  const Result<Json> starting = Json{{"starting", true}};
  const Result<Json> timed_out = failure(kAgentTimedOut);
  struct Case {
    std::string name;
    std::vector<Result<Json>> answers;
    std::optional<Result<Json>> forever;
    std::optional<std::string> error;  // none: the editor started
    int requests;
  };
  // kAgentTimedOut is waited on like "starting", so it ends with kRetrying; "Retrying..." does not
  // match kRetrying byte for byte and fails as it is. In both forever cases, 300 pauses of two
  // seconds use up the 600-second limit.
  const std::vector<Case> cases = {
      {"starting twice, then the offer", {starting, starting, kOffer}, std::nullopt, std::nullopt, 3},
      {"a time-out, then the offer", {timed_out, kOffer}, std::nullopt, std::nullopt, 2},
      {"starting with a command still waits", {Json{{"starting", true}, {"command", "/x"}}, kOffer}, std::nullopt,
       std::nullopt, 2},
      {"starting as text counts as ready",
       {Json{{"starting", "true"}, {"command", std::string(kDesktop) + "/e"}}}, std::nullopt, std::nullopt, 1},
      {"starting forever", {}, starting, std::string(kEditorTooLong), 300},
      {"timing out forever", {}, timed_out, std::string(kEditorTooLong), 300},
      {"agent down", {failure(kDaemonDown)}, std::nullopt, std::string(kEditorAgentDown), 1},
      {"other error as it is", {failure("HTTP 500")}, std::nullopt, std::string("HTTP 500"), 1},
      {"almost the time-out text", {failure("Retrying...")}, std::nullopt, std::string("Retrying..."), 1},
      {"null", {Json(nullptr)}, std::nullopt, std::string(kEditorUnexpectedAnswer), 1},
      {"a list", {Json::array()}, std::nullopt, std::string(kEditorUnexpectedAnswer), 1},
      {"command not text", {Json{{"command", 5}}}, std::nullopt, std::string(kEditorUnexpectedAnswer), 1},
      {"no command", {Json{{"starting", false}}}, std::nullopt, std::string(kEditorUnexpectedAnswer), 1},
      {"outside the folder", {Json{{"command", "/usr/bin/editor"}}}, std::nullopt,
       std::string(kEditorUnexpectedProgram), 1},
      {"climbs out", {Json{{"command", std::string(kDesktop) + "/../../x"}}}, std::nullopt,
       std::string(kEditorUnexpectedProgram), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.answers.assign(c.answers.begin(), c.answers.end());
    s.forever = c.forever;
    // Each case starts with the error the previous one left. The launch clears it before its first
    // request, so no case sees another's text.
    launch_desktop_editor(s.seams());
    EXPECT_EQ(s.requests, c.requests);
    EXPECT_EQ(editor_error(), c.error);
    // Every pause is the default two seconds.
    for (auto d : s.sleeps) EXPECT_EQ(d, std::chrono::steady_clock::duration(2s));
    if (c.error) {
      EXPECT_TRUE(s.started.empty());
      // A failure opens the Manager exactly once, at its overview.
      EXPECT_EQ(s.views, (std::vector<std::optional<std::string>>{"overview"}));
    } else {
      EXPECT_EQ(s.started.size(), 1u);
      EXPECT_TRUE(s.views.empty());
    }
  }
}

TEST(EditorLaunch, StartFailureAndErrorLifecycle) {
  Script s;
  s.answers = {kOffer};
  s.start_error = "Permission denied";
  launch_desktop_editor(s.seams());
  // The system's text follows kEditorStartFailed.
  EXPECT_EQ(editor_error(), std::string(kEditorStartFailed) + "Permission denied");
  EXPECT_EQ(editor_error(), editor_error());  // reading does not empty it

  // Signed out: the sign-in view, no request, and the old text stays.
  Script out;
  out.signed_in = false;
  launch_desktop_editor(out.seams());
  EXPECT_EQ(out.requests, 0);
  EXPECT_EQ(out.views, (std::vector<std::optional<std::string>>{"signin"}));
  EXPECT_EQ(editor_error(), std::string(kEditorStartFailed) + "Permission denied");

  // A new launch empties it before its first request.
  Script again;
  again.answers = {kOffer};
  launch_desktop_editor(again.seams());
  ASSERT_EQ(again.error_seen_at_request.size(), 1u);
  EXPECT_EQ(again.error_seen_at_request[0], std::nullopt);
  EXPECT_EQ(editor_error(), std::nullopt);
}

TEST(EditorLaunch, ProcessDescription) {
  Script s;
  // The non-text arguments are dropped in place, and OTHER is not forwarded.
  s.answers = {Json{{"command", std::string(kDesktop) + "/ed/editor"},
                    {"args", {1, "a", nullptr, "b", Json::object()}},
                    {"env", {{"OSTRAND_INSTANCE_ID", "ab-12"}, {"OTHER", "x"}}}}};
  launch_desktop_editor(s.seams());
  ASSERT_EQ(s.started.size(), 1u);
  const auto& desc = s.started[0];
  EXPECT_EQ(desc.argv, (std::vector<std::string>{std::string(kDesktop) + "/ed/editor", "a", "b"}));
  ASSERT_EQ(desc.env.size(), 1u);
  EXPECT_EQ(desc.env[0].first, "OSTRAND_INSTANCE_ID");
  EXPECT_EQ(desc.env[0].second, "ab-12");
  EXPECT_EQ(desc.out, platform::Output::discard);
  EXPECT_EQ(desc.err, platform::Output::discard);
}

TEST(EditorOffer, ArgumentsAndInstanceId) {
  // Non-texts drop out and the order is kept. args given as a single text, or an offer that is not
  // an object, gives none.
  EXPECT_EQ(offer_args(Json{{"args", {1, "a", nullptr, "b"}}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(offer_args(Json{{"args", "a b"}}).empty());
  EXPECT_TRUE(offer_args(Json::array()).empty());
  struct Case {
    Json env;
    std::optional<std::string> want;
  };
  // 64 characters is the longest id kept. An underscore, an empty text, non-ASCII bytes, a number,
  // or an env given as a list all give none.
  const Case cases[] = {
      {Json{{"OSTRAND_INSTANCE_ID", "ab-12"}}, "ab-12"},
      {Json{{"OSTRAND_INSTANCE_ID", std::string(64, 'Z')}}, std::string(64, 'Z')},
      {Json{{"OSTRAND_INSTANCE_ID", std::string(65, 'Z')}}, std::nullopt},
      {Json{{"OSTRAND_INSTANCE_ID", "a_b"}}, std::nullopt},
      {Json{{"OSTRAND_INSTANCE_ID", ""}}, std::nullopt},
      {Json{{"OSTRAND_INSTANCE_ID", "\xC3\xA9"}}, std::nullopt},
      {Json{{"OSTRAND_INSTANCE_ID", 12}}, std::nullopt},
      {Json::array({"OSTRAND_INSTANCE_ID"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(offer_instance_id(Json{{"env", c.env}}), c.want) << c.env.dump();
}

TEST(EditorPath, LiesInTheDesktopFolder) {
  struct Case {
    std::string command, folder;
    bool inside;
  };
  const std::string win = "C:\\Users\\u\\.ostrand\\desktop";
  const Case cases[] = {
      {"c:\\Users\\u\\.ostrand\\desktop\\e\\e.exe", win, true},
      {"C:/Users/u/.ostrand/desktop/./e.exe", win, true},
      {"C:\\Users\\u\\.ostrand\\\\desktop\\e.exe", win, true},
      {win, win, true},
      {"C:\\Users\\U\\.ostrand\\desktop\\e.exe", win, false},
      {"C:\\Users\\u\\.ostrand\\desktop\\..\\..\\x.exe", win, false},
      {"C:\\Users\\u\\.ostrand\\desktop\\a\\..\\b.exe", win, false},
      {"C:\\Users\\u\\.ostrand\\desktop2\\e.exe", win, false},
      {"\\\\?\\C:\\Users\\u\\.ostrand\\desktop\\e.exe", win, false},
      {"D:\\Users\\u\\.ostrand\\desktop\\e.exe", win, false},
      {"C:\\Users\\u\\.ostrand", win, false},
      {"/home/u/.ostrand/desktop/ed/editor", kDesktop, true},
      {"/home/u/.ostrand/desktop//./editor", kDesktop, true},
      {"/home/u/.ostrand/Desktop/editor", kDesktop, false},
      {"/home/u/.ostrand/desktop/../bin/x", kDesktop, false},
      {"home/u/.ostrand/desktop/editor", kDesktop, false},  // relative: not under the absolute folder
      {".ostrand/desktop/e", ".ostrand/desktop", true},
      {"/home/u/.ostrand/desktop2/editor", kDesktop, false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_lies_in(c.command, c.folder), c.inside) << c.command;
}

TEST(EditorLaunch, RealLaunchThroughTheAgent) {
  TempHome home;
  CommandFakeApp app;
  test::ScopedEnv env;
  // Cleared so that the editor's id can only come from the offer.
  env.set("OSTRAND_INSTANCE_ID", std::nullopt);
  testkit::LoopbackAgent agent;
  agent.write_control_json(home.data_dir());
  // Gives the launch a device id, so it goes on to ask for an offer.
  testkit::write_file(home.data_dir() / "agent.json", R"({"deviceId":"dev-1"})");
  const auto record = home.path() / "editor.log";
  // The script writes its record to a .part file and then renames it, so the poll below never
  // reads a half-written record.
  const auto editor = write_script(home.data_dir() / "desktop" / "ed" / "editor",
                                   "{ printf '%s\\n' \"$@\"; printf 'id=%s\\n' \"$OSTRAND_INSTANCE_ID\";"
                                   " printf 'stdin=%s\\n' \"$(cat)\"; } >'" + record.string() + ".part'\n"
                                   "mv '" + record.string() + ".part' '" + record.string() + "'\n");
  agent.on("POST", "/api/desktop-editor",
           testkit::Reply{.status = 200,
                          .body = Json{{"command", editor.string()},
                                       {"args", {"--folder", "a b", 7}},
                                       {"env", {{"OSTRAND_INSTANCE_ID", "inst-9"}}}}
                                      .dump()});
  // The launch runs on this thread, so the stored error is final once it returns; the editor
  // itself runs on, hence the poll.
  launch_desktop_editor(app);
  // Polls for up to about four seconds (400 rounds of 10 ms).
  for (int i = 0; i < 400 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  // The number 7 was dropped from the arguments, the instance id came from the offer, and the
  // editor read nothing from its input.
  EXPECT_EQ(testkit::read_file(record), "--folder\na b\nid=inst-9\nstdin=\n");
  EXPECT_EQ(editor_error(), std::nullopt);
  ASSERT_EQ(agent.requests().size(), 1u);
  // The offer is requested with an empty body.
  EXPECT_EQ(agent.requests()[0].body, "");
}

// What the system says, and nothing after it; and a path or argument that a C string would cut
// short is refused, not started in its cut form.
TEST(EditorLaunch, RealStartFailuresGiveTheSystemsTextAlone) {
  TempHome home;
  CommandFakeApp app;
  testkit::LoopbackAgent agent;
  agent.write_control_json(home.data_dir());
  testkit::write_file(home.data_dir() / "agent.json", R"({"deviceId":"dev-1"})");
  const auto desktop = home.data_dir() / "desktop";
  const auto ran = home.path() / "ran";
  const auto editor = write_script(desktop / "editor", "touch '" + ran.string() + "'\n");
  testkit::write_file(desktop / "plain", "not a program");
  // Two failures come from the system. The other two are refused before starting, because a NUL
  // would cut the text short. ran exists only if the editor script ran.
  struct Case {
    const char* name;
    Json offer;
    std::string error;
  } cases[] = {
      {"missing", Json{{"command", (desktop / "missing").string()}}, "No such file or directory"},
      {"not runnable", Json{{"command", (desktop / "plain").string()}}, "Permission denied"},
      {"NUL in the path", Json{{"command", editor.string() + "\0x"s}}, "the program path holds a NUL character"},
      {"NUL in an argument", Json{{"command", editor.string()}, {"args", {"a\0b"s}}},
       "an argument holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.on("POST", "/api/desktop-editor", testkit::Reply{.status = 200, .body = c.offer.dump()});
    // The same agent route is replaced for each case before its launch.
    launch_desktop_editor(app);
    EXPECT_EQ(editor_error(), std::string(kEditorStartFailed) + c.error);
  }
  // No case ran the editor, not even in a cut form.
  EXPECT_FALSE(std::filesystem::exists(ran));
  // Each failure opens the Manager on a thread of its own, which must be done with the app.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits up to five seconds for one Manager window attempt per case.
  while (app.window_attempts.load() < static_cast<int>(std::size(cases)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(app.window_attempts.load(), static_cast<int>(std::size(cases)));
}

}  // namespace
}  // namespace ostrand::tray
