#pragma once
// "--mcp" mode: a stdio tool server that carries every JSON-RPC line to the agent's "/mcp" and
// answers a request itself only when the agent gives nothing usable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace ostrand::hook {

inline constexpr std::string_view kNotRunningText =
    "The Ostrand agent isn't running on this computer. Start it from the Ostrand app (tray) and try again.";
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
inline constexpr std::string_view kMcpPath = "/mcp";
inline constexpr int kInternalErrorCode = -32603;
inline constexpr std::uint32_t kMcpTimeoutSeconds = 330;

// The process's one standard output behind one lock. `write` sends a whole line and answers
// whether it all went out; tests put their own sink there.
struct McpOutput {
  std::mutex mutex;
  std::function<bool(std::string_view)> write;
};

struct McpJob {
  std::filesystem::path data_folder;
  std::string line;  // without its line end, otherwise untrimmed
  std::shared_ptr<McpOutput> output;
};

// Body of one message thread: at most one line is written. A failed write ends the process.
void handle_mcp_message(McpJob job);

// The agent's answer body to the line, or none when it cannot be reached with it.
std::optional<std::string> forward_mcp_message(const std::filesystem::path& data_folder, std::string_view line);

// With a value: replaces the cache with it (failures ignored) and gives none. Without: the
// cached value, or none when the file is missing, unreadable or not JSON.
std::optional<Json> tools_cache(const std::filesystem::path& path, const std::optional<Json>& value);

Json tools_list_result(const std::optional<Json>& cached);

// The local answer line (without its line end) to a request that the agent did not answer.
std::string mcp_fallback(std::string_view method, const Json& id, const Json& message,
                         const std::filesystem::path& cache_path);

// Reads standard input to its end (or to a line that is not UTF-8, or a read error), starting
// one thread per non-blank line; returns at once without waiting for them.
void run_tool_server(const std::filesystem::path& data_folder);

}  // namespace ostrand::hook
