#include "tray/runtime_setup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "fixtures/temp_home.h"
#include "tray/cli_runner.h"
#include "tray/cli_test_util.h"
#include "tray/local_api.h"
#include "tray/texts.h"

namespace ostrand::tray {
namespace {

using namespace std::chrono_literals;
using testkit::TempHome;
using test::ScopedEnv;
using test::write_script;

std::string file_text(const std::filesystem::path& p) { return testkit::read_file(p).value_or("<missing>"); }

// ---------------------------------------------------------------------------------------------
// The scripts themselves.

TEST(SetupScripts, EmbeddedCopiesMatchTheScriptFiles) {
  const auto dir = test::source_dir() / "native" / "src" / "tray" / "scripts";
  EXPECT_EQ(file_text(dir / "setup.ps1"), SETUP_SCRIPT);
  EXPECT_EQ(file_text(dir / "setup.sh"), SETUP_SCRIPT_SH);
}

TEST(SetupScripts, StaticChecks) {
  for (std::string_view script : {SETUP_SCRIPT, SETUP_SCRIPT_SH}) {
    EXPECT_EQ(script.find('\r'), std::string_view::npos);
    EXPECT_TRUE(is_valid_utf8(script));
    for (std::string_view text :
         {"couldn't find Node ", "Node download failed its checksum",
          "# The daemon's named alias too, or its next start would re-link node back to the old binary.\n"}) {
      EXPECT_NE(script.find(text), std::string_view::npos) << text;
    }
    EXPECT_EQ(script.find("--insecure"), std::string_view::npos);
    EXPECT_EQ(script.find(" -k "), std::string_view::npos);
  }
  EXPECT_NE(SETUP_SCRIPT.find("# A running daemon holds node.exe open: Windows lets it be renamed, not overwritten.\n"),
            std::string_view::npos);
  EXPECT_NE(SETUP_SCRIPT.find("$ErrorActionPreference = 'Stop'"), std::string_view::npos);
  EXPECT_NE(SETUP_SCRIPT.find("$ProgressPreference = 'SilentlyContinue'"), std::string_view::npos);
  EXPECT_NE(SETUP_SCRIPT.find("[Net.SecurityProtocolType]::Tls12"), std::string_view::npos);
  EXPECT_NE(SETUP_SCRIPT.find("-UseBasicParsing"), std::string_view::npos);
  EXPECT_NE(SETUP_SCRIPT.find("Get-FileHash"), std::string_view::npos);
  EXPECT_NE(SETUP_SCRIPT.find("$nodeDist = '" + std::string(kNodeDistOrigin) + "'"), std::string_view::npos);
  // Its one plain-http origin is the loopback mirror of the tests, by the same rule as the sh twin.
  EXPECT_NE(SETUP_SCRIPT.find(R"(-cmatch '^http://127\.0\.0\.1:[0-9]+(/|\z)')"), std::string_view::npos);
  EXPECT_NE(SETUP_SCRIPT.find(R"(throw "refusing to download from $origin")"), std::string_view::npos);
  constexpr std::string_view kLoopbackPattern = R"(http://127\.0\.0\.1:[0-9]+(/|\z))";
  for (std::size_t at = SETUP_SCRIPT.find("http://"); at != std::string_view::npos; at = SETUP_SCRIPT.find("http://", at + 1))
    EXPECT_EQ(SETUP_SCRIPT.substr(at, kLoopbackPattern.size()), kLoopbackPattern);
  // Every download goes through the checked fetch.
  const auto fetch_at = SETUP_SCRIPT.find("function Invoke-Fetch");
  ASSERT_NE(fetch_at, std::string_view::npos);
  const auto fetch_end = SETUP_SCRIPT.find("\n}\n", fetch_at);
  for (std::size_t at = SETUP_SCRIPT.find("Invoke-WebRequest"); at != std::string_view::npos;
       at = SETUP_SCRIPT.find("Invoke-WebRequest", at + 1))
    EXPECT_TRUE(at > fetch_at && at < fetch_end) << SETUP_SCRIPT.substr(at, 80);
  EXPECT_NE(SETUP_SCRIPT.find("\"$agent.part\""), std::string_view::npos);
  // The sh twin: HTTPS only, redirects included, and no curl configuration file can loosen it.
  EXPECT_NE(SETUP_SCRIPT_SH.find("curl -q -fsS -L --proto =https --proto-redir =https --tlsv1.2"), std::string_view::npos);
  EXPECT_EQ(std::string_view(kNodeDistOrigin).substr(0, 8), "https://");
  EXPECT_EQ(std::string_view(SERVICE_ORIGIN).substr(0, 8), "https://");
  EXPECT_NE(std::string_view(SERVICE_ORIGIN).back(), '/');
}

TEST(SetupScripts, Base64AndUtf16) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"}};
  for (const auto& [in, out] : vectors) EXPECT_EQ(base64_encode(in), out);
  EXPECT_EQ(utf16le_bytes("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            std::string("a\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE", 10));
  EXPECT_EQ(utf16le_bytes("\xFF"), std::string("\xFD\xFF", 2));
}

TEST(SetupScripts, EncodedCommandDecodesBackWithSystemTools) {
  TempHome home;
  const auto encoded = home.path() / "encoded";
  testkit::write_file(encoded, encode_powershell_command(SETUP_SCRIPT));
  EXPECT_EQ(encode_powershell_command(SETUP_SCRIPT).find_first_of("\n\r"), std::string::npos);
  auto decoded = platform::run_process(
      {.argv = {"/bin/sh", "-c", "base64 -d <\"$1\" | iconv -f UTF-16LE -t UTF-8", "sh", encoded.string()},
       .env = {},
       .cwd = std::nullopt});
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->code, 0) << decoded->err;
  EXPECT_EQ(decoded->out, SETUP_SCRIPT);
}

TEST(SetupScripts, ProcessDescription) {
  TempHome home;
  const auto desc = setup_script_process();
  ASSERT_EQ(desc.argv.size(), 4u);
  EXPECT_EQ(desc.argv[0], "/bin/sh");
  EXPECT_EQ(desc.argv[1], "-c");
  EXPECT_EQ(desc.argv[2], SETUP_SCRIPT_SH);
  std::map<std::string, std::optional<std::string>> vars(desc.env.begin(), desc.env.end());
  EXPECT_EQ(vars.at("OSTRAND_HOST"), SERVICE_ORIGIN);
  EXPECT_EQ(vars.at("NODE_MAJOR"), "24");
  EXPECT_EQ(vars.at("FORCE_COLOR"), "0");
  EXPECT_EQ(vars.at("OSTRAND_NODE_DIST"), kNodeDistOrigin);
  EXPECT_EQ(vars.at("HOME"), home.path().string());
  EXPECT_EQ(desc.out, platform::Output::discard);
  EXPECT_EQ(desc.err, platform::Output::pipe);
}

// ---------------------------------------------------------------------------------------------
// ensure_runtime's decisions, with a fake interpreter in place of the script.

struct FakeClock {
  std::chrono::steady_clock::time_point steady{std::chrono::steady_clock::time_point{} + 1000h};
  std::filesystem::file_time_type file{std::filesystem::file_time_type::clock::now()};
};

struct SetupFixture : ::testing::Test {
  TempHome home;
  ScopedEnv env;
  FakeClock clock;
  RuntimeSetupGuard guard;
  std::filesystem::path log = home.path() / "runs.log";
  std::filesystem::path knobs = home.path() / "knobs";
  std::filesystem::path interpreter;
  RuntimeSetupSeams seams;

  SetupFixture() {
    env.set("OSTRAND_NODE", std::nullopt).set("OSTRAND_CLI_ENTRY", std::nullopt);
    env.set("PATH", (home.path() / "no-node-here").string());
    std::filesystem::create_directories(knobs);
    // Logs its run and environment, then does what the knob files say.
    interpreter = write_script(home.path() / "fake-interpreter",
                               "PATH=/usr/bin:/bin\n"
                               "printf 'run host=%s major=%s color=%s\\n' \"$OSTRAND_HOST\" \"$NODE_MAJOR\" "
                               "\"$FORCE_COLOR\" >>'" + log.string() + "'\n"
                               "k='" + knobs.string() + "'\n"
                               "head -c 300000 /dev/zero\n"
                               "[ -f \"$k/wait\" ] && while [ ! -e \"$k/go\" ]; do sleep 0.02; done\n"
                               "[ -f \"$k/install\" ] && mkdir -p \"$HOME/.ostrand/bin\" && : >\"$HOME/.ostrand/bin/ostrand.mjs\"\n"
                               "[ -f \"$k/stderr\" ] && cat \"$k/stderr\" >&2\n"
                               "[ -f \"$k/exit\" ] && exit \"$(cat \"$k/exit\")\"\n"
                               "exit 0\n");
    seams.steady_now = [this] { return clock.steady; };
    seams.file_now = [this] { return clock.file; };
    seams.script_process = [this] {
      auto desc = setup_script_process();
      desc.argv = {interpreter.string()};
      return desc;
    };
  }
  int runs() const {
    const auto text = testkit::read_file(log).value_or("");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  void knob(const std::string& name, const std::string& value) { testkit::write_file(knobs / name, value); }
  void place_script() { testkit::write_file(home.data_dir() / "bin" / "ostrand.mjs", "//\n"); }
  void place_runtime_node() { write_script(home.data_dir() / "runtime" / "node", "exit 0\n"); }
  // node.version written `age` before the injected present.
  void place_version(std::chrono::nanoseconds age) {
    const auto p = home.data_dir() / "runtime" / "node.version";
    testkit::write_file(p, "v24.1.0\n");
    std::filesystem::last_write_time(p, clock.file - age);
  }
};

TEST_F(SetupFixture, DecisionTable) {
  constexpr std::chrono::nanoseconds kMissing{-1};
  struct Case {
    const char* name;
    bool script;
    bool runtime_node;
    std::chrono::nanoseconds version_age;  // kMissing: no node.version
    bool ostrand_node;
    bool runs;
  };
  const Case cases[] = {
      {"nothing at all", false, false, kMissing, false, true},
      {"script, node from OSTRAND_NODE", true, false, kMissing, true, false},
      {"script, no node anywhere", true, false, kMissing, false, true},
      {"script, runtime node, no version", true, true, kMissing, false, false},
      {"script, runtime node, 604800 s", true, true, 604800s, false, false},
      {"script, runtime node, 604800 s + 100 ns", true, true, 604800s + 100ns, false, true},
      {"script, runtime node, 604801 s", true, true, 604801s, false, true},
      {"script, runtime node, future", true, true, -3600s, false, false},
      {"script, runtime node, 604801 s, OSTRAND_NODE", true, true, 604801s, true, true},
      {"no script, runtime node, fresh version", false, true, 10s, false, true},
      {"no script, OSTRAND_NODE", false, false, kMissing, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.data_dir());
    std::filesystem::remove(log);
    std::filesystem::create_directories(home.data_dir());
    if (c.script) place_script();
    if (c.runtime_node) place_runtime_node();
    if (c.version_age != kMissing) place_version(c.version_age);
    env.set("OSTRAND_NODE", c.ostrand_node ? std::optional<std::string>("/elsewhere/node") : std::nullopt);
    const auto r = ensure_runtime(guard, seams);
    EXPECT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(runs(), c.runs ? 1 : 0);
  }
  EXPECT_EQ(file_text(log), "run host=https://ostrand.dev major=24 color=0\n");
}

TEST_F(SetupFixture, OutcomesAndThrottle) {
  // Nothing usable, the run fails: the message with the trimmed, decoded stderr.
  knob("exit", "1");
  knob("stderr", "\n  couldn't find Node 24 \xFF\n\n");
  auto r = ensure_runtime(guard, seams);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kSetupFailed) + "couldn't find Node 24 \xEF\xBF\xBD");
  ASSERT_TRUE(guard.last_failure.has_value());
  EXPECT_EQ(*guard.last_failure, clock.steady);
  const auto failed_at = clock.steady;

  // Fewer than 60 whole seconds later: refused without a run.
  for (auto later : {0ms, 59000ms, 59999ms}) {
    clock.steady = failed_at + later;
    r = ensure_runtime(guard, seams);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kCliMissing);
  }
  EXPECT_EQ(runs(), 1);

  // At 60 s it runs again; an empty stderr leaves the message ending in ". ".
  std::filesystem::remove(knobs / "stderr");
  clock.steady = failed_at + 60s;
  r = ensure_runtime(guard, seams);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kSetupFailed);
  EXPECT_EQ(runs(), 2);

  // A success clears the throttle.
  std::filesystem::remove(knobs / "exit");
  clock.steady += 61s;
  EXPECT_TRUE(ensure_runtime(guard, seams).has_value());
  EXPECT_FALSE(guard.last_failure.has_value());
  EXPECT_EQ(runs(), 3);
}

TEST_F(SetupFixture, FailureWithUsableInstallationCountsAsSuccess) {
  place_script();
  place_runtime_node();
  place_version(604801s);
  knob("exit", "2");
  knob("stderr", "offline");
  EXPECT_TRUE(ensure_runtime(guard, seams).has_value());
  EXPECT_EQ(runs(), 1);
  ASSERT_TRUE(guard.last_failure.has_value());
  clock.steady += 30s;
  const auto r = ensure_runtime(guard, seams);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kCliMissing);
  EXPECT_EQ(runs(), 1);
}

TEST_F(SetupFixture, InterpreterThatCannotStartSetsNoThrottle) {
  seams.script_process = [this] {
    auto desc = setup_script_process();
    desc.argv = {(home.path() / "no-such-interpreter").string()};
    return desc;
  };
  const auto r = ensure_runtime(guard, seams);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
  EXPECT_FALSE(guard.last_failure.has_value());
}

TEST_F(SetupFixture, SecondRequestDuringARunIsRefusedAtOnce) {
  knob("wait", "");
  knob("install", "");
  auto first = std::async(std::launch::async, [this] { return ensure_runtime(guard, seams); });
  while (runs() == 0) std::this_thread::sleep_for(5ms);
  const auto second = ensure_runtime(guard, seams);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), kCliMissing);
  // It answered without waiting: the first run still holds the lock and waits for "go".
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  knob("go", "");
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(runs(), 1);
}

TEST_F(SetupFixture, ThreadBodyWritesItsErrorToStderr) {
  std::lock_guard held(RUNTIME_SETUP().mutex);
  ::testing::internal::CaptureStderr();
  ensure_runtime_thread();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "cli-missing\n");
}

// ---------------------------------------------------------------------------------------------
// The sh script end to end, against a plain-http mirror on 127.0.0.1.

class Mirror {
 public:
  Mirror() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("mirror: bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("mirror: pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~Mirror() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  void put(const std::string& path, std::string body) {
    std::lock_guard l(m_);
    files_[path] = std::move(body);
  }
  std::vector<std::string> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::optional<std::string> body;
      {
        std::lock_guard l(m_);
        requests_.push_back(path);
        if (auto it = files_.find(path); it != files_.end()) body = it->second;
      }
      std::string reply = body ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) +
                                     "\r\nConnection: close\r\n\r\n" + *body
                               : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      for (std::size_t off = 0; off < reply.size();) {
        const ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_;
};

std::string run_text(const std::vector<std::string>& argv) {
  auto r = platform::run_process({.argv = argv, .env = {}, .cwd = std::nullopt});
  if (!r || r->code != 0) throw std::runtime_error("command failed: " + argv.at(0) + (r ? r->err : r.error()));
  return r->out;
}

std::string arch_name() {
  const auto m = run_text({"/bin/sh", "-c", "uname -m"});
  return m.starts_with("aarch64") || m.starts_with("arm64") ? "arm64" : "x64";
}

struct ScriptFixture : ::testing::Test {
  TempHome home;
  ScopedEnv env;
  Mirror mirror;
  RuntimeSetupGuard guard;
  RuntimeSetupSeams seams;
  std::filesystem::path tmp = home.path() / "tmp";
  std::filesystem::path runtime = home.data_dir() / "runtime";
  std::filesystem::path agent = home.data_dir() / "bin" / "ostrand.mjs";
  std::string node_host;
  std::string standin;

  ScriptFixture() {
    std::filesystem::create_directories(tmp);
    env.set("TMPDIR", tmp.string()).set("OSTRAND_API_URL", std::nullopt);
    env.set("OSTRAND_NODE", std::nullopt).set("OSTRAND_CLI_ENTRY", std::nullopt);
    node_host = run_text({"/bin/sh", "-c", "command -v node"});
    while (!node_host.empty() && node_host.back() == '\n') node_host.pop_back();
    standin = file_text(test::source_dir() / "agent-standin" / "ostrand.mjs");
    mirror.put("/ostrand.mjs", standin);
    seams.script_process = [this] {
      auto desc = setup_script_process();
      desc.env.emplace_back("OSTRAND_HOST", mirror.origin());
      desc.env.emplace_back("OSTRAND_NODE_DIST", mirror.origin());
      return desc;
    };
  }

  // A release whose node runs the machine's own Node.js, packed as the distribution packs it.
  std::string release(const std::string& version, const std::string& marker) {
    const std::string name = "node-" + version + "-linux-" + arch_name();
    const auto stage = home.path() / ("pack-" + version + marker);
    write_script(stage / name / "bin" / "node", "# " + marker + "\nexec '" + node_host + "' \"$@\"\n");
    testkit::write_file(stage / name / "README.md", "not extracted\n");
    const auto tarball = stage / (name + ".tar.gz");
    run_text({"/bin/tar", "-czf", tarball.string(), "-C", stage.string(), name});
    return file_text(tarball);
  }
  std::string sha256(const std::string& bytes) {
    const auto f = home.path() / "hash-me";
    testkit::write_file(f, bytes);
    return run_text({"/bin/sh", "-c", "sha256sum \"$1\" | cut -d' ' -f1", "sh", f.string()}).substr(0, 64);
  }
  void publish(const std::string& version, const std::string& marker, bool good_sum = true) {
    const std::string name = "node-" + version + "-linux-" + arch_name() + ".tar.gz";
    const auto bytes = release(version, marker);
    mirror.put("/dist/" + version + "/" + name, bytes);
    std::string sum = sha256(bytes);
    if (!good_sum) sum[0] = sum[0] == '0' ? '1' : '0';
    mirror.put("/dist/" + version + "/SHASUMS256.txt",
               std::string(64, 'a') + "  node-" + version + "-win-x64.zip\n" + sum + "  " + name + "\n" +
                   std::string(64, 'b') + "  " + name + ".asc\n");
  }
  void index(const std::vector<std::string>& versions) {
    std::string j = "[\n";
    for (std::size_t i = 0; i < versions.size(); ++i)
      j += std::string(i ? ",\n" : "") + "{\"version\":\"" + versions[i] + "\",\"date\":\"2025-01-01\",\"files\":[]}";
    mirror.put("/dist/index.json", j + "\n]\n");
  }
  bool tmp_is_empty() const { return std::filesystem::is_empty(tmp); }
  int count(const std::string& path) const {
    const auto r = mirror.requests();
    return static_cast<int>(std::count(r.begin(), r.end(), path));
  }
};

TEST_F(ScriptFixture, FreshInstall) {
  index({"v25.2.0", "v24.11.1", "v24.10.0", "v22.1.0"});
  publish("v24.11.1", "good");
  const auto r = ensure_runtime(guard, seams);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_NE(file_text(runtime / "node").find("# good"), std::string::npos);
  EXPECT_EQ(file_text(runtime / "node.version"), "v24.11.1\n");
  EXPECT_EQ(file_text(agent), standin);
  EXPECT_FALSE(std::filesystem::exists(agent.string() + ".part"));
  EXPECT_FALSE(std::filesystem::exists(runtime / "README.md"));
  // The agent's own set-up ran under the runtime's node, told the service origin.
  const auto agent_json = parse_json(file_text(home.data_dir() / "agent.json"));
  ASSERT_TRUE(agent_json.has_value());
  EXPECT_EQ((*agent_json)["apiUrl"], mirror.origin());
  EXPECT_TRUE(tmp_is_empty());
  EXPECT_FALSE(guard.last_failure.has_value());
  // Now usable: the next request runs nothing.
  const auto before = mirror.requests().size();
  EXPECT_TRUE(ensure_runtime(guard, seams).has_value());
  EXPECT_EQ(mirror.requests().size(), before);
  EXPECT_EQ(find_node(), runtime / "node");
}

TEST_F(ScriptFixture, ChecksumMismatchLeavesNothingInstalled) {
  index({"v24.11.1"});
  publish("v24.11.1", "tampered", /*good_sum=*/false);
  const auto r = ensure_runtime(guard, seams);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kSetupFailed) + "Node download failed its checksum");
  EXPECT_FALSE(std::filesystem::exists(runtime / "node"));
  EXPECT_FALSE(std::filesystem::exists(runtime / "node.version"));
  EXPECT_FALSE(std::filesystem::exists(agent));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ScriptFixture, ChecksumListWithoutTheArchive) {
  index({"v24.11.1"});
  publish("v24.11.1", "x");
  mirror.put("/dist/v24.11.1/SHASUMS256.txt", std::string(64, 'a') + "  node-v24.11.1-linux-" + arch_name() +
                                                  ".tar.gz.asc\n");
  const auto r = ensure_runtime(guard, seams);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kSetupFailed) + "Node download failed its checksum");
}

TEST_F(ScriptFixture, NoReleaseOfTheMajorVersion) {
  index({"v25.0.0", "v23.9.0", "v240.0.0"});
  const auto r = ensure_runtime(guard, seams);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kSetupFailed) + "couldn't find Node 24");
}

TEST_F(ScriptFixture, StaleCheckWithSameVersionInOtherCaseDownloadsNoNode) {
  index({"V24.11.1"});
  write_script(runtime / "node", "exec '" + node_host + "' \"$@\"\n");
  testkit::write_file(runtime / "node.version", "  v24.11.1 \r\n");
  std::filesystem::last_write_time(runtime / "node.version",
                                   std::filesystem::file_time_type::clock::now() - 8 * 24h);
  const auto r = ensure_runtime(guard, seams);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(count("/dist/index.json"), 1);
  for (const auto& path : mirror.requests()) EXPECT_FALSE(path.ends_with(".tar.gz")) << path;
  EXPECT_EQ(file_text(runtime / "node.version"), "V24.11.1\n");
  EXPECT_EQ(file_text(agent), standin);
}

TEST_F(ScriptFixture, UpdateKeepsTheOldBinariesAside) {
  index({"v24.12.0"});
  publish("v24.12.0", "new");
  write_script(runtime / "node", "# old\nexec '" + node_host + "' \"$@\"\n");
  testkit::write_file(runtime / "ostrand-daemon", "old daemon copy");
  testkit::write_file(runtime / "node.version", "v24.11.1\n");
  std::filesystem::last_write_time(runtime / "node.version",
                                   std::filesystem::file_time_type::clock::now() - 8 * 24h);
  testkit::write_file(agent, standin);
  const auto r = ensure_runtime(guard, seams);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_NE(file_text(runtime / "node").find("# new"), std::string::npos);
  EXPECT_NE(file_text(runtime / "node.old").find("# old"), std::string::npos);
  EXPECT_EQ(file_text(runtime / "ostrand-daemon.old"), "old daemon copy");
  EXPECT_EQ(file_text(runtime / "ostrand-daemon"), file_text(runtime / "node"));
  EXPECT_EQ(file_text(runtime / "node.version"), "v24.12.0\n");
  EXPECT_EQ(count("/ostrand.mjs"), 0);  // an installed agent script is never fetched again
}

TEST_F(ScriptFixture, NodeWithoutVersionFileIsLeftAlone) {
  write_script(runtime / "node", "exec '" + node_host + "' \"$@\"\n");
  // No script yet, so a run is needed, but the hand-placed node is never looked at.
  const auto r = ensure_runtime(guard, seams);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(count("/dist/index.json"), 0);
  EXPECT_EQ(file_text(agent), standin);
}

TEST_F(ScriptFixture, AgentSetupFailureGivesItsCodeAndText) {
  index({"v24.11.1"});
  publish("v24.11.1", "good");
  mirror.put("/ostrand.mjs", "process.stderr.write('setup broke\\n'); process.exit(7);\n");
  const auto desc = seams.script_process();
  auto child = platform::run_process(desc);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->code, 7);
  std::filesystem::remove(agent);
  const auto r = ensure_runtime(guard, seams);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kSetupFailed) + "setup broke");
}

TEST_F(ScriptFixture, FailedAgentDownloadIsNeverRenamed) {
  index({"v24.11.1"});
  publish("v24.11.1", "good");
  // The agent script's origin answers 404.
  seams.script_process = [this] {
    auto desc = setup_script_process();
    desc.env.emplace_back("OSTRAND_HOST", mirror.origin() + "/missing");
    desc.env.emplace_back("OSTRAND_NODE_DIST", mirror.origin());
    return desc;
  };
  const auto r = ensure_runtime(guard, seams);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
  EXPECT_FALSE(std::filesystem::exists(agent));
}

TEST_F(ScriptFixture, RefusesOriginsThatAreNeitherHttpsNorTheLoopbackMirror) {
  // The loopback mirror is "http://127.0.0.1:", a port in digits, and then "/" or the end: what
  // merely starts like it may name another host (user info) or be no port at all.
  for (const std::string& origin : std::initializer_list<std::string>{
           "http://example.invalid", "ftp://127.0.0.1:1", "http://127.0.0.2:80", "file://",
        "http://127.0.0.1:9@localhost:" + std::to_string(mirror.port()), "http://127.0.0.1:", "http://127.0.0.1:x/",
        "http://127.0.0.1:9x", "http://127.0.0.1:+9", "http://127.0.0.1:9:9", "http://127.0.0.1:9\\@localhost"}) {
    SCOPED_TRACE(origin);
    RuntimeSetupGuard fresh;
    seams.script_process = [&] {
      auto desc = setup_script_process();
      desc.env.emplace_back("OSTRAND_NODE_DIST", origin);
      return desc;
    };
    const auto r = ensure_runtime(fresh, seams);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string(kSetupFailed) + "refusing to download from " + origin);
  }
  EXPECT_TRUE(mirror.requests().empty());
}

}  // namespace
}  // namespace ostrand::tray
