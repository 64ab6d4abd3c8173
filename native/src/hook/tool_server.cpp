#include "hook/tool_server.h"

#include <system_error>
#include <thread>

#include "common/files.h"
#include "common/text.h"
#include "hook/agent_endpoint.h"
#include "hook/std_io.h"
#include "ostrand_version.h"

namespace ostrand::hook {
namespace {

bool is_hex_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (const char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string result_response(const Json& id, Json result) {
  Json response = Json::object();
  response["id"] = id;
  response["jsonrpc"] = "2.0";
  response["result"] = std::move(result);
  return dump_json(response);
}

std::string error_response(const Json& id) {
  Json response = Json::object();
  response["error"] = Json{{"code", kInternalErrorCode}, {"message", kNotRunningText}};
  response["id"] = id;
  response["jsonrpc"] = "2.0";
  return dump_json(response);
}

std::string requested_protocol_version(const Json& message) {
  const auto params = message.find("params");
  if (params != message.end() && params->is_object()) {
    const auto version = params->find("protocolVersion");
    if (version != params->end() && version->is_string()) return version->get<std::string>();
  }
  return std::string(kDefaultProtocolVersion);
}

// A raw line break can only be white space between tokens of valid JSON, but on this stream
// it would end the message early, so it is left out.
std::string as_one_line(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  return text;
}

void write_line(McpOutput& output, std::string text) {
  text += '\n';
  const std::lock_guard lock(output.mutex);
  if (!output.write(text)) end_process(0);
}

}  // namespace

std::optional<std::string> forward_mcp_message(const std::filesystem::path& data_folder, std::string_view line) {
  const auto control = read_file(data_folder / "control.json");
  if (!control) return std::nullopt;
  const auto endpoint = read_control_file(*control);
  if (!endpoint) return std::nullopt;

  const auto mcp = read_file(data_folder / "mcp.json");
  if (!mcp) return std::nullopt;
  const auto file = parse_json(*mcp);
  if (!file || !file->is_object()) return std::nullopt;
  const auto token = file->find("token");
  if (token == file->end() || !token->is_string() || !is_hex_token(token->get_ref<const std::string&>()))
    return std::nullopt;

  return post_json(endpoint->port, kMcpPath, token->get_ref<const std::string&>(), std::string(line), kMcpTimeoutSeconds);
}

std::optional<Json> tools_cache(const std::filesystem::path& path, const std::optional<Json>& value) {
  if (value) {
    // Readers in other threads and runs see the old file or the new one, never a part.
    (void)write_file_atomic(path, dump_json(*value));
    return std::nullopt;
  }
  const auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto cached = parse_json(*bytes);
  if (!cached) return std::nullopt;
  return std::move(*cached);
}

Json tools_list_result(const std::optional<Json>& cached) {
  if (cached) return *cached;
  return Json{{"tools", Json::array()}};
}

std::string mcp_fallback(std::string_view method, const Json& id, const Json& message,
                         const std::filesystem::path& cache_path) {
  if (method == "ping") return result_response(id, Json::object());
  if (method == "initialize") {
    return result_response(id, Json{{"capabilities", Json{{"tools", Json::object()}}},
                                    {"protocolVersion", requested_protocol_version(message)},
                                    {"serverInfo", Json{{"name", "ostrand"}, {"version", kVersion}}}});
  }
  if (method == "tools/list") return result_response(id, tools_list_result(tools_cache(cache_path, std::nullopt)));
  if (method == "tools/call") {
    return result_response(
        id, Json{{"content", Json::array({Json{{"text", kNotRunningText}, {"type", "text"}}})}, {"isError", true}});
  }
  return error_response(id);
}

void handle_mcp_message(McpJob job) {
  const auto cache_path = job.data_folder / "mcp-tools.json";
  // The line goes out as it came, so its depth is no reason to drop it; only the upper levels
  // are read here.
  const auto read = parse_json_shallow(job.line);
  if (!read) return;
  const Json* message = &read->value;

  const Json* id = nullptr;
  const std::string* method = nullptr;
  if (message->is_object()) {
    if (const auto it = message->find("id"); it != message->end()) id = &*it;
    if (const auto it = message->find("method"); it != message->end() && it->is_string())
      method = &it->get_ref<const std::string&>();
  }

  auto answer = forward_mcp_message(job.data_folder, job.line);
  if (!id || !method) return;  // notifications and responses get no answer line

  if (answer) {
    if (const auto parsed = parse_json(*answer); parsed && parsed->is_object()) {
      if (*method == "tools/list")
        if (const auto result = parsed->find("result"); result != parsed->end()) tools_cache(cache_path, *result);
      write_line(*job.output, as_one_line(std::move(*answer)));
      return;
    }
  }
  // An id nested too deep to copy cannot be given back in an answer of our own.
  if (read->cut.contains("id")) return;
  write_line(*job.output, mcp_fallback(*method, *id, *message, cache_path));
}

void run_tool_server(const std::filesystem::path& data_folder) {
  auto output = std::make_shared<McpOutput>();
  output->write = [](std::string_view text) { return write_standard(StdStream::out, text); };

  // Starts the line's thread; false when the line ends the server.
  const auto dispatch = [&](std::string_view raw, bool had_line_feed) {
    if (!is_valid_utf8(raw)) return false;
    std::string_view line = raw;
    if (had_line_feed && line.ends_with('\r')) line.remove_suffix(1);
    if (trim_white_space(line).empty()) return true;
    try {
      std::thread(handle_mcp_message, McpJob{data_folder, std::string(line), output}).detach();
    } catch (const std::system_error&) {
      end_process(1);
    }
    return true;
  };

  std::string pending;
  char chunk[65536];
  for (;;) {
    const auto got = read_stdin(chunk, sizeof chunk);
    if (got.kind != StdinChunk::Kind::data) break;
    // Only the new bytes can hold a line feed: a long line costs one pass, however it arrives.
    std::size_t scan = pending.size();
    pending.append(chunk, got.size);
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', scan)) != std::string::npos; start = scan = lf + 1)
      if (!dispatch(std::string_view(pending).substr(start, lf - start), true)) return;
    pending.erase(0, start);
  }
  if (!pending.empty()) dispatch(pending, false);
}

}  // namespace ostrand::hook
