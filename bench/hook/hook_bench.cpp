// Times the hook against an instantly answering loopback agent, in two parts:
// - small: one typical event end to end (process start to exit), beside curl posting the same
//   body and the floor program (bench/hook/floor.c), in pairs, in the same run;
// - large: 1, 10 and 50 MB events, from the end of the input (the pipe closed) to the POST fully
//   received by the agent, beside a Node.js hook script doing the same work.
// Peak memory comes from /usr/bin/time, whose own fork leaves the figure clean; wait4() is the
// fallback, and it counts this runner's own size too (posix_spawn shares our memory until exec).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/loopback_agent.h"
#include "fixtures/temp_home.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double ms;
  long rss_kib;
  int code;
};

Sample run(const std::vector<std::string>& args, const std::string& stdin_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const auto start = Clock::now();
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::perror(args[0].c_str());
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&fa);
  return {ms, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Largest peak RSS over a few runs, in KiB, measured by /usr/bin/time; none without it.
std::optional<long> peak_rss_by_time(std::vector<std::string> args, const std::string& stdin_path,
                                     const std::filesystem::path& scratch) {
  if (access("/usr/bin/time", X_OK) != 0) return std::nullopt;
  const std::string out = (scratch / "rss.txt").string();
  args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", out});
  long peak = 0;
  for (int i = 0; i < 10; ++i) {
    run(args, stdin_path);
    std::ifstream f(out);
    long kib = 0;
    f >> kib;
    peak = std::max(peak, kib);
  }
  return peak;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}


// A PostToolUse event whose tool result is about `size` bytes of text: mostly ASCII, with
// non-ASCII text and escapes throughout, keys not in sorted order.
std::string large_event(std::size_t size) {
  const std::string line =
      R"(src/module/file_0042.cpp:118:  warning: unused variable \u0027x\u0027 [-Wunused]\n)"
      R"(    ça marche — naïve café, 日本語のテキスト, emoji 😀 \ud83d\ude80\t\"quoted\" back\\slash\n)";
  std::string event =
      R"({"tool_response":{"stdout":")";
  while (event.size() < size) event += line;
  event += R"(","stderr":"","interrupted":false,"isImage":false},"session_id":"8f1c2b4e-5d6a-4b7c-9e0f-1a2b3c4d5e6f",)"
           R"("transcript_path":"/home/u/.claude/projects/p/8f1c2b4e.jsonl","cwd":"/home/u/src/project",)"
           R"("permission_mode":"default","hook_event_name":"PostToolUse","tool_name":"Bash",)"
           R"("tool_input":{"command":"cat build.log","description":"Show the build log","timeout":120000}})";
  return event;
}

// Starts the program with its input on a pipe, writes the whole input, closes the pipe and
// gives the milliseconds from that close to the agent's receipt of the POST.
double time_to_post(const std::vector<std::string>& args, const std::string& input,
                    std::atomic<long long>& received_ns) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  received_ns = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::perror(args[0].c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  for (std::string_view left = input; !left.empty();) {
    const ssize_t n = ::write(fds[1], left.data(), left.size());
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  const auto end_of_input = Clock::now();
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The hook gives up silently past its time-outs (5 s for the input, 3 s for the POST); on a
  // busy machine a large event can miss them. Such a run counts as failed, not as a time.
  if (received_ns == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(received_ns - end_of_input.time_since_epoch().count()) / 1e6;
}

int large_events(const std::string& hook, const std::string& node_script, int runs) {
  ostrand::testkit::TempHome home;
  ostrand::testkit::LoopbackAgent agent;
  std::atomic<long long> received_ns{0};
  agent.on("POST", "/api/claude-hook", [&](const ostrand::testkit::RecordedRequest&) {
    received_ns = Clock::now().time_since_epoch().count();
    return ostrand::testkit::Reply{.status = 200, .body = "{}"};
  });
  agent.write_control_json(home.data_dir());
  const std::vector<std::string> hook_args = {hook, "hook", "PostToolUse"};
  const std::vector<std::string> node_args = {"/usr/bin/node", node_script, "hook", "PostToolUse"};

  std::printf("%d runs each; end of input to POST received, median (min-max)\n", runs);
  std::printf("%-8s %-26s %-26s %s\n", "event", "ostrand-hook", "node", "hook/node");
  for (const std::size_t mb : {1, 10, 50}) {
    const std::string input = large_event(mb * 1000 * 1000);
    // Both must post the same body, byte for byte: the same work was done.
    const bool hook_posted = time_to_post(hook_args, input, received_ns) >= 0;
    time_to_post(node_args, input, received_ns);
    const auto sent = agent.requests();
    if (hook_posted && (sent.size() != 2 || sent[0].body != sent[1].body)) {
      std::fprintf(stderr, "the hook and the Node.js script posted different bodies at %zu MB\n", mb);
      return 1;
    }
    agent.clear_requests();
    std::vector<double> h, n;
    int failed = 0;
    const auto keep = [&](std::vector<double>& v, double ms) { ms < 0 ? ++failed : (v.push_back(ms), 0); };
    for (int i = 0; i < runs; ++i) {
      if (i % 2 == 0) {
        keep(h, time_to_post(hook_args, input, received_ns));
        keep(n, time_to_post(node_args, input, received_ns));
      } else {
        keep(n, time_to_post(node_args, input, received_ns));
        keep(h, time_to_post(hook_args, input, received_ns));
      }
    }
    if (h.empty() || n.empty()) {
      std::printf("%3zu MB   no successful run (%d failed)\n", mb, failed);
      continue;
    }
    agent.clear_requests();
    const auto cell = [](const std::vector<double>& v) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%8.1f ms (%.1f-%.1f)", percentile(v, 0.5), *std::min_element(v.begin(), v.end()),
                    *std::max_element(v.begin(), v.end()));
      return std::string(buf);
    };
    std::printf("%3zu MB   %-26s %-26s %.2f%s\n", mb, cell(h).c_str(), cell(n).c_str(), percentile(h, 0.5) / percentile(n, 0.5),
                failed ? (" (" + std::to_string(failed) + " runs failed)").c_str() : "");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (argc < 4 || (mode != "small" && mode != "large")) {
    std::fprintf(stderr, "usage: %s <ostrand-hook> small <runs> <floor> [curl]\n"
                         "       %s <ostrand-hook> large <runs> <node-script>\n", argv[0], argv[0]);
    return 2;
  }
  const std::string hook = argv[1];
  const int runs = std::atoi(argv[3]);
  if (mode == "large") return large_events(hook, argc > 4 ? argv[4] : "bench/hook/node_hook.mjs", runs);
  const std::string floor = argc > 4 ? argv[4] : "";
  const std::string curl = argc > 5 ? argv[5] : "/usr/bin/curl";

  ostrand::testkit::TempHome home;
  ostrand::testkit::LoopbackAgent agent;
  agent.on("POST", "/api/claude-hook", ostrand::testkit::Reply{.status = 200, .body = "{}"});
  agent.write_control_json(home.data_dir());

  // A PreToolUse event of typical size.
  const std::string event_path = (home.path() / "event.json").string();
  ostrand::testkit::write_file(
      event_path,
      R"({"session_id":"8f1c2b4e-5d6a-4b7c-9e0f-1a2b3c4d5e6f","transcript_path":"/home/u/.claude/projects/p/8f1c2b4e.jsonl",)"
      R"("cwd":"/home/u/src/project","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash",)"
      R"("tool_input":{"command":"npm test -- --watch=false","description":"Run the test suite","timeout":120000}})");

  // The body curl sends is the one the hook itself sent, byte for byte.
  const Sample warm = run({hook, "hook", "PreToolUse"}, event_path);
  const auto sent = agent.requests();
  if (warm.code != 0 || sent.size() != 1) {
    std::fprintf(stderr, "the hook did not post its event (exit %d, %zu requests)\n", warm.code, sent.size());
    return 1;
  }
  const std::string body_path = (home.path() / "body.json").string();
  ostrand::testkit::write_file(body_path, sent[0].body);
  const std::string url = "http://127.0.0.1:" + std::to_string(agent.port()) + "/api/claude-hook";
  const std::vector<std::string> curl_args = {curl, "-q", "-s", "-o", "/dev/null", "--noproxy", "*",
                                              "-H", "Authorization: Bearer " + agent.api_token(),
                                              "-H", "Content-Type: application/json", "-H", "Expect:",
                                              "--data-binary", "@" + body_path, url};
  const std::vector<std::string> hook_args = {hook, "hook", "PreToolUse"};
  const std::vector<std::string> floor_args = {floor, "hook", "PreToolUse"};
  const std::vector<std::string> true_args = {"/bin/true"};
  run(curl_args, "/dev/null");

  run(floor_args, event_path);
  std::vector<double> hook_ms, curl_ms, floor_ms, true_ms, ratios, floor_ratios;
  long hook_rss = 0, curl_rss = 0;
  agent.clear_requests();
  for (int i = 0; i < runs; ++i) {
    // Alternate the order so that neither side always runs on a warmer machine.
    Sample h, c, f;
    if (i % 2 == 0) {
      h = run(hook_args, event_path);
      f = run(floor_args, event_path);
      c = run(curl_args, "/dev/null");
    } else {
      c = run(curl_args, "/dev/null");
      f = run(floor_args, event_path);
      h = run(hook_args, event_path);
    }
    const Sample t = run(true_args, "/dev/null");
    hook_ms.push_back(h.ms);
    curl_ms.push_back(c.ms);
    floor_ms.push_back(f.ms);
    floor_ratios.push_back(h.ms / f.ms);
    true_ms.push_back(t.ms);
    ratios.push_back(h.ms / c.ms);
    hook_rss = std::max(hook_rss, h.rss_kib);
    curl_rss = std::max(curl_rss, c.rss_kib);
  }
  const auto requests = agent.requests();
  // The floor posts the event as read, so only the count tells for it.
  const auto bodies_match = std::all_of(requests.begin(), requests.end(), [&](const auto& r) {
    return r.body == sent[0].body || r.body.find("\"payload\":{\"session_id\"") != std::string::npos;
  });
  if (requests.size() != static_cast<std::size_t>(3 * runs) || !bodies_match) {  // checked before the RSS runs
    std::fprintf(stderr, "expected %d good requests, got %zu\n", 3 * runs, requests.size());
    return 1;
  }

  if (auto rss = peak_rss_by_time(hook_args, event_path, home.path())) hook_rss = *rss;
  if (auto rss = peak_rss_by_time(curl_args, "/dev/null", home.path())) curl_rss = *rss;

  std::printf("%d runs each, body %zu bytes, agent answers at once\n", runs, sent[0].body.size());
  std::printf("%-14s %9s %9s %12s\n", "", "median", "p95", "peak RSS");
  std::printf("%-14s %7.2fms %7.2fms %8ld KiB\n", "ostrand-hook", percentile(hook_ms, 0.5), percentile(hook_ms, 0.95), hook_rss);
  std::printf("%-14s %7.2fms %7.2fms %8ld KiB\n", "curl", percentile(curl_ms, 0.5), percentile(curl_ms, 0.95), curl_rss);
  std::printf("%-14s %7.2fms %7.2fms\n", "floor", percentile(floor_ms, 0.5), percentile(floor_ms, 0.95));
  std::printf("%-14s %7.2fms %7.2fms\n", "/bin/true", percentile(true_ms, 0.5), percentile(true_ms, 0.95));
  std::printf("median ratio hook/curl (per pair): %.3f\n", percentile(ratios, 0.5));
  std::printf("median ratio hook/floor (per pair): %.3f\n", percentile(floor_ratios, 0.5));
  std::printf("peak RSS of the hook: %.2f MiB\n", static_cast<double>(hook_rss) / 1024.0);
  return 0;
}
