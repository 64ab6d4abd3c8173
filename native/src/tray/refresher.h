#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "tray/records.h"

// The state refresher: one long-lived thread that follows the agent through "/api/state".
namespace ostrand::tray {

inline constexpr std::chrono::milliseconds kRefreshWait{3000};
inline constexpr char kStatePath[] = "/api/state";

// Elements of "updates" reduced to the ones the tray announces, in order.
std::vector<UpdateNotice> update_notices(const Json& updates);

// The snapshot for one answer of "/api/state" (or its failure); `has_device_id` is asked only
// when the request failed.
StateSnapshot snapshot_from(const Result<Json>& answer, const std::function<bool()>& has_device_id);

// One GET "/api/state" (5 s limit); never fails.
StateSnapshot fetch_state();

// The running "desktop-helper" child, if any. Never stopped by the tray.
struct DesktopHelper {
  std::mutex mutex;
  std::optional<platform::Child> child;
};
DesktopHelper& DESKTOP_HELPER();

// Keeps a helper running while the agent wants one: a held child that still runs is left alone;
// none, an exited one or one whose state cannot be read is replaced by a fresh start (or by none
// when that fails).
void keep_desktop_helper(DesktopHelper& helper, const std::function<Result<platform::Child>()>& start);

// Starts "desktop-helper" through the allow-listed command line, outputs on the null device.
Result<platform::Child> start_desktop_helper();

// The alerts hold: the new value for a fetched one, and whether it differs from the stored one.
struct AlertsMerge {
  std::uint8_t value;
  bool changed;
};
AlertsMerge merge_alerts(const Alerts& stored, std::uint8_t fetched, MonotonicClock::time_point now);

// Whether the tray must redraw for a new status.
bool status_changed(const AgentStatus& stored, const AgentStatus& fetched, bool alerts_changed);

// One cycle: fetch, helper, updates (notifications shown after the Pending lock is released),
// alerts, status, then a redraw when something shown changed.
void refresh_cycle(shell::App& app);

// The thread body: cycles until the channel closes, waiting at most `wait` between them.
void state_refresher(shell::App& app, RefreshReceiver receiver, std::chrono::milliseconds wait = kRefreshWait);

// Starts state_refresher on a thread of its own.
void start_state_refresher(shell::App& app, RefreshReceiver receiver);

}  // namespace ostrand::tray
