#include "tray/runtime_setup.h"

#include <cstdio>
#include <cstdlib>

#include "common/text.h"
#include "platform/platform.h"
#include "tray/cli_runner.h"
#include "tray/local_api.h"
#include "tray/texts.h"

namespace ostrand::tray {

namespace {

constexpr auto kThrottle = std::chrono::seconds(60);
constexpr auto kStaleAfter = std::chrono::seconds(604800);

bool is_existing_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// More than seven days since the last successful check against the release index. A missing,
// unreadable or future-dated node.version is not stale.
bool version_stale(const std::filesystem::path& version_file, std::filesystem::file_time_type now) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(version_file, ec);
  if (ec) return false;
  return now - written > kStaleAfter;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string utf16le_bytes(std::string_view utf8_text) {
  const std::string text = decode_utf8_lossy(utf8_text);
  std::string out;
  out.reserve(text.size() * 2);
  const auto put = [&out](unsigned unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<std::size_t>(len);
    if (c >= 0x10000) {
      c -= 0x10000;
      put(0xD800 + static_cast<unsigned>(c >> 10));
      put(0xDC00 + static_cast<unsigned>(c & 0x3FF));
    } else {
      put(static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string encode_powershell_command(std::string_view utf8_text) { return base64_encode(utf16le_bytes(utf8_text)); }

RuntimeSetupGuard& RUNTIME_SETUP() {
  // Never destroyed: set-up threads may outlive main.
  static auto* guard = new RuntimeSetupGuard();
  return *guard;
}

platform::ProcessSpec setup_script_process() {
  platform::ProcessSpec desc;
#ifdef _WIN32
  desc.argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
               encode_powershell_command(SETUP_SCRIPT)};
#else
  // The script text is one fixed argument; nothing from outside is spliced into it.
  desc.argv = {"/bin/sh", "-c", std::string(SETUP_SCRIPT_SH), "ostrand-setup"};
  desc.env.emplace_back("OSTRAND_NODE_DIST", kNodeDistOrigin);
  // The script finds the data folder through HOME; hand it the profile the tray itself uses, so
  // both look at the same folder even when HOME is unset or relative.
  if (auto profile = platform::profile_dir()) desc.env.emplace_back("HOME", profile->string());
#endif
  desc.env.emplace_back("OSTRAND_HOST", SERVICE_ORIGIN);
  desc.env.emplace_back("NODE_MAJOR", kNodeMajor);
  desc.env.emplace_back("FORCE_COLOR", "0");
  desc.out = platform::Output::discard;
  desc.err = platform::Output::pipe;
  return desc;
}

Result<void> ensure_runtime(RuntimeSetupGuard& guard, const RuntimeSetupSeams& seams) {
  std::unique_lock lock(guard.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return failure(kCliMissing);
  if (guard.last_failure &&
      std::chrono::duration_cast<std::chrono::seconds>(seams.steady_now() - *guard.last_failure) < kThrottle)
    return failure(kCliMissing);

  const bool usable = is_existing_file(default_cli_entry()) && find_node().has_value();
  const auto own_node = runtime_node_path();
  if (is_existing_file(own_node)) {
    const bool stale = version_stale(own_node.parent_path() / "node.version", seams.file_now());
    if (usable && !stale) return {};
  } else if (usable) {
    return {};
  }

  const auto desc = seams.script_process ? seams.script_process() : setup_script_process();
  auto child = platform::start_process(desc);
  if (!child) return std::unexpected(child.error());
  const int err_fd = child->take_err_fd();
  const std::string err = err_fd >= 0 ? platform::read_all(err_fd) : std::string();
  const auto code = child->wait();
  if (code && *code == 0) {
    guard.last_failure.reset();
    return {};
  }
  guard.last_failure = seams.steady_now();
  if (usable) return {};
  return failure(kSetupFailed + std::string(trim_white_space(decode_utf8_lossy(err))));
}

Result<void> ensure_runtime() { return ensure_runtime(RUNTIME_SETUP(), RuntimeSetupSeams{}); }

void ensure_runtime_thread() {
  if (auto done = ensure_runtime(); !done) {
    const std::string line = done.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace ostrand::tray
