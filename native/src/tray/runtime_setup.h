#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

// Installs what the agent needs: Node.js of a fixed major version, the agent script, and the
// agent's own "setup". One run at a time; a failed run throttles the next for a minute.
namespace ostrand::tray {

inline constexpr char SERVICE_ORIGIN[] = "https://ostrand.dev";
// Where Node.js releases, their index and their SHA-256 lists are published.
inline constexpr char kNodeDistOrigin[] = "https://nodejs.org";
inline constexpr char kNodeMajor[] = "24";
inline constexpr char kSetupFailed[] =
    "Couldn't set up Ostrand on this computer (check your internet connection). ";

// The Windows script, LF line breaks, run through powershell.exe -EncodedCommand.
extern const std::string_view SETUP_SCRIPT;
// Its POSIX sh twin with the same steps, which is what runs on Linux.
extern const std::string_view SETUP_SCRIPT_SH;

// Base64 (standard alphabet, padded, no line breaks) of the text as UTF-16LE without a BOM;
// the form -EncodedCommand takes. The text must be valid UTF-8.
std::string encode_powershell_command(std::string_view utf8_text);
std::string base64_encode(std::string_view bytes);
// UTF-8 to UTF-16LE bytes; invalid input is replaced with U+FFFD.
std::string utf16le_bytes(std::string_view utf8_text);

// The set-up guard: taken only with a try-lock; holds when the last run failed.
struct RuntimeSetupGuard {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_failure;
};
RuntimeSetupGuard& RUNTIME_SETUP();

// What ensure_runtime consults besides the files; tests replace the clocks and the interpreter.
struct RuntimeSetupSeams {
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::filesystem::file_time_type()> file_now = [] { return std::filesystem::file_time_type::clock::now(); };
  // The process that runs the script; default: setup_script_process().
  std::function<platform::ProcessSpec()> script_process;
};

// The platform's script run: /bin/sh with SETUP_SCRIPT_SH here (powershell.exe on Windows),
// environment plus OSTRAND_HOST, NODE_MAJOR, OSTRAND_NODE_DIST and FORCE_COLOR=0, stdout discarded,
// stderr piped.
platform::ProcessSpec setup_script_process();

Result<void> ensure_runtime(RuntimeSetupGuard& guard, const RuntimeSetupSeams& seams);
Result<void> ensure_runtime();  // the process-wide guard, real clocks

// Thread body: ensure_runtime, its error text and a line feed to stderr.
void ensure_runtime_thread();

}  // namespace ostrand::tray
