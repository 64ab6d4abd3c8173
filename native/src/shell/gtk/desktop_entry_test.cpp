/*
 * Tests the Exec quoting, the entry text, the reading of the enabled state and the way
 * AutostartEntry handles its file. Results are checked against fixed tables and against two
 * outside readers. desktop-file-validate checks each written file, and GLib's GDesktopAppInfo
 * loads and launches it while a shell script records the argv it receives. The awkward_folders
 * list feeds both outside checks, so every quoting rule meets a real reader. Each test that
 * touches files works inside a fresh TempDir, which is removed at the end of its scope.
 */
#include "shell/gtk/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.h"
#include "platform/process.h"

namespace ostrand::shell::gtk {
namespace {

namespace fs = std::filesystem;

// A uniquely named folder under the system temp directory, made with mkdtemp and removed with
// everything in it when the object goes out of scope; removal errors land in an error_code, so the
// destructor does not throw.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "ostrand-autostart-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
    // std::string handed over through data().
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Quoting of a single argument, before "%" doubling and key-file escapes: "%" passes unchanged, a
// space, tab, quote, shell sign or empty string forces quotes, plain UTF-8 stays bare, and only
// the program path rows pass always=true.
TEST(ShellQuoteExecArgument, Table) {
  struct Case {
    std::string in;
    bool always;
    std::string out;
  } cases[] = {
      {"--hidden", false, "--hidden"},
      {"/usr/bin/ostrand-tray", true, R"("/usr/bin/ostrand-tray")"},
      {"/opt/My App/ostrand-tray", false, R"("/opt/My App/ostrand-tray")"},
      {"", false, R"("")"},
      {R"(a"b)", false, R"("a\"b")"},
      {"a`b", false, R"("a\`b")"},
      {"a$b", false, R"("a\$b")"},
      {R"(a\b)", false, R"("a\\b")"},
      {"it's", false, R"("it's")"},
      {"~/x", false, R"("~/x")"},
      {"a;b|c&d", false, R"("a;b|c&d")"},
      {"a<b>c*d?e#f(g)", false, R"x("a<b>c*d?e#f(g)")x"},
      {"tab\there", false, "\"tab\there\""},
      {"100%", false, "100%"},
      {"caf\xC3\xA9", false, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote_exec_argument(c.in, c.always), c.out);
  }
}

// Expected values are the raw file text, so every backslash that quoting added is doubled again by
// the key-file escape: a\b becomes "a\\b" once quoted and "a\\\\b" in the file, a newline is
// written as the two characters \n, and each "%" becomes "%%".
TEST(ShellExecValue, Table) {
  struct Case {
    std::vector<std::string> argv;
    std::string value;  // as written in the file
  } cases[] = {
      {{"/opt/ostrand/ostrand-tray", "--hidden"}, R"("/opt/ostrand/ostrand-tray" --hidden)"},
      {{"/opt/A B/ostrand-tray", "--hidden"}, R"("/opt/A B/ostrand-tray" --hidden)"},
      {{R"(/p/a\b)"}, R"("/p/a\\\\b")"},
      {{"/p/$x`y"}, R"("/p/\\$x\\`y")"},
      {{R"(/p/"q")"}, R"("/p/\\"q\\"")"},
      {{"/p/100%", "50%"}, R"("/p/100%%" 50%%)"},
      {{"/p/new\nline"}, R"("/p/new\nline")"},
      {{"/p/x", ""}, R"("/p/x" "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    auto v = exec_value(c.argv);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, c.value);
  }
}

// Messages are compared exactly: an empty argv is refused, 0xFF is not UTF-8, both 0x01 and DEL
// (0x7f) count as control characters, and the text names the program path apart from later
// arguments.
TEST(ShellExecValue, RefusesWhatAKeyFileCannotCarry) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{}, "no program to launch at login"},
      {{"/p/\xFF"}, "the program path is not UTF-8 text"},
      {{"/p/\x01x"}, "the program path holds a control character"},
      {{"/p/x", "a\x7f"}, "a launch argument holds a control character"},
  };
  for (const auto& c : cases) {
    auto v = exec_value(c.argv);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.error);
  }
}

TEST(ShellAutostartEntryText, ExactText) {
  auto text = autostart_entry_text("Ostrand", {"/opt/A B/ostrand-tray", "--hidden"});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Ostrand\n"
            "Exec=\"/opt/A B/ostrand-tray\" --hidden\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// Folder names that exercise every rule: a desktop that reads the entry must start exactly
// this program with exactly these arguments.
const std::vector<std::string> awkward_folders = {
    "plain",
    "with space",
    R"(dq"x" sq'y')",
    "dollar $HOME and `tick`",
    R"(back\slash \\ two)",
    "percent 100% %f %%",
    "shell ~;&|<>*?#()",
    "caf\xC3\xA9",
};

// Full path of desktop-file-validate on PATH, or an empty string when it is absent; the GLib
// string is copied before it is freed.
std::string validator() {
  gchar* found = g_find_program_in_path("desktop-file-validate");
  std::string out = found ? found : "";
  g_free(found);
  return out;
}

// A missing tool fails the test instead of skipping it. Every folder rewrites the same entry file,
// and a pass needs exit code 0 and no "error" anywhere on standard output.
TEST(ShellAutostartEntry, FilePassesDesktopFileValidate) {
  std::string tool = validator();
  ASSERT_FALSE(tool.empty()) << "desktop-file-validate is not installed (package desktop-file-utils)";
  TempDir dir;
  for (const std::string& folder : awkward_folders) {
    SCOPED_TRACE(folder);
    AutostartEntry entry(dir.path() / "autostart" / "Ostrand.desktop", "Ostrand",
                         {(dir.path() / folder / "ostrand-tray").string(), "--hidden"});
    ASSERT_TRUE(entry.enable());
    platform::ProcessSpec desc;
    desc.argv = {tool, entry.file().string()};
    auto run = platform::run_process(desc);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->code, 0) << run->out << run->err;
    EXPECT_EQ(run->out.find("error"), std::string::npos) << run->out;
  }
}

// Launch callback: stores the child's pid in the GPid passed as user data, so the test can wait
// for that child.
void record_pid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<GPid*>(data) = pid; }

TEST(ShellAutostartEntry, LaunchesTheProgramWithItsArguments) {
  TempDir dir;
  for (const std::string& folder : awkward_folders) {
    SCOPED_TRACE(folder);
    // GLib checks that the program exists before it undoes "%%", so it cannot load an entry
    // whose program path holds "%" at all; the entry itself is right (see the validator).
    if (folder.find('%') != std::string::npos) continue;
    fs::path program = dir.path() / folder / "ostrand-tray";
    fs::path out = dir.path() / "argv.out";
    fs::create_directories(program.parent_path());
    // The script writes $0 and then each argument, each followed by a NUL, into the file named by
    // OSTRAND_ARGV_OUT, so the recording can be compared byte for byte with argv.
    ASSERT_TRUE(write_file_atomic(program, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$OSTRAND_ARGV_OUT\"\n"));
    fs::permissions(program, fs::perms::owner_all);
    std::vector<std::string> argv{program.string(), "--hidden", "two words", "50%"};
    AutostartEntry entry(dir.path() / "autostart" / "Ostrand.desktop", "Ostrand", argv);
    ASSERT_TRUE(entry.enable());

    // Set in this process so the launched child inherits it and the script knows where to write.
    g_setenv("OSTRAND_ARGV_OUT", out.c_str(), TRUE);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.file().c_str());
    ASSERT_NE(info, nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the waitpid below, which collects its exit
    // status; no URIs and no launch context are given.
    gboolean launched = g_desktop_app_info_launch_uris_as_manager(info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                                                  nullptr, nullptr, record_pid, &pid, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error ? error->message : "");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto recorded = read_file(out);
    ASSERT_TRUE(recorded);
    std::string expected;
    // Each argument is followed by a NUL, as in the script's printf format; "50%" coming back as
    // written shows that GLib undid the "%%".
    for (const auto& a : argv) expected += a + '\0';
    EXPECT_EQ(*recorded, expected);
  }
}

// The parent folders config/autostart do not exist beforehand, so this also shows that enable
// creates them. A second enable leaves the same text, and disable on a missing file succeeds.
TEST(ShellAutostartEntry, EnableDisableIsEnabled) {
  TempDir dir;
  AutostartEntry entry(dir.path() / "config" / "autostart" / "Ostrand.desktop", "Ostrand",
                       {"/opt/A B/ostrand-tray", "--hidden"});
  EXPECT_EQ(entry.is_enabled(), Result<bool>(false));
  EXPECT_TRUE(entry.disable());  // nothing to remove
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(entry.is_enabled(), Result<bool>(true));
  EXPECT_EQ(read_file(entry.file()), *autostart_entry_text("Ostrand", {"/opt/A B/ostrand-tray", "--hidden"}));
  ASSERT_TRUE(entry.enable());  // again: same file
  EXPECT_EQ(entry.is_enabled(), Result<bool>(true));
  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(fs::exists(entry.file()));
  EXPECT_EQ(entry.is_enabled(), Result<bool>(false));
}

// Hidden=true wins over X-GNOME-Autostart-enabled=true, a non-boolean Hidden counts as not hidden,
// and no [Desktop Entry] group or no key file at all reads as off.
TEST(ShellAutostartEntry, ReadsAsOffWhenTheDesktopSwitchedItOff) {
  const std::string head = "[Desktop Entry]\nType=Application\nName=Ostrand\nExec=\"/p/x\" --hidden\n";
  struct Case {
    const char* name;
    std::string text;
    bool enabled;
  } cases[] = {
      {"ours", *autostart_entry_text("Ostrand", {"/p/x", "--hidden"}), true},
      {"no flags", head, true},
      {"hidden", head + "Hidden=true\n", false},
      {"hidden false", head + "Hidden=false\n", true},
      {"gnome off", head + "X-GNOME-Autostart-enabled=false\n", false},
      {"gnome on", head + "X-GNOME-Autostart-enabled=true\n", true},
      {"gnome off after ours", *autostart_entry_text("Ostrand", {"/p/x", "--hidden"}) + "X-GNOME-Autostart-enabled=false\n", false},
      {"both", head + "Hidden=true\nX-GNOME-Autostart-enabled=true\n", false},
      {"not a boolean", head + "Hidden=perhaps\n", true},
      {"other group only", "[Other]\nHidden=false\n", false},
      {"not a key file", "just text", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry_is_enabled(c.text), c.enabled);
    // A fresh folder per case, so each file starts from exactly that case's text.
    TempDir dir;
    AutostartEntry entry(dir.path() / "Ostrand.desktop", "Ostrand", {"/p/x", "--hidden"});
    ASSERT_TRUE(write_file_atomic(entry.file(), c.text));
    EXPECT_EQ(entry.is_enabled(), Result<bool>(c.enabled));
    // Switching it on writes an entry that every desktop starts.
    ASSERT_TRUE(entry.enable());
    EXPECT_EQ(entry.is_enabled(), Result<bool>(true));
    EXPECT_EQ(read_file(entry.file()), *autostart_entry_text("Ostrand", {"/p/x", "--hidden"}));
  }
}

// A plain file where the config folder should be makes folder creation fail with a message that
// starts "cannot create <autostart folder>: ", and is_enabled then reads false rather than
// failing.
TEST(ShellAutostartEntry, FailuresAreTexts) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / "config", "a file where the folder should be"));
  AutostartEntry entry(dir.path() / "config" / "autostart" / "Ostrand.desktop", "Ostrand", {"/p/x", "--hidden"});
  auto enabled = entry.enable();
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().starts_with("cannot create " + (dir.path() / "config" / "autostart").string() + ": "))
      << enabled.error();
  EXPECT_EQ(entry.is_enabled(), Result<bool>(false));

  // A program path that exec_value refuses comes back behind the "cannot write the launch-at-login
  // entry: " prefix, and no file is left behind.
  AutostartEntry bad(dir.path() / "autostart" / "Ostrand.desktop", "Ostrand", {"/p/\xFF"});
  auto refused = bad.enable();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot write the launch-at-login entry: the program path is not UTF-8 text");
  EXPECT_FALSE(fs::exists(bad.file()));
}

}  // namespace
}  // namespace ostrand::shell::gtk
