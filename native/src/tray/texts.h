#pragma once

// Error words and fixed texts that the Manager page compares byte for byte.
namespace ostrand::tray {

inline constexpr char kDaemonDown[] = "daemon-down";
inline constexpr char kCliMissing[] = "cli-missing";
inline constexpr char kNodeMissing[] = "node-missing";

inline constexpr char kAgentTimedOut[] =
    "The agent is running but didn't answer within 5s (busy or restarting). Retrying\xE2\x80\xA6";

}  // namespace ostrand::tray
