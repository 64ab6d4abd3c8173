#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"

// Our desktop application shell: what the tray program needs of a GUI toolkit, behind plain
// interfaces. The tray's logic sees only this header; shell/gtk/ implements it with GTK and
// WebKitGTK, and a Windows implementation can sit beside it. Every method may be called from any
// thread unless it says otherwise: implementations post the work to the event loop.
namespace ostrand::shell {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, not premultiplied
};

struct MenuItem {
  enum class Kind { plain, check, separator };
  Kind kind = Kind::plain;
  std::string id;     // reported back when the item is picked
  std::string label;
  bool enabled = true;
  bool checked = false;
};
// Plain data; the toolkit layer builds its own widgets from it at each popup.
using Menu = std::vector<MenuItem>;

struct WindowSpec {
  std::string label;
  std::string url;  // an asset path such as "index.html#settings"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual void eval(std::string script) = 0;  // runs a script in the page
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void set_focus() = 0;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual Result<void> set_tooltip(std::string text) = 0;
  virtual Result<void> set_image(Image image) = 0;
  virtual Result<void> set_menu(Menu menu) = 0;
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  Image image;
  Menu menu;
  bool menu_on_left_click = false;  // the menu opens on right click only
};

enum class PointerButton { left, right, middle };
enum class ButtonState { pressed, released };
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  PointerButton button = PointerButton::left;
  ButtonState state = ButtonState::released;
};

// One call of the page's `invoke(name, args)`.
struct Invocation {
  std::string command;
  Json args;                 // always an object
  std::string window_label;  // the calling window
  // Exactly one call: success with a JSON value, or failure with a JSON value (a string here).
  // Ordered, so a record such as the command-line result reaches the page in its field order.
  std::function<void(Result<OrderedJson>)> respond;
};

// The origin the content security policy names for the shell's command channel. Commands travel
// over the web view's own message channel, so no request ever goes to it.
inline constexpr std::string_view ipc_origin = "http://ipc.localhost";

// The application handle the tray logic works with. It is never destroyed while the process
// runs (the process ends through exit()), so a reference to it may be handed to any thread.
class App {
 public:
  virtual ~App() = default;

  // Managed state: at most one value per type, registered once for the whole run and found by
  // its type from any thread. manage() answers false, keeping the old value, when a T exists.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // None when no T was registered.
  template <class T>
  std::shared_ptr<T> try_state() {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // A lookup before registration is a broken invariant: the program ends.
  template <class T>
  T& state() {
    auto value = try_state<T>();
    if (!value) fatal(std::string("state looked up before it was managed: ") + typeid(T).name());
    return *value;
  }

  // Event loop.
  // Runs `work` on the event-loop thread, later, also when called there; in call order per thread.
  virtual void post(std::function<void()> work) = 0;
  // Ends the process with this code once the loop gets to it, after on_run_event has seen the
  // request; destructors do not run.
  virtual void exit(int code) = 0;

  // Windows by label; none when no such window exists.
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;
  // Fails when the label is taken. From another thread it waits for the loop to make the window.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSpec& desc) = 0;

  // The tray icon by id.
  virtual Result<std::shared_ptr<TrayIcon>> create_tray_icon(const TrayIconSpec& desc) = 0;
  virtual std::shared_ptr<TrayIcon> tray_icon(const std::string& id) = 0;

  // Page events, to every window showing our pages; listeners get {event, payload}.
  virtual void emit(const std::string& event, const Json& payload) = 0;

  // Facilities set up by the builder.
  // Plain text. Returns at once: the notice goes to the notification server in the background,
  // so a server that never answers holds up nothing. `done`, when given, gets the server's
  // answer (or the failure) later, on the loop.
  using NotifyDone = std::function<void(Result<void>)>;
  virtual void notify(const std::string& title, const std::string& body, NotifyDone done = {}) = 0;
  virtual Result<void> open_url(const std::string& url) = 0;
  // Shows the folder picker, owned by the main window when it is open, starting in `start` when
  // that is an existing folder; `done` gets the chosen folder, or none when cancelled, on the loop.
  virtual void pick_folder(std::optional<std::filesystem::path> start,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual Result<void> autostart_enable() = 0;
  virtual Result<void> autostart_disable() = 0;
  virtual Result<bool> autostart_is_enabled() = 0;

  // The application's configuration folder (roaming application data + identifier).
  virtual std::optional<std::filesystem::path> config_dir() = 0;

 private:
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

enum class RunEventKind { exit_requested, window_destroyed, other };
struct RunEvent {
  RunEventKind kind = RunEventKind::other;
  std::optional<int> exit_code;  // for exit_requested: none when the shell asked on its own
  std::string window_label;      // for window_destroyed
  bool prevent_exit = false;     // set by the handler to refuse an exit request
};

struct Asset {
  std::string path;               // "/index.html"
  std::string_view brotli_bytes;  // compressed content
};

struct AppConfig {
  std::string identifier;    // "dev.ostrand.tray": names the configuration folder
  std::string product_name;  // "Ostrand"
  std::string version;
  std::string csp;           // sent as a header with every asset
  std::vector<Asset> assets;
  std::string page_bridge_script;  // injected at document start into every page
  std::string main_window_label = "main";  // the only window whose pages may call commands
  Image window_icon;                       // empty: windows show no icon
};

// Single instance, launch at login, opener, dialogs and notifications are set up in this order.
// Every callback runs on the event-loop thread. An exit request without a code (the shell's own,
// such as when the last window has closed) is refused when on_run_event sets prevent_exit; an
// exit(code) always ends the process, after on_run_event has seen it.
struct Builder {
  std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
  std::vector<std::string> autostart_args;  // {"--hidden"}
  // Returns true when the command is ours; false lets the shell reject it as unknown.
  std::function<bool(App&, Invocation)> invoke_handler;
  std::function<Result<void>(App&)> setup;
  std::function<void(App&, RunEvent&)> on_run_event;
  std::function<void(App&, const TrayIconEvent&)> on_tray_icon_event;
  std::function<void(App&, const std::string& item_id)> on_menu_event;
};

}  // namespace ostrand::shell
