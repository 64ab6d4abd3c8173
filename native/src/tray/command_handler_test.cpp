/*
 * Drives invoke_handler end to end against a fake app and a temporary home, adding a loopback
 * agent or a shell script run as the CLI's runtime where a command needs one. HandlerRig wires the
 * app as the tray does (config folder, records with a refresh channel, shared hooks) and swaps the
 * task starter for one that keeps each thread, so its destructor can join them. Answers collects
 * every responder call under a mutex and lets a test wait for a count, because task commands
 * answer from other threads. The tests cover name matching, one answer per command, argument
 * typing, the settings round trip and how task commands are threaded.
 */
#include "tray/command_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fixtures/loopback_agent.h"
#include "fixtures/temp_home.h"
#include "tray/cli_runner.h"
#include "tray/status_fakes_test.h"

namespace ostrand::tray {
namespace {

namespace fs = std::filesystem;

// Every answer a call got, in the order they came.
class Answers {
 public:
  // Each call of the returned function files one answer under the tag. The lambda holds this, so
  // the Answers must outlive every task that may still answer.
  std::function<void(Result<Json>)> responder(std::string tag) {
    return [this, tag](Result<Json> r) {
      std::lock_guard lock(mutex_);
      got_.push_back({tag, std::move(r)});
      changed_.notify_all();
    };
  }
  // Waits until at least n answers have arrived. It returns false if the timeout (10 seconds
  // unless given) passes first, so a test fails instead of hanging.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }
  // Returns a copy taken under the lock, so answers that arrive later and grow the vector cannot
  // invalidate it.
  std::pair<std::string, Result<Json>> at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return got_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Result<Json>>> got_;
};

// The folder dialog answers what the test says and remembers where it was asked to start.
class DialogApp : public testing::FakeApp {
 public:
  // Records the start folder under a lock because task commands call this from their own thread.
  // It then answers at once with choice; a nullopt choice reads as a cancelled dialog.
  void pick_folder(std::optional<fs::path> start, std::function<void(std::optional<fs::path>)> done) override {
    {
      std::lock_guard lock(mutex_);
      starts_.push_back(start);
    }
    done(choice);
  }
  std::vector<std::optional<fs::path>> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::optional<fs::path> choice;

 private:
  std::mutex mutex_;
  std::vector<std::optional<fs::path>> starts_;
};

// Members are built in declaration order, so home exists before the constructor points the app's
// config folder into it.
struct HandlerRig {
  testkit::TempHome home;
  DialogApp app;
  Answers answers;
  std::shared_ptr<TrayHooks> hooks = std::make_shared<TrayHooks>();
  RefreshReceiver receiver;

  HandlerRig() {
    app.set_config_dir(home.config_dir() / "dev.ostrand.tray");
    auto [tx, rx] = refresh_channel();
    register_records(app, std::move(tx));
    receiver = std::move(rx);
    app.manage(hooks);
    // A task may still be finishing after its answer went out: the rig must outlive it.
    tray::testing::set_task_starter([this](std::function<void()> work) {
      std::lock_guard lock(tasks_mutex);
      tasks.emplace_back(std::move(work));
    });
  }
  // Takes the threads out under the lock and joins them without it, so a task still finishing can
  // reach the starter without blocking. Only then is the default starter restored with an empty
  // function.
  ~HandlerRig() {
    std::vector<std::thread> started;
    {
      std::lock_guard lock(tasks_mutex);
      started.swap(tasks);
    }
    for (auto& t : started) t.join();
    tray::testing::set_task_starter({});
  }
  std::mutex tasks_mutex;
  std::vector<std::thread> tasks;

  // The answer is filed under tag, or under the command name when tag is empty. The return value
  // is invoke_handler's own.
  bool call(const std::string& name, Json args, const std::string& tag = "") {
    return invoke_handler(app, {name, std::move(args), "main", answers.responder(tag.empty() ? name : tag)});
  }
  // open_editor's launch thread outlives the call: signed out, it ends by opening the Manager.
  void settle(std::string_view name) {
    if (name == "open_editor") {
      // The window is focused last: until then the launch thread still uses the app.
      EXPECT_TRUE(app.wait_until([&] {
        const auto entries = app.log.entries();
        return std::find(entries.begin(), entries.end(), "focus") != entries.end();
      }));
      EXPECT_EQ(app.window_specs().at(0).url, "index.html#signin");
    }
  }
  // The one answer of a call made just now.
  Result<Json> answer_of(const std::string& name, Json args) {
    // Counting first makes the new answer the one at index before, whether it arrives inline or
    // from a task thread.
    std::size_t before = answers.count();
    EXPECT_TRUE(call(name, std::move(args)));
    EXPECT_TRUE(answers.wait_for(before + 1));
    return answers.at(before).second;
  }
};

TEST(InvokeHandler, NamesMatchExactlyOrAreLeftToTheShell) {
  // Near misses by case, spacing, separator or prefix, plus other shell-style names. Each gets a
  // fresh rig, and none may be claimed or answered.
  for (const char* name : {"Open_url", "open_url ", " open_url", "OPEN_URL", "open-url", "", "app_mode",
                           "plugin:opener|open_url", "plugin:notification|notify", "plugin:autostart|enable",
                           "plugin:dialog|open", "listen", "unlisten", "apis"}) {
    SCOPED_TRACE(name);
    HandlerRig rig;
    EXPECT_FALSE(rig.call(name, {{"url", "https://ostrand.dev/"}}));
    EXPECT_EQ(rig.answers.count(), 0u);
  }
}

TEST(InvokeHandler, EveryOneOfTheFifteenIsHandledAndAnsweredOnce) {
  std::vector<std::string_view> names(kInlineCommands.begin(), kInlineCommands.end());
  names.insert(names.end(), kTaskCommands.begin(), kTaskCommands.end());
  ASSERT_EQ(names.size(), 15u);
  // Arguments that stop each command early or keep it harmless here.
  for (std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    HandlerRig rig;
    EXPECT_TRUE(rig.call(std::string(name), Json::object()));
    ASSERT_TRUE(rig.answers.wait_for(1));
    rig.settle(name);
    // Checked after settle, so a second answer sent late by open_editor's launch would show up
    // here.
    EXPECT_EQ(rig.answers.count(), 1u);
  }
}

TEST(InvokeHandler, InlineCommandsAnswerBeforeTheyReturn) {
  for (std::string_view name : kInlineCommands) {
    SCOPED_TRACE(std::string(name));
    HandlerRig rig;
    rig.call(std::string(name), Json::object());
    // Counted without waiting: an inline command must have answered before invoke_handler
    // returned.
    EXPECT_EQ(rig.answers.count(), 1u);
    rig.settle(name);
  }
}

TEST(InvokeHandler, ArgumentsAreReadByTypeAndNothingRunsOnAnError) {
  // The last four cases are not errors. With nothing stored, read_log_file gives an empty text,
  // app_mode_get gives null and autostart_get gives false, and an unknown argument is ignored.
  struct Case {
    const char* name;
    Json args;
    Result<Json> want;
  } cases[] = {
      {"app_mode_set", Json::object(), failure("missing argument \"mode\" for command app_mode_set")},
      {"app_mode_set", {{"mode", 1}}, failure("invalid argument \"mode\" for command app_mode_set: expected a text")},
      {"app_mode_set", {{"mode", nullptr}}, failure("invalid argument \"mode\" for command app_mode_set: expected a text")},
      {"app_mode_set", {{"mode", "Full"}}, failure("unknown mode Full")},
      {"app_mode_set", {{"mode", ""}}, failure("unknown mode ")},
      {"autostart_set", {{"enabled", "true"}},
       failure("invalid argument \"enabled\" for command autostart_set: expected true or false")},
      {"autostart_set", {{"enabled", 1}},
       failure("invalid argument \"enabled\" for command autostart_set: expected true or false")},
      {"autostart_set", Json::object(), failure("missing argument \"enabled\" for command autostart_set")},
      {"open_url", {{"url", 5}}, failure("invalid argument \"url\" for command open_url: expected a text")},
      {"open_url", Json::object(), failure("missing argument \"url\" for command open_url")},
      {"open_url", {{"url", "https://elsewhere.example/"}}, failure("That link isn't one Ostrand opens.")},
      {"cli_spawn", {{"args", Json::array({1})}},
       failure("invalid argument \"args\" for command cli_spawn: expected a list of texts")},
      {"cli_spawn", {{"args", "daemon"}},
       failure("invalid argument \"args\" for command cli_spawn: expected a list of texts")},
      {"cli_spawn", {{"args", Json::array()}}, failure(kNotAllowed)},
      {"cli_spawn", {{"args", Json::array({"rm", "-rf"})}}, failure(kNotAllowed)},
      {"cli", {{"args", Json::array({1})}},
       failure("invalid argument \"args\" for command cli: expected a list of texts")},
      {"cli", {{"args", Json::array({"daemon", nullptr})}},
       failure("invalid argument \"args\" for command cli: expected a list of texts")},
      {"cli", {{"args", Json::array()}}, failure(kNotAllowed)},
      {"api", {{"method", "GET"}}, failure("missing argument \"path\" for command api")},
      {"api", {{"path", "/api/state"}}, failure("missing argument \"method\" for command api")},
      {"api", {{"method", 1}, {"path", 2}}, failure("invalid argument \"method\" for command api: expected a text")},
      {"pick_folder", {{"start", 5}},
       failure("invalid argument \"start\" for command pick_folder: expected a text or null")},
      {"read_log_file", Json::object(), Json("")},
      {"app_mode_get", {{"ignored", 1}}, Json(nullptr)},
      {"editor_error", Json::object(), Json(nullptr)},
      {"autostart_get", Json::object(), Json(false)},
  };
  // Besides the answer, each case checks that no autostart call was made and that tray.json was
  // never written, so a rejected call leaves the settings untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    HandlerRig rig;
    EXPECT_EQ(rig.answer_of(c.name, c.args), c.want);
    EXPECT_TRUE(rig.app.autostart_calls().empty());
    EXPECT_FALSE(fs::exists(rig.home.config_dir() / "dev.ostrand.tray/tray.json"));
  }
}

TEST(InvokeHandler, SettingsCommandsReachTheSettings) {
  HandlerRig rig;
  // "other" is not an argument of app_mode_set and is ignored.
  EXPECT_EQ(rig.answer_of("app_mode_set", {{"mode", "full"}, {"other", true}}), Json(nullptr));
  EXPECT_EQ(rig.answer_of("app_mode_get", Json::object()), Json("full"));
  EXPECT_EQ(rig.answer_of("autostart_set", {{"enabled", true}}), Json(nullptr));
  EXPECT_EQ(rig.answer_of("autostart_get", Json::object()), Json(true));
  // The two getters added no autostart call; only the enable reached the app.
  EXPECT_EQ(rig.app.autostart_calls(), std::vector<std::string>{"enable"});
  // Once the app fails, the command answers with the app's own text.
  rig.app.autostart_error = "no autostart folder";
  EXPECT_EQ(rig.answer_of("autostart_set", {{"enabled", false}}), Result<Json>(failure("no autostart folder")));
}

TEST(InvokeHandler, ApiWithoutAPathSendsNothing) {
  HandlerRig rig;
  testkit::LoopbackAgent agent;
  agent.write_control_json(rig.home.data_dir());
  agent.on("GET", "/api/state", testkit::Reply{200, R"({"local":true})"});
  // Without a path the command fails before any request; the /api/state route ready on the agent
  // proves nothing was sent.
  EXPECT_FALSE(rig.answer_of("api", {{"method", "GET"}}));
  EXPECT_EQ(agent.request_count(), 0u);
  // With both it goes through, on its own thread.
  EXPECT_EQ(rig.answer_of("api", {{"method", "GET"}, {"path", "/api/state"}, {"body", nullptr}}),
            Json({{"local", true}}));
  EXPECT_EQ(agent.request_count(), 1u);
}

TEST(InvokeHandler, LocalStatusWithoutTheAgent) {
  HandlerRig rig;
  auto r = rig.answer_of("local_status", Json::object());
  ASSERT_TRUE(r);
  // No control file was written in this home, so nothing is running and nobody is signed in. The
  // expected text lists the keys in this order.
  EXPECT_EQ(dump_json(*r), R"({"daemonRunning":false,"deviceId":null,"loggedIn":false,"webOrigin":null})");
}

TEST(InvokeHandler, PickFolderStartsOnlyInAnExistingFolder) {
  HandlerRig rig;
  fs::path folder = rig.home.path() / "projects";
  fs::create_directories(folder);
  std::ofstream(rig.home.path() / "file.txt") << "x";
  // Only an existing folder reaches the dialog as its start; null, an empty text, a file and a
  // missing path all give none.
  struct Case {
    Json args;
    std::optional<fs::path> start;
  } cases[] = {
      {Json::object(), std::nullopt},
      {{{"start", nullptr}}, std::nullopt},
      {{{"start", ""}}, std::nullopt},
      {{{"start", (rig.home.path() / "file.txt").string()}}, std::nullopt},
      {{{"start", (rig.home.path() / "missing").string()}}, std::nullopt},
      {{{"start", folder.string()}}, folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // With choice cleared, every dialog in the loop cancels, so each answer is null.
    rig.app.choice = std::nullopt;
    EXPECT_EQ(rig.answer_of("pick_folder", c.args), Json(nullptr));  // cancelled
    ASSERT_FALSE(rig.app.starts().empty());
    EXPECT_EQ(rig.app.starts().back(), c.start);
  }
  // With a choice, the answer is the folder as text.
  rig.app.choice = folder;
  EXPECT_EQ(rig.answer_of("pick_folder", Json::object()), Json(folder.string()));
}

TEST(InvokeHandler, ATaskAnswersFromItsOwnThreadAfterTheHandlerReturned) {
  HandlerRig rig;
  std::vector<std::function<void()>> held;
  // Replaces the rig's starter with one that only keeps the work, so no task can run until the
  // test calls it.
  tray::testing::set_task_starter([&](std::function<void()> work) { held.push_back(std::move(work)); });
  for (std::string_view name : kTaskCommands) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(rig.call(std::string(name), Json::object()));
  }
  EXPECT_EQ(rig.answers.count(), 0u);
  ASSERT_EQ(held.size(), 4u);
  // Running the held work on this thread yields all four answers, after every handler call had
  // returned.
  for (auto& work : held) work();
  EXPECT_EQ(rig.answers.count(), 4u);
}

TEST(InvokeHandler, AThreadThatCannotBeMadeAnswersItsErrorText) {
  HandlerRig rig;
  // The expected text comes from the same kind of error that the starter throws.
  std::string text = std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what();
  tray::testing::set_task_starter(
      [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
  for (std::string_view name : kTaskCommands) {
    SCOPED_TRACE(std::string(name));
    std::size_t before = rig.answers.count();
    // These arguments let api and cli pass their argument checks, so each command gets as far as
    // starting its task.
    EXPECT_TRUE(rig.call(std::string(name), {{"method", "GET"}, {"path", "/api/state"}, {"args", {"status", "--json"}}}));
    // The command answered before invoke_handler returned, since there is no task thread left to
    // answer later.
    ASSERT_EQ(rig.answers.count(), before + 1);
    EXPECT_EQ(rig.answers.at(before).second, Result<Json>(failure(text)));
  }
}

// A stand-in for Node.js: "status" takes a while, everything else answers at once.
void write_slow_node(const fs::path& script) {
  // Run in place of the runtime. The first argument (the entry file) is shifted off. "status"
  // sleeps one second, prints slow and exits 3; anything else prints fast and exits 0.
  std::ofstream(script) << "#!/bin/sh\n"
                           "shift  # the entry\n"
                           "if [ \"$1\" = status ]; then sleep 1; echo slow; exit 3; fi\n"
                           "echo fast\n";
  // owner_all makes the script runnable.
  fs::permissions(script, fs::perms::owner_all);
}

TEST(InvokeHandler, CliCallsRunSideBySideAndAnswerAsTheyFinish) {
  HandlerRig rig;
  fs::path node = rig.home.path() / "node";
  fs::path entry = rig.home.path() / "ostrand.mjs";
  write_slow_node(node);
  std::ofstream(entry) << "// agent\n";
  ::setenv("OSTRAND_NODE", node.c_str(), 1);
  ::setenv("OSTRAND_CLI_ENTRY", entry.c_str(), 1);

  // Tagged by speed: the slow run starts first but must answer second.
  EXPECT_TRUE(rig.call("cli", {{"args", {"status", "--json"}}}, "slow"));
  EXPECT_EQ(rig.answers.count(), 0u);  // the handler did not wait for the run
  EXPECT_TRUE(rig.call("cli", {{"args", {"doctor", "--json"}}}, "fast"));
  ASSERT_TRUE(rig.answers.wait_for(2));
  auto first = rig.answers.at(0);
  auto second = rig.answers.at(1);
  // The fast call answers first, which shows the two runs did not wait for each other.
  EXPECT_EQ(first.first, "fast");
  ASSERT_TRUE(first.second);
  EXPECT_EQ(*first.second, Json({{"code", 0}, {"stdout", "fast\n"}, {"stderr", ""}}));
  EXPECT_EQ(second.first, "slow");
  ASSERT_TRUE(second.second);
  // The run's exit status and output come back as code, stdout and stderr.
  EXPECT_EQ(*second.second, Json({{"code", 3}, {"stdout", "slow\n"}, {"stderr", ""}}));
  ::unsetenv("OSTRAND_NODE");
  ::unsetenv("OSTRAND_CLI_ENTRY");
}

}  // namespace
}  // namespace ostrand::tray
