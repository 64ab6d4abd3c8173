#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/url.h"

// The tray's only road to the agent's local HTTP interface, and its readers of the agent's files.
namespace ostrand::tray {

struct Control {
  std::uint16_t port = 0;
  std::string token;
  std::optional<std::int64_t> pid;
};

// Where the agent's files live: <profile>/.ostrand, or a relative .ostrand without a profile.
std::filesystem::path data_dir();

// control.json as the tray accepts it; none when the bytes break any rule.
std::optional<Control> parse_control(std::string_view bytes);

// agent.json's "deviceId" when it is a non-empty string.
std::optional<std::string> read_device_id();
// agent.json's "apiUrl" when it parses as an absolute URL.
std::optional<Url> read_api_url();

bool agent_process_alive(std::int64_t pid);

// One call to the agent: the answer as JSON, or the failure text the page shows.
Result<Json> api_request(std::string_view method, std::string_view path, const std::optional<Json>& body = std::nullopt,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace ostrand::tray
