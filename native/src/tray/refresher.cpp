/*
 * Turns answers from the agent's state endpoint into the tray's records and redraws. Each
 * refresh_cycle takes a snapshot (real or hooked) and keeps the desktop helper alive when wanted.
 * It then merges the update list into Pending and announces unseen keys, merges alerts against the
 * tray's hold, stores the status, and redraws only when something shown changed. The three records
 * are each locked separately, one at a time. state_refresher repeats cycles, waiting on the
 * channel between them, until the channel closes, and start_state_refresher runs it on a detached
 * thread.
 */
#include "tray/refresher.h"

#include <algorithm>

#include "tray/cli_runner.h"
#include "tray/local_api.h"
#include "tray/presentation.h"

namespace ostrand::tray {

namespace {

// A reference to one long-lived null lets lookups on non-objects or missing names read as absent,
// with no copy and no checks at the call sites.
const Json& member(const Json& answer, const char* name) {
  static const Json* null_value = new Json();  // never destroyed
  if (!answer.is_object()) return *null_value;
  auto it = answer.find(name);
  return it == answer.end() ? *null_value : *it;
}

// Only a JSON boolean true counts; 1 or "true" do not.
bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// Checks run in priority order, local then screen viewers then tunnel. For example,
// {"local":true,"screenViewers":2} gives Local.
AgentStatus status_of(const Json& answer) {
  if (is_true(member(answer, "local"))) return {AgentKind::Local, 0};
  // Unsigned integers only: 1.0, 2e0 and -1 are parsed as other number types.
  const Json& viewers = member(answer, "screenViewers");
  if (viewers.is_number_unsigned() && viewers.get<std::uint64_t>() >= 1) return {AgentKind::ScreenShared, 0};
  if (is_true(member(answer, "tunnelConnected"))) {
    const Json& sessions = member(answer, "sessions");
    // Every element of an array counts, so [1,{},null] gives 3; a non-array gives 0.
    return {AgentKind::Online, sessions.is_array() ? sessions.size() : 0};
  }
  // Any answer that arrived but matches nothing, including null, an array or a string, means
  // Connecting.
  return {AgentKind::Connecting, 0};
}

}  // namespace

std::vector<UpdateNotice> update_notices(const Json& updates) {
  std::vector<UpdateNotice> out;
  if (!updates.is_array()) return out;
  for (const Json& item : updates) {
    const Json& what = member(item, "what");
    // Items that are not objects, or whose "what" is not a string, are skipped.
    if (!what.is_string()) continue;
    const Json& version_value = member(item, "version");
    const bool has_version = version_value.is_string();
    // A missing or non-string version becomes empty, so an agent item gives the key "agent:".
    const std::string version = has_version ? version_value.get<std::string>() : "";
    const auto& w = what.get_ref<const std::string&>();
    std::string title;
    // app and vscode need a string version to be announced, while agent needs none; any other
    // "what" is dropped.
    if (w == "app" && has_version) {
      title = "Ostrand app " + version + " is available";
    } else if (w == "vscode" && has_version) {
      title = "VS Code " + version + " is available";
    } else if (w == "agent") {
      title = "A Ostrand agent update is ready";
    } else {
      continue;
    }
    const Json& note = member(item, "note");
    // The key joins what and version, for example "app" and "0.9.1" give "app:0.9.1". A non-string
    // note becomes empty.
    out.push_back({w + ":" + version, std::move(title), note.is_string() ? note.get<std::string>() : ""});
  }
  return out;
}

StateSnapshot snapshot_from(const Result<Json>& answer, const std::function<bool()>& has_device_id) {
  StateSnapshot s;
  if (!answer) {
    // On failure only the device-id check decides between Stopped and SignedOut. Alerts stay
    // unknown, there are no updates and no helper is wanted.
    s.status = {has_device_id() ? AgentKind::Stopped : AgentKind::SignedOut, 0};
    return s;
  }
  const Json& a = *answer;
  s.updates = update_notices(member(a, "updates"));
  const Json& alerts = member(a, "claudeAlerts");
  // Only booleans are known values; 1 or "on" stay unknown.
  s.claude_alerts = alerts.is_boolean() ? (alerts.get<bool>() ? kAlertsOn : kAlertsOff) : kAlertsUnknown;
  const Json& helper = member(a, "desktopHelper");
  // The match is exact, so "Wanted" or "wanted " do not count.
  s.desktop_helper_wanted = helper.is_string() && helper.get_ref<const std::string&>() == "wanted";
  s.status = status_of(a);
  return s;
}

StateSnapshot fetch_state() {
  return snapshot_from(api_request("GET", kStatePath), [] { return read_device_id().has_value(); });
}

DesktopHelper& DESKTOP_HELPER() {
  static auto* helper = new DesktopHelper;  // never destroyed: the refresher may outlive main
  return *helper;
}

void keep_desktop_helper(DesktopHelper& helper, const std::function<Result<platform::Child>()>& start) {
  // The lock is held across the start, so two callers cannot both start a helper.
  std::lock_guard lock(helper.mutex);
  if (helper.child) {
    auto state = helper.child->try_wait();
    // try_wait failing (unreadable) and returning an exit status (exited) both fall through to a
    // fresh start.
    if (state && !state->has_value()) return;  // still running
  }
  auto child = start();
  // Replacing the handle closes the old one; it never ends the old process.
  if (child) {
    helper.child = std::move(*child);
  } else {
    // A failed start leaves no handle, so the next cycle that wants a helper tries again.
    helper.child.reset();
  }
}

Result<platform::Child> start_desktop_helper() {
  auto desc = build_cli_command({"desktop-helper"});
  if (!desc) return failure(desc.error());
  desc->out = platform::Output::discard;
  desc->err = platform::Output::discard;
  return platform::start_process(*desc);
}

AlertsMerge merge_alerts(const Alerts& stored, std::uint8_t fetched, MonotonicClock::time_point now) {
  std::uint8_t value = fetched;
  // The hold lasts while now is strictly before hold_until, so it is over exactly at that moment.
  // During the hold a fetched unknown still passes through, and any other value keeps the stored
  // one. For example, stored 1, hold at t+1ms, fetched 0 gives 1 and no change; stored unknown
  // with fetched 1 stays unknown.
  if (stored.hold_until && now < *stored.hold_until) value = fetched == kAlertsUnknown ? kAlertsUnknown : stored.value;
  return {value, value != stored.value};
}

bool status_changed(const AgentStatus& stored, const AgentStatus& fetched, bool alerts_changed) {
  if (stored.kind != fetched.kind || alerts_changed) return true;
  // The session count matters only for Online: Connecting with 1 or with 4 sessions counts as
  // unchanged.
  return stored.kind == AgentKind::Online && stored.session_count != fetched.session_count;
}

StateSnapshot hook_fetch_state(shell::App& app) {
  if (auto* h = tray_hooks(app); h && h->fetch_state) return h->fetch_state();
  return fetch_state();
}

Result<platform::Child> hook_start_desktop_helper(shell::App& app) {
  if (auto* h = tray_hooks(app); h && h->start_desktop_helper) return h->start_desktop_helper();
  return start_desktop_helper();
}

void refresh_cycle(shell::App& app) {
  StateSnapshot snap = hook_fetch_state(app);

  // The helper is never stopped here; when not wanted it is simply not checked.
  if (snap.desktop_helper_wanted) keep_desktop_helper(DESKTOP_HELPER(), [&] { return hook_start_desktop_helper(app); });

  // Announced after the lock is released, so a slow notification server never stalls a menu build.
  std::vector<const UpdateNotice*> announce;
  bool updates_changed = pending_record(app).with([&](Pending& p) {
    for (const UpdateNotice& n : snap.updates) {
      // Keys are checked against everything announced since start. A withdrawn update offered
      // again is not re-announced, and a key listed twice in one list is announced once.
      if (std::find(p.notified.begin(), p.notified.end(), n.key) != p.notified.end()) continue;
      // The key is recorded before the notification is shown, so a notification that fails is not
      // tried again.
      p.notified.push_back(n.key);
      announce.push_back(&n);
    }
    // Whole notices are compared, so a change only in a note still triggers a redraw.
    bool changed = p.updates != snap.updates;
    p.updates = snap.updates;
    return changed;
  });
  for (const UpdateNotice* n : announce) app.notify(n->title, n->note);

  // The clock is read after the notifications, which may take time.
  const auto now = hook_now(app);
  bool alerts_changed = alerts_record(app).with([&](Alerts& a) {
    AlertsMerge merged = merge_alerts(a, snap.claude_alerts, now);
    a.value = merged.value;
    return merged.changed;
  });

  bool changed = current_record(app).with([&](Current& c) {
    // A change in alerts alone makes this true, so it also causes a redraw.
    bool differs = status_changed(c.status, snap.status, alerts_changed);
    c.status = snap.status;
    return differs;
  });

  if (updates_changed || changed) apply_tray_status(app, snap.status);
}

void state_refresher(shell::App& app, RefreshReceiver receiver, std::chrono::milliseconds wait) {
  while (true) {
    refresh_cycle(app);
    // A message or a time-out both lead to another cycle; the first cycle runs before any wait.
    if (receiver.wait_and_drain(wait) == RefreshChannel::Wait::closed) return;
  }
}

void start_state_refresher(shell::App& app, RefreshReceiver receiver) {
  // The move-only receiver is held in a shared_ptr because std::function needs a copyable
  // callable. The app is captured by reference, so it must outlive the thread.
  auto shared = std::make_shared<RefreshReceiver>(std::move(receiver));
  spawn_thread([&app, shared] { state_refresher(app, std::move(*shared)); });
}

}  // namespace ostrand::tray
