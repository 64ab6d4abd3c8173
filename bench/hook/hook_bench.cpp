// Times one hook event end to end (process start to exit) against an instantly answering
// loopback agent, beside curl posting the same body to the same agent, in the same run.
// Peak memory comes from /usr/bin/time, whose own fork leaves the figure clean; wait4() is the
// fallback, and it counts this runner's own size too (posix_spawn shares our memory until exec).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ostrand-hook> [runs] [curl]\n", argv[0]);
    return 2;
  }
  const std::string hook = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::string curl = argc > 3 ? argv[3] : "/usr/bin/curl";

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
  const std::vector<std::string> true_args = {"/bin/true"};
  run(curl_args, "/dev/null");

  std::vector<double> hook_ms, curl_ms, true_ms, ratios;
  long hook_rss = 0, curl_rss = 0;
  agent.clear_requests();
  for (int i = 0; i < runs; ++i) {
    // Alternate the order so that neither side always runs on a warmer machine.
    Sample h, c;
    if (i % 2 == 0) {
      h = run(hook_args, event_path);
      c = run(curl_args, "/dev/null");
    } else {
      c = run(curl_args, "/dev/null");
      h = run(hook_args, event_path);
    }
    const Sample t = run(true_args, "/dev/null");
    hook_ms.push_back(h.ms);
    curl_ms.push_back(c.ms);
    true_ms.push_back(t.ms);
    ratios.push_back(h.ms / c.ms);
    hook_rss = std::max(hook_rss, h.rss_kib);
    curl_rss = std::max(curl_rss, c.rss_kib);
  }
  const auto requests = agent.requests();
  const auto bodies_match = std::all_of(requests.begin(), requests.end(), [&](const auto& r) { return r.body == sent[0].body; });
  if (requests.size() != static_cast<std::size_t>(2 * runs) || !bodies_match) {  // checked before the RSS runs
    std::fprintf(stderr, "expected %d identical requests, got %zu\n", 2 * runs, requests.size());
    return 1;
  }

  if (auto rss = peak_rss_by_time(hook_args, event_path, home.path())) hook_rss = *rss;
  if (auto rss = peak_rss_by_time(curl_args, "/dev/null", home.path())) curl_rss = *rss;

  std::printf("%d runs each, body %zu bytes, agent answers at once\n", runs, sent[0].body.size());
  std::printf("%-14s %9s %9s %12s\n", "", "median", "p95", "peak RSS");
  std::printf("%-14s %7.2fms %7.2fms %8ld KiB\n", "ostrand-hook", percentile(hook_ms, 0.5), percentile(hook_ms, 0.95), hook_rss);
  std::printf("%-14s %7.2fms %7.2fms %8ld KiB\n", "curl", percentile(curl_ms, 0.5), percentile(curl_ms, 0.95), curl_rss);
  std::printf("%-14s %7.2fms %7.2fms\n", "/bin/true", percentile(true_ms, 0.5), percentile(true_ms, 0.95));
  std::printf("median ratio hook/curl (per pair): %.3f\n", percentile(ratios, 0.5));
  std::printf("peak RSS of the hook: %.2f MiB\n", static_cast<double>(hook_rss) / 1024.0);
  return 0;
}
