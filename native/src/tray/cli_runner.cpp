/*
 * Decides whether an argument list may run the agent's command-line interface, builds the child
 * process for it, and runs that child to its end. A list must first pass allowed. Only then is the
 * agent script looked up, and a missing script starts the runtime set-up. After that Node.js is
 * found. run_cli hands the built description to the platform runner and decodes both outputs. The
 * set-up starter is shared state behind a mutex, and tests replace it.
 */
#include "tray/cli_runner.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "tray/local_api.h"
#include "tray/runtime_setup.h"
#include "tray/texts.h"

namespace ostrand::tray {

namespace {

// These are byte limits, not character counts. For example, 512 two-byte characters fill the
// 1024-byte IDE limit exactly, and one more ASCII byte goes over it.
constexpr std::size_t kAiValueMax = 8192;
constexpr std::size_t kIdeValueMax = 1024;

// Each entry is a form with exactly one argument. Matching is exact and case-sensitive, so "login
// " or "Login" is refused.
constexpr std::array<std::string_view, 5> kOneWord = {"login", "logout", "unlink", "update", "desktop-helper"};
constexpr std::array<std::array<std::string_view, 2>, 16> kTwoWords = {{
    {"status", "--json"},     {"doctor", "--json"},        {"ai", "get"},
    {"ide", "--json"},        {"ide", "--download"},       {"ide", "--update"},
    {"e2e", "fingerprint"},   {"daemon", "start"},         {"daemon", "stop"},
    {"alerts", "on"},         {"alerts", "off"},           {"alerts", "status"},
    {"service", "install"},   {"service", "uninstall"},    {"uninstall", "--yes"},
    {"uninstall", "--keep-data"},
}};

// Next code point of valid UTF-8 starting at i; advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Callers pass only text that already passed is_valid_utf8, so the lead byte fixes the length.
  // For U+00E9 (C3 A9), len is 2 and c becomes (0x03 << 6) | 0x29 = 0xE9.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// This is the value rule for ai set and ai validate. Unlike the IDE rule, an empty value passes,
// and tab or newline are kept.
bool ai_value_ok(std::string_view v) {
  // A NUL cannot travel in an argument vector: it would silently cut the value short.
  if (v.size() > kAiValueMax || !is_valid_utf8(v) || v.find('\0') != std::string_view::npos) return false;
  return v.empty() || v.front() != '-';
}

// This is the value rule for ide --import and --settings. An empty value is refused, and the
// length is counted in bytes before any decoding.
bool ide_value_ok(std::string_view v) {
  if (v.empty() || v.size() > kIdeValueMax || !is_valid_utf8(v) || v.front() == '-') return false;
  for (std::size_t i = 0; i < v.size();) {
    const char32_t c = next_code_point(v, i);
    // Refuses C0 controls (tab and newline included), DEL and U+0080–U+009F. U+00A0, just above
    // that range, passes.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// A list of zero or more than three arguments is refused, as is any three-word form other than the
// four checked below.
bool allowed(const std::vector<std::string>& a) {
  switch (a.size()) {
    case 1:
      for (auto w : kOneWord)
        if (a[0] == w) return true;
      return false;
    case 2:
      for (const auto& f : kTwoWords)
        if (a[0] == f[0] && a[1] == f[1]) return true;
      return false;
    case 3:
      if (a[0] == "ai" && (a[1] == "set" || a[1] == "validate")) return ai_value_ok(a[2]);
      if (a[0] == "ide" && (a[1] == "--import" || a[1] == "--settings")) return ide_value_ok(a[2]);
      return false;
    default:
      return false;
  }
}

// Copies the value at once, because a later change to the environment may invalidate the pointer
// that getenv returns.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Errors, missing paths and folders all count as no file.
bool is_existing_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The extension is what follows the last dot of the name; a leading dot alone starts no extension.
bool has_ts_extension(const std::filesystem::path& entry) {
  const std::string name = entry.filename().string();
  const auto dot = name.rfind('.');
  // The check is case-sensitive. "a.b.ts" and "..ts" (last dot at index 1) pass, while ".ts",
  // "agent.TS" and "agent.ts.js" do not.
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "ts";
}

std::mutex g_starter_mutex;
// Heap-allocated and never freed, so it outlives static destruction. It is touched only under
// g_starter_mutex.
std::function<void()>& setup_starter() {
  static auto* starter = new std::function<void()>();
  return *starter;
}

// Copies the starter under the lock and calls it outside the lock, so a starter that itself takes
// the mutex cannot deadlock.
void start_runtime_setup() {
  std::function<void()> starter;
  {
    std::lock_guard lock(g_starter_mutex);
    starter = setup_starter();
  }
  if (starter) {
    starter();
    return;
  }
  // The thread is detached so that build_cli_command returns its error at once instead of waiting
  // for the set-up.
  std::thread(ensure_runtime_thread).detach();
}

}  // namespace

namespace testing {
void set_setup_starter(std::function<void()> starter) {
  std::lock_guard lock(g_starter_mutex);
  setup_starter() = std::move(starter);
}
}  // namespace testing

// OrderedJson keeps insertion order, so the keys come out as code, stdout, stderr.
OrderedJson cli_result_json(const CliResult& result) {
  OrderedJson j = OrderedJson::object();
  j["code"] = result.code;
  j["stdout"] = result.stdout_text;
  j["stderr"] = result.stderr_text;
  return j;
}

Result<void> check_cli_args(const std::vector<std::string>& args) {
  if (!allowed(args)) return failure(kNotAllowed);
  return {};
}

std::filesystem::path default_cli_entry() { return data_dir() / "bin" / "ostrand.mjs"; }
std::filesystem::path runtime_node_path() { return data_dir() / "runtime" / kNodeExecutable; }

std::optional<std::vector<std::string>> split_search_path(std::string_view value, char separator) {
  if (!is_valid_utf8(value)) return std::nullopt;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto end = value.find(separator, start);
    std::string_view piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // White space is trimmed before quotes, so ' " a " ' yields ' a ' with its inner spaces kept.
    piece = trim_white_space(piece);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    // Drops empty pieces, whether they come from doubled or trailing separators or from a bare
    // pair of quotes.
    if (!piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

std::optional<std::filesystem::path> find_node() {
  if (auto chosen = env("OSTRAND_NODE")) return std::filesystem::path(*chosen);
  if (auto own = runtime_node_path(); is_existing_file(own)) return own;
  const auto path = env("PATH");
  if (!path) return std::nullopt;
  // Any invalid UTF-8 in PATH yields no node at all, even when an earlier piece would have
  // matched.
  const auto pieces = split_search_path(*path, kPathListSeparator);
  if (!pieces) return std::nullopt;
  for (const auto& piece : *pieces) {
    auto candidate = std::filesystem::path(piece) / kNodeExecutable;
    if (is_existing_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<platform::ProcessSpec> build_cli_command(const std::vector<std::string>& args) {
  // The allow-list comes first, so a refused list never touches a file or starts a set-up.
  if (auto ok = check_cli_args(args); !ok) return std::unexpected(ok.error());
  const auto entry_env = env("OSTRAND_CLI_ENTRY");
  const std::filesystem::path entry = entry_env ? std::filesystem::path(*entry_env) : default_cli_entry();
  // This check comes before the node lookup, so a missing script is reported even when node is
  // absent too. A missing node alone starts no set-up.
  if (!is_existing_file(entry)) {
    start_runtime_setup();
    return failure(kCliMissing);
  }
  const auto node = find_node();
  if (!node) return failure(kNodeMissing);

  platform::ProcessSpec desc;
  desc.argv.push_back(node->string());
  if (has_ts_extension(entry)) desc.argv.emplace_back("--experimental-strip-types");
  desc.argv.push_back(entry.string());
  desc.argv.insert(desc.argv.end(), args.begin(), args.end());
  // FORCE_COLOR is the only variable added here, and it is 0 even when the tray's own environment
  // holds another value.
  desc.env.emplace_back("FORCE_COLOR", "0");
  desc.out = platform::Output::pipe;
  desc.err = platform::Output::pipe;
  return desc;
}

Result<CliResult> run_cli(const std::vector<std::string>& args) {
  auto desc = build_cli_command(args);
  if (!desc) return std::unexpected(desc.error());
  // Both pipes are drained together, so a child that fills one while we wait on the other
  // cannot stall.
  auto done = platform::run_process(*desc);
  if (!done) return std::unexpected(done.error());
  return CliResult{done->code, decode_utf8_lossy(done->out), decode_utf8_lossy(done->err)};
}

}  // namespace ostrand::tray
