/*
 * Tests the entry point's pieces with fakes: the hidden-argument match, activation on a later
 * launch, run-event handling, delayed memory trims, the sized thread, and tray_program_main's
 * assembly. FakeShell's parts record each build and run instead of starting a real shell. Trim
 * tests replace the trim with a counter through testing::set_trim and restore the real one
 * afterwards, because those settings are shared across the whole process.
 */
#include "tray/entry.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "tray/status_fakes_test.h"

namespace ostrand::tray {
namespace {

namespace fs = std::filesystem;

// Only an exact "--hidden" in any position counts; changes of case, surrounding spaces, a suffix,
// an embedded NUL or a trailing invalid byte all miss, and an empty vector is false.
TEST(HiddenArg, ByteExactOverEveryArgument) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"ostrand-tray", "--hidden"}, true},
      {{"--hidden"}, true},  // the program path counts too
      {{"ostrand-tray", "x", "--hidden", "y"}, true},
      {{"ostrand-tray", "--HIDDEN"}, false},
      {{"ostrand-tray", "--Hidden"}, false},
      {{"ostrand-tray", " --hidden"}, false},
      {{"ostrand-tray", "--hidden "}, false},
      {{"ostrand-tray", "--hidden=1"}, false},
      {{"ostrand-tray", "-hidden"}, false},
      {{"ostrand-tray", std::string("--hidden\0", 9)}, false},
      {{"ostrand-tray", "\xff\xfe", "--hidden"}, true},  // invalid text elsewhere does not matter
      {{"ostrand-tray", "--hidden\xff"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The last argument labels each case; the empty vector gets an empty label rather than calling
    // back() on nothing.
    SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(has_hidden_arg(c.args), c.hidden);
  }
}

// mkdtemp replaces the XXXXXX with a unique name, and the directory is removed recursively on
// destruction, so each case starts with an empty config folder.
struct ConfigFolder {
  fs::path dir;
  ConfigFolder() {
    char tmpl[] = "/tmp/ostrand-entry-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~ConfigFolder() { fs::remove_all(dir); }
};

// The working directory argument is ignored, so "/somewhere/else" has no effect; activation is
// observed as exactly one window spec opening index.html.
TEST(SecondInstance, ActivatesUnlessTheLaterLaunchWasHidden) {
  struct Case {
    std::vector<std::string> args;
    bool activates;
  } cases[] = {
      {{"/usr/bin/ostrand-tray"}, true},
      {{"/usr/bin/ostrand-tray", "--hidden"}, false},
      {{"/usr/bin/ostrand-tray", "--HIDDEN"}, true},
      {{"--hidden"}, false},
      {{"/usr/bin/ostrand-tray", "--hidden "}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    testing::Rig rig;  // threads run inline, so an activation has happened on return
    ConfigFolder config;
    rig.app.set_config_dir(config.dir);
    on_second_instance(rig.app, c.args, "/somewhere/else");
    auto specs = rig.app.window_specs();
    // ASSERT ends the case when the count is wrong, before specs[0] is read.
    ASSERT_EQ(specs.size(), c.activates ? 1u : 0u);
    if (c.activates) {
      EXPECT_EQ(specs[0].url, "index.html");
    }
  }
}

// A zero delay lets trims finish quickly; the destructor puts back the empty function and
// kTrimDelay so later tests get the real trim.
struct TrimCounter {
  std::atomic<int> count{0};
  TrimCounter() {
    testing::set_trim([this] { ++count; }, std::chrono::milliseconds(0));
  }
  ~TrimCounter() { testing::set_trim({}, kTrimDelay); }
};

// Only an exit with no code is prevented; codes 0 and 3 pass through; a destroyed window of any
// label trims once; other events do nothing.
TEST(RunEvent, ExitsWithoutACodeAreRefusedAndDestroyedWindowsTrim) {
  using K = shell::RunEventKind;
  struct Case {
    const char* name;
    K kind;
    std::optional<int> code;
    std::string label;
    bool prevented;
    int trims;
  } cases[] = {
      {"exit without a code", K::exit_requested, std::nullopt, "", true, 0},
      {"exit with code 0", K::exit_requested, 0, "", false, 0},
      {"exit with code 3", K::exit_requested, 3, "", false, 0},
      {"main window destroyed", K::window_destroyed, std::nullopt, "main", false, 1},
      {"another window destroyed", K::window_destroyed, std::nullopt, "other", false, 1},
      {"anything else", K::other, std::nullopt, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh counter in each case starts the count at zero.
    TrimCounter trims;
    testing::FakeApp app;
    shell::RunEvent e{c.kind, c.code, c.label, false};
    on_run_event(app, e);
    EXPECT_EQ(e.prevent_exit, c.prevented);
    // Trims run on a detached thread, so an expected trim is waited for; for the other kinds
    // on_run_event starts no thread, so zero is checked at once.
    if (c.trims) {
      EXPECT_TRUE(app.wait_until([&] { return trims.count.load() == c.trims; }));
    } else {
      EXPECT_EQ(trims.count.load(), 0);
    }
    // Handling a run event never asks the app to exit.
    EXPECT_TRUE(app.exit_codes().empty());
  }
}

// Two calls start two threads, and each thread counts once.
TEST(TrimMemory, EveryCallGetsItsOwnThread) {
  TrimCounter trims;
  testing::FakeApp app;
  trim_memory_later();
  trim_memory_later();
  EXPECT_TRUE(app.wait_until([&] { return trims.count.load() == 2; }));
}

TEST(TrimMemory, WaitsItsPauseFirst) {
  std::atomic<int> count{0};
  testing::set_trim([&] { ++count; }, std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::time_point> done{};
  testing::set_trim(
      [&] {
        done = std::chrono::steady_clock::now();
        ++count;
      },
      std::chrono::milliseconds(300));
  trim_memory_later();
  // Checked immediately after the call, while the new thread is still in its 300 ms sleep.
  EXPECT_EQ(count.load(), 0);
  testing::FakeApp app;
  ASSERT_TRUE(app.wait_until([&] { return count.load() == 1; }));
  // The time is recorded by the trim itself and measured from before the call, so it includes the
  // whole pause.
  EXPECT_GE(done.load() - start, std::chrono::milliseconds(300));
  testing::set_trim({}, kTrimDelay);
}

// pthread_getattr_np reports the running thread's own stack; GE allows the system to round the
// size up.
TEST(SizedThread, RunsWithTheAskedStackAndIsWaitedFor) {
  std::size_t stack = 0;
  bool ran = false;
  auto r = run_on_sized_thread(kContextStackSize, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ran = true;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(ran);
  EXPECT_GE(stack, kContextStackSize);
}

// A 1-byte stack is rejected by pthread_attr_setstacksize, so a failure comes back without any
// thread being started.
TEST(SizedThread, AnImpossibleStackIsAFailureNotACrash) {
  auto r = run_on_sized_thread(1, [] {});
  EXPECT_FALSE(r);
}

// The shell's side of assembly, recorded.
struct FakeShell {
  // How many times tray_program_main called build and run; both stay 0 when session 0 returns
  // early.
  int builds = 0;
  int runs = 0;
  shell::Builder builder;
  shell::AppConfig config;
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  // When set, build records its arguments and then fails with this text.
  std::optional<std::string> build_error;

  // The lambdas capture this, so the FakeShell must outlive the parts it returns.
  ProgramParts parts(std::function<std::optional<std::uint32_t>()> session) {
    ProgramParts p;
    p.session_id = std::move(session);
    // The builder and config are kept so a test can inspect and call the handlers after
    // tray_program_main returns.
    p.build = [this](shell::Builder b, shell::AppConfig c) -> Result<std::shared_ptr<shell::App>> {
      ++builds;
      builder = std::move(b);
      config = std::move(c);
      if (build_error) return failure(*build_error);
      return std::shared_ptr<shell::App>(app);
    };
    // run only counts and returns, which lets tray_program_main reach its return 0 in tests.
    p.run = [this](const std::shared_ptr<shell::App>&) { ++runs; };
    p.page_interface = "PAGE";
    p.assets = &table();
    return p;
  }

  // Built once and shared by every test; the copy in the context-failure test changes only its own
  // csp.
  static const AssetTable& table() {
    static constexpr std::string_view windows[] = {"main"};
    static const AssetTable t = [] {
      AssetTable x;
      x.manifest.product_name = "Ostrand";
      x.manifest.identifier = "dev.ostrand.tray";
      x.manifest.global_page_interface = true;
      x.manifest.csp = "script-src 'self'";
      x.manifest.capability.windows = windows;
      return x;
    }();
    return t;
  }
};

// Only session 0 skips everything; a failed query (nullopt) and any other id build and run once.
TEST(ProgramMain, SessionZeroReturnsAtOnceAndTouchesNothing) {
  struct Case {
    std::optional<std::uint32_t> session;
    bool runs;
  } cases[] = {{0, false}, {1, true}, {std::nullopt, true}, {7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session ? std::to_string(*c.session) : "query failed");
    FakeShell shell;
    int rc = tray_program_main({"ostrand-tray"}, shell.parts([&] { return c.session; }));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(shell.builds, c.runs ? 1 : 0);
    EXPECT_EQ(shell.runs, c.runs ? 1 : 0);
  }
}

TEST(ProgramMain, HandsTheShellItsHandlersAndTheContext) {
  FakeShell shell;
  tray_program_main({"ostrand-tray"}, shell.parts([] { return std::nullopt; }));
  ASSERT_EQ(shell.builds, 1);
  EXPECT_EQ(shell.builder.autostart_args, std::vector<std::string>{"--hidden"});
  EXPECT_TRUE(shell.builder.on_second_instance);
  EXPECT_TRUE(shell.builder.invoke_handler);
  EXPECT_TRUE(shell.builder.setup);
  EXPECT_TRUE(shell.builder.on_run_event);
  EXPECT_TRUE(shell.builder.on_tray_icon_event);
  EXPECT_TRUE(shell.builder.on_menu_event);
  EXPECT_EQ(shell.config.identifier, "dev.ostrand.tray");
  EXPECT_EQ(shell.config.page_bridge_script, "PAGE");
  // The config's csp is the table's value with an extra source appended during context building.
  EXPECT_EQ(shell.config.csp, "script-src 'self' http://ipc.localhost");

  // The run-event handler given to the shell is this program's.
  shell::RunEvent e{shell::RunEventKind::exit_requested, std::nullopt, "", false};
  // The handler passed to the shell is on_run_event, so an exit with no code is refused.
  shell.builder.on_run_event(*shell.app, e);
  EXPECT_TRUE(e.prevent_exit);
  // An unknown command is left to the shell.
  bool answered = false;
  // An unknown command returns false and never calls its reply.
  EXPECT_FALSE(shell.builder.invoke_handler(
      *shell.app, {"nope", Json::object(), "main", [&](Result<Json>) { answered = true; }}));
  EXPECT_FALSE(answered);
}

TEST(ProgramMainDeathTest, AFailedBuildEndsTheProgramWithItsMessage) {
  // The threadsafe style runs the statement in a freshly started child process, which suits a
  // program that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeShell shell;
        shell.build_error = "no display";
        tray_program_main({"ostrand-tray"}, shell.parts([] { return std::nullopt; }));
      },
      ::testing::ExitedWithCode(70), "failed to build Ostrand tray: no display");
}

// Changing the copied table's csp makes the context fail to build; build is replaced with
// _exit(3), so a different exit code would show that the shell was reached.
TEST(ProgramMainDeathTest, AContextThatCannotBeBuiltEndsTheProgramBeforeTheShell) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeShell shell;
        ProgramParts p = shell.parts([] { return std::nullopt; });
        static AssetTable broken = FakeShell::table();
        broken.manifest.csp = "default-src 'self'";
        p.assets = &broken;
        p.build = [](shell::Builder, shell::AppConfig) -> Result<std::shared_ptr<shell::App>> {
          ::_exit(3);  // must not be reached
        };
        tray_program_main({"ostrand-tray"}, p);
      },
      ::testing::ExitedWithCode(70), "failed to build Ostrand tray");
}

}  // namespace
}  // namespace ostrand::tray
