/*
 * Launches the desktop editor that the local agent offers and keeps the last launch failure for
 * the Manager page to read. launch_desktop_editor asks the agent for an offer, waiting while it is
 * starting or its error ends in kRetrying. It then checks that the offered program lies in the
 * desktop folder, builds a process from the offer and starts it. Any failure after the sign-in
 * check is stored, and the Manager opens at its overview. Everything a launch touches goes through
 * EditorSeams, which real_editor_seams fills with the agent request, the steady clock and the
 * process starter. The stored text is one global guarded by a mutex, since launches run on their
 * own threads.
 */
#include "tray/editor.h"

#include <mutex>
#include <thread>

#include "tray/activation.h"
#include "tray/local_api.h"
#include "tray/records.h"
#include "tray/texts.h"

namespace ostrand::tray {

namespace {

constexpr std::string_view kRetrying = "Retrying\xE2\x80\xA6";
// An instance id longer than this many bytes is dropped.
constexpr std::size_t kInstanceIdMax = 64;

struct EditorError {
  std::mutex mutex;
  std::optional<std::string> text;
};
EditorError& EDITOR_ERROR() {
  static auto* e = new EditorError();  // never destroyed: launches may outlive main
  return *e;
}
// Guarded by the mutex because launch threads write the text while editor_error reads it.
void store_error(std::optional<std::string> text) {
  EditorError& e = EDITOR_ERROR();
  std::lock_guard lock(e.mutex);
  e.text = std::move(text);
}

// Splits on both "\" and "/" and drops empty and "." parts. "C:\a\\.\b" gives "C:", "a", "b", and
// "/x/y" gives "/", "x", "y". ".." is kept so that path_lies_in can refuse it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  // On a POSIX path the root is a component of its own, so a relative command never matches
  // an absolute folder.
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  // Using <= lets the part after the last separator be read; when start equals size, that part is
  // empty and skipped.
  while (start <= path.size()) {
    const auto end = path.find_first_of("\\/", start);
    const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

bool is_drive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case is ignored only for the first components, and only when both are drive letters. "c:"
// matches "C:", but "Users" never matches "users".
bool same_component(std::string_view a, std::string_view b, bool first) {
  if (first && is_drive(a) && is_drive(b)) return ascii_lower(a[0]) == ascii_lower(b[0]);
  return a == b;
}

Result<platform::ProcessSpec> prepare(const Json& offer, const EditorSeams& seams) {
  // Anything but an object with a text command is an unexpected answer. Other fields are read
  // leniently by offer_args and offer_instance_id.
  if (!offer.is_object()) return failure(kEditorUnexpectedAnswer);
  const auto command = offer.find("command");
  if (command == offer.end() || !command->is_string()) return failure(kEditorUnexpectedAnswer);
  const std::string& program = command->get_ref<const std::string&>();
  // Only a program lying in the desktop folder is started.
  if (!path_lies_in(program, seams.desktop_dir)) return failure(kEditorUnexpectedProgram);
  platform::ProcessSpec desc;
  desc.argv.push_back(program);  // as given: no search, nothing appended
  for (auto& a : offer_args(offer)) desc.argv.push_back(std::move(a));
  // Of the offer's env, only a valid instance id is passed on.
  if (auto id = offer_instance_id(offer)) desc.env.emplace_back("OSTRAND_INSTANCE_ID", std::move(*id));
  desc.out = platform::Output::discard;
  desc.err = platform::Output::discard;
  return desc;
}

// The offer, once the agent has it ready.
Result<Json> wait_for_offer(const EditorSeams& seams) {
  // Each round asks once and, when told to wait, sleeps for pause. With limit 600 s and pause 2 s,
  // requests go out at 0, 2, … 598 s, and the check after the 300th sleep finds the deadline
  // reached.
  const auto deadline = seams.now() + seams.limit;
  for (;;) {
    if (seams.now() >= deadline) return failure(kEditorTooLong);
    auto answer = seams.request_offer();
    if (answer) {
      const Json& v = *answer;
      // Only JSON true for "starting" means wait. "starting": "true" or false counts as an answer,
      // which prepare then judges.
      if (v.is_object() && v.contains("starting") && v["starting"] == Json(true)) {
        seams.sleep(seams.pause);
        continue;
      }
      return answer;
    }
    // kDaemonDown becomes the page's text for an agent that is not running.
    if (answer.error() == kDaemonDown) return failure(kEditorAgentDown);
    // An error ending in kRetrying is waited on like "starting". Any other error ends the launch
    // with its text unchanged.
    if (std::string_view(answer.error()).ends_with(kRetrying)) {
      seams.sleep(seams.pause);
      continue;
    }
    return failure(answer.error());
  }
}

}  // namespace

bool path_lies_in(std::string_view command, std::string_view folder) {
  const auto cmd = components(command);
  const auto dir = components(folder);
  // A command with fewer components than the folder cannot lie in it; the same components mean the
  // folder itself.
  if (cmd.size() < dir.size()) return false;
  for (std::size_t i = 0; i < dir.size(); ++i)
    if (!same_component(dir[i], cmd[i], i == 0)) return false;
  // Past the folder, any ".." is refused, even in "desktop\a\..\b.exe", which stays inside.
  for (std::size_t i = dir.size(); i < cmd.size(); ++i)
    if (cmd[i] == "..") return false;
  return true;
}

std::vector<std::string> offer_args(const Json& offer) {
  std::vector<std::string> args;
  if (!offer.is_object()) return args;
  const auto list = offer.find("args");
  if (list == offer.end() || !list->is_array()) return args;
  for (const auto& item : *list)
    if (item.is_string()) args.push_back(item.get<std::string>());
  return args;
}

std::optional<std::string> offer_instance_id(const Json& offer) {
  if (!offer.is_object()) return std::nullopt;
  const auto env = offer.find("env");
  if (env == offer.end() || !env->is_object()) return std::nullopt;
  const auto id = env->find("OSTRAND_INSTANCE_ID");
  if (id == env->end() || !id->is_string()) return std::nullopt;
  const std::string& text = id->get_ref<const std::string&>();
  // The id must be 1 to kInstanceIdMax ASCII letters, digits or "-"; otherwise no id is passed at
  // all.
  if (text.empty() || text.size() > kInstanceIdMax) return std::nullopt;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return text;
}

std::optional<std::string> editor_error() {
  EditorError& e = EDITOR_ERROR();
  std::lock_guard lock(e.mutex);
  return e.text;
}

void launch_desktop_editor(const EditorSeams& seams) {
  // Signed out, the launch opens the sign-in view, sends no request and leaves any stored error as
  // it was.
  if (!seams.device_id()) {
    seams.open_manager("signin");
    return;
  }
  // Cleared before the first request, so the page does not show the last launch's failure while
  // this one waits.
  store_error(std::nullopt);
  const auto fail = [&seams](std::string text) {
    store_error(std::move(text));  // stored before the page can look
    seams.open_manager("overview");
  };
  const auto offer = wait_for_offer(seams);
  if (!offer) return fail(offer.error());
  const auto desc = prepare(*offer, seams);
  if (!desc) return fail(desc.error());
  // A start failure keeps the system's text after kEditorStartFailed.
  if (auto started = seams.start(*desc); !started) return fail(kEditorStartFailed + started.error());
}

EditorSeams real_editor_seams(shell::App& app) {
  EditorSeams s;
  s.device_id = [] { return read_device_id(); };
  s.request_offer = [] { return api_request("POST", "/api/desktop-editor"); };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.sleep = [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); };
  s.start = [](const platform::ProcessSpec& desc) -> Result<void> {
    auto child = platform::start_process(desc);
    if (!child) return failure(child.error());
    // The editor runs on by itself; a thread of its own reaps it when it ends.
    spawn_thread([c = std::make_shared<platform::Child>(std::move(*child))] { (void)c->wait(); });
    return {};
  };
  // Holds app by reference, so app must outlive every launch that uses these seams.
  s.open_manager = [&app](std::optional<std::string> view) { tray::open_manager(app, std::move(view)); };
  s.desktop_dir = (data_dir() / "desktop").string();
  return s;
}

void launch_desktop_editor(shell::App& app) { launch_desktop_editor(real_editor_seams(app)); }

// The thread captures app by reference and uses it until the launch opens the Manager or starts
// the editor.
void open_editor(shell::App& app) {
  spawn_thread([&app] { launch_desktop_editor(app); });
}

}  // namespace ostrand::tray
