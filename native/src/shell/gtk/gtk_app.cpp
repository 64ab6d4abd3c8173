#include "shell/gtk/gtk_app.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "platform/platform.h"
#include "shell/gtk/assets.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/desktop_entry.h"
#include "shell/gtk/markup.h"
#include "shell/gtk/sni_tray.h"
#include "shell/gtk/local_instance.h"
#include "shell/gtk/notifier.h"

namespace ostrand::shell::gtk {

namespace {

// ---------------------------------------------------------------------------------------------
// The event loop. GTK and WebKit are touched only on the thread that built the app.

std::thread::id main_thread_id;

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

using Work = std::function<void()>;

gboolean run_work(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_work(gpointer data) { delete static_cast<Work*>(data); }

// Always queued, also from the loop's own thread, so work never runs inside its caller.
void post_to_loop(Work work, int priority = G_PRIORITY_DEFAULT) {
  g_idle_add_full(priority, run_work, new Work(std::move(work)), drop_work);
}

// Runs `work` on the loop and waits for its result; inline when already on the loop.
template <class T>
T on_loop(std::function<T()> work) {
  if (on_main_thread()) return work();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post_to_loop([promise, work = std::move(work)] { promise->set_value(work()); });
  return future.get();
}

std::string error_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// GTK wants valid UTF-8 everywhere; text from outside may not be.
std::string valid_text(std::string_view text) { return decode_utf8_lossy(text); }

Result<void> check_menu(const Menu& menu) {
  for (const MenuItem& item : menu)
    if (auto ok = refuse_nul(item.label, "a menu label"); !ok) return ok;
  return {};
}

Result<void> check_image(const Image& image) {
  if (image.width <= 0 || image.height <= 0 || image.width > 4096 || image.height > 4096)
    return failure("invalid image size " + std::to_string(image.width) + "x" + std::to_string(image.height));
  if (image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return failure("image data does not match its size");
  return {};
}

GdkPixbuf* make_pixbuf(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

template <class T>
void delete_boxed(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

class ShellApp;

// Long enough for a busy server, short enough that a dead one does not collect calls.
constexpr std::chrono::milliseconds kNotifyTimeout{10000};

// ---------------------------------------------------------------------------------------------
// Windows

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
 public:
  ShellWindow(ShellApp* app, std::string label) : app_(app), label_(std::move(label)) {}

  std::string label() const override { return label_; }

  void eval(std::string script) override {
    with_view([script = std::move(script)](GtkWindow*, WebKitWebView* view) {
      webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  void unminimize() override {
    with_view([](GtkWindow* window, WebKitWebView*) { gtk_window_deiconify(window); });
  }
  void show() override {
    with_view([](GtkWindow* window, WebKitWebView*) { gtk_widget_show(GTK_WIDGET(window)); });
  }
  void set_focus() override {
    with_view([](GtkWindow* window, WebKitWebView*) { gtk_window_present(window); });
  }

  ShellApp* app() const { return app_; }

  // Loop thread only.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void attach(GtkWindow* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
  }
  void detach() {
    window_ = nullptr;
    view_ = nullptr;
  }

 private:
  // A window closed in the meantime makes the operation a no-op.
  void with_view(std::function<void(GtkWindow*, WebKitWebView*)> op) {
    post_to_loop([self = shared_from_this(), op = std::move(op)] {
      if (self->window_ && self->view_) op(self->window_, self->view_);
    });
  }

  ShellApp* app_;
  const std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Tray icons. The setters keep only the latest value; the loop applies whatever is latest, so
// the last call made wins whichever thread made it.

class ShellTrayIcon final : public TrayIcon, public std::enable_shared_from_this<ShellTrayIcon> {
 public:
  ShellTrayIcon(ShellApp* app, const TrayIconSpec& desc)
      : app_(app), id_(desc.id), tooltip_(desc.tooltip), image_(desc.image), menu_(desc.menu),
        menu_on_left_click_(desc.menu_on_left_click) {}

  std::string id() const override { return id_; }

  Result<void> set_tooltip(std::string text) override {
    if (auto ok = refuse_nul(text, "the tooltip"); !ok) return ok;
    {
      std::lock_guard lock(mutex_);
      tooltip_ = std::move(text);
    }
    post_to_loop([self = shared_from_this()] { self->apply_tooltip(); });
    return {};
  }

  Result<void> set_image(Image image) override {
    if (auto ok = check_image(image); !ok) return ok;
    {
      std::lock_guard lock(mutex_);
      image_ = std::move(image);
    }
    post_to_loop([self = shared_from_this()] { self->apply_image(); });
    return {};
  }

  Result<void> set_menu(Menu menu) override {
    if (auto ok = check_menu(menu); !ok) return ok;
    {
      std::lock_guard lock(mutex_);
      menu_ = std::move(menu);  // rendered at the next popup
    }
    post_to_loop([self = shared_from_this()] { self->apply_menu(); });
    return {};
  }

  // Loop thread only.
  void realise(const std::string& title, const std::string& item_id);
  void apply_tooltip();
  void apply_image();
  void apply_menu();
  void popup(guint button, guint32 time);

 private:
  static gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer self);
  static void on_item_activate(GtkMenuItem*, gpointer data);
  void click_from_host(PointerButton button);

  ShellApp* app_;
  const std::string id_;
  std::mutex mutex_;
  std::string tooltip_;
  Image image_;
  Menu menu_;
  const bool menu_on_left_click_;
  GtkStatusIcon* icon_ = nullptr;   // loop thread only
  GtkWidget* popup_menu_ = nullptr;  // loop thread only; the last menu shown
  // Loop thread only. Where a panel hosts the status notifier item, the XEmbed icon hides.
  std::unique_ptr<SniTray> sni_;
  bool sni_hosted_ = false;
};

struct MenuItemData {
  ShellApp* app;
  std::string id;
};

// ---------------------------------------------------------------------------------------------
// One page call's answer: used once, from any thread; WebKit is touched only on the loop.

class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))),
        command_(std::move(command)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void send(const Result<OrderedJson>& result) {
    if (used_.exchange(true)) return;
    deliver(reply_, context_, reply_text(result));
  }

  ~Reply() {
    if (!used_.load()) deliver(reply_, context_, reply_text(failure("command " + command_ + " ended without an answer")));
  }

 private:
  static void deliver(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
    post_to_loop([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
  std::atomic<bool> used_{false};
};

// ---------------------------------------------------------------------------------------------
// The application

class ShellApp final : public App {
 public:
  ShellApp(Builder builder, AppConfig config, int argc, char** argv)
      : builder_(std::move(builder)), config_(std::move(config)), assets_(config_.assets), argc_(argc), argv_(argv) {}

  Result<void> set_up();
  [[noreturn]] void run();

  // App
  void post(std::function<void()> work) override { post_to_loop(std::move(work)); }
  void exit(int code) override {
    post_to_loop([this, code] { finish(code); });
  }
  std::shared_ptr<Window> window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& desc) override {
    return on_loop<Result<std::shared_ptr<Window>>>([&] { return create_window_on_loop(desc); });
  }
  Result<std::shared_ptr<TrayIcon>> create_tray_icon(const TrayIconSpec& desc) override {
    return on_loop<Result<std::shared_ptr<TrayIcon>>>([&] { return create_tray_icon_on_loop(desc); });
  }
  std::shared_ptr<TrayIcon> tray_icon(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto it = tray_icons_.find(id);
    return it == tray_icons_.end() ? nullptr : it->second;
  }
  void emit(const std::string& event, const Json& payload) override {
    post_to_loop([this, script = event_script(event, payload)] {
      for (const auto& w : windows_snapshot()) {
        WebKitWebView* view = w->view();
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        if (uri && is_own_page(uri))
          webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
      }
    });
  }
  void notify(const std::string& title, const std::string& body, NotifyDone done) override {
    post_to_loop([this, title, body, done = std::move(done)]() mutable {
      // Refused before anything reaches the server, which would show a text cut at the NUL.
      for (const std::string* text : {&title, &body}) {
        if (auto ok = refuse_nul(*text, "the notification"); !ok) {
          if (done) done(ok);
          return;
        }
      }
      notifier_.notify(std::move(title), std::move(body), std::move(done));
    });
  }
  Result<void> open_url(const std::string& url) override {
    return on_loop<Result<void>>([&]() -> Result<void> {
      if (auto ok = refuse_nul(url, "the link"); !ok) return ok;
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return failure(error_message(error));
      return {};
    });
  }
  void pick_folder(std::optional<std::filesystem::path> start,
                   std::function<void(std::optional<std::filesystem::path>)> done) override {
    post_to_loop([this, start = std::move(start), done = std::move(done)] { pick_folder_on_loop(start, done); });
  }
  Result<void> autostart_enable() override {
    auto entry = autostart_entry();
    return entry ? entry->enable() : failure(entry.error());
  }
  Result<void> autostart_disable() override {
    auto entry = autostart_entry();
    return entry ? entry->disable() : failure(entry.error());
  }
  Result<bool> autostart_is_enabled() override {
    auto entry = autostart_entry();
    if (!entry) return failure(entry.error());
    return entry->is_enabled();
  }
  std::optional<std::filesystem::path> config_dir() override {
    auto base = platform::roaming_app_data_dir();
    if (!base) return std::nullopt;
    return *base / config_.identifier;
  }

  // Loop-thread handlers
  void on_page_message(ShellWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_window_destroyed(const std::shared_ptr<ShellWindow>& window);
  void on_menu_item(const std::string& id) {
    if (builder_.on_menu_event) builder_.on_menu_event(*this, id);
  }
  void on_tray_event(const TrayIconEvent& event) {
    if (builder_.on_tray_icon_event) builder_.on_tray_icon_event(*this, event);
  }
  void on_scheme_request(WebKitURISchemeRequest* request);

 private:
  static gboolean run_setup(gpointer self);
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self);

  [[noreturn]] void finish(int code) {
    RunEvent event;
    event.kind = RunEventKind::exit_requested;
    event.exit_code = code;
    if (builder_.on_run_event) builder_.on_run_event(*this, event);
    // Other threads may still run: end without destructors.
    _exit(code);
  }

  std::vector<std::shared_ptr<ShellWindow>> windows_snapshot() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ShellWindow>> out;
    for (const auto& [label, w] : windows_) out.push_back(w);
    return out;
  }

  Result<AutostartEntry> autostart_entry() {
    if (!program_path_) return failure("cannot find the program's path: " + program_path_.error());
    auto base = platform::roaming_app_data_dir();
    if (!base) return failure("cannot find the configuration folder");
    std::vector<std::string> argv{program_path_->string()};
    argv.insert(argv.end(), builder_.autostart_args.begin(), builder_.autostart_args.end());
    return AutostartEntry(*base / "autostart" / (config_.product_name + ".desktop"), config_.product_name,
                          std::move(argv));
  }

  Result<void> claim_local_instance();
  WebKitWebContext* web_context();
  void drop_web_context_if_unused();
  Result<std::shared_ptr<Window>> create_window_on_loop(const WindowSpec& desc);
  Result<std::shared_ptr<TrayIcon>> create_tray_icon_on_loop(const TrayIconSpec& desc);
  void pick_folder_on_loop(const std::optional<std::filesystem::path>& start,
                           const std::function<void(std::optional<std::filesystem::path>)>& done);

  Builder builder_;
  AppConfig config_;
  AssetServer assets_;
  int argc_;
  char** argv_;
  GApplication* gapp_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool made_a_web_context_ = false;  // the engine makes its display with the first context
  Notifier notifier_{config_.product_name, kNotifyTimeout};
  Result<std::filesystem::path> program_path_ = failure("not set up");

  std::mutex mutex_;  // guards the two registries
  std::map<std::string, std::shared_ptr<ShellWindow>> windows_;
  std::map<std::string, std::shared_ptr<ShellTrayIcon>> tray_icons_;
};

// Never destroyed: threads may use the app until the process ends.
std::shared_ptr<ShellApp>* the_app = nullptr;

// ---------------------------------------------------------------------------------------------
// Set-up

int ShellApp::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  // The first instance's own command line comes through here too; only later launches count.
  if (!g_application_command_line_get_is_remote(command_line)) return 0;
  auto* app = static_cast<ShellApp*>(self);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  if (app->builder_.on_second_instance) app->builder_.on_second_instance(*app, args, cwd ? cwd : "");
  return 0;
}

void scheme_request_trampoline(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<ShellApp*>(self)->on_scheme_request(request);
}

Result<void> ShellApp::set_up() {
  // 1. Single instance. Without a session bus GApplication cannot tell and registers as the
  // only instance (no D-Bus connection), which is what we want then.
  if (!g_application_id_is_valid(config_.identifier.c_str()))
    return failure("invalid application identifier " + config_.identifier);
  gapp_ = g_application_new(config_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gapp_, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(gapp_, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
  GError* error = nullptr;
  if (!g_application_register(gapp_, nullptr, &error)) return failure("single instance: " + error_message(error));
  if (g_application_get_is_remote(gapp_)) {
    // Hands argv and the working folder to the running instance and waits for its answer.
    int status = g_application_run(gapp_, argc_, argv_);
    _exit(status);
  }
  // Also with a bus: a later launch that has none finds this instance through the socket.
  if (auto ok = claim_local_instance(); !ok) return ok;

  // 2. Launch at login: the entry names this very program file.
  program_path_ = platform::own_program_path();

  // 3, 4. URL opening and dialogs need nothing before use.

  // 5. Notifications need nothing before use either; the server is asked at the first notice.

  // The toolkit, our asset scheme and the web context.
  if (!gtk_init_check(nullptr, nullptr)) return failure("cannot open the display");
  // The web context comes with the first window (web_context()), so a hidden tray starts no web
  // process.
  return {};
}

constexpr const char* egl_vendors_variable = "__EGL_VENDOR_LIBRARY_FILENAMES";

// A context of our own rather than the default one, so that it can be dropped with the last
// window and its processes end with it.
WebKitWebContext* ShellApp::web_context() {
  if (web_context_) return web_context_;
  // The web engine opens a GL display of its own in this process when the first context is made,
  // only to take the page's frames as GPU buffers. That loads the system's GL driver into the tray
  // for good (8 MiB of private memory and over 50 MiB resident with the software driver), and a
  // status page gains nothing from it. Without an EGL vendor at that moment the engine takes the
  // frames over shared memory; the variable is gone again before any web process is started, so
  // the page still renders with the GPU. Later contexts share that display, so the environment is
  // touched only once. A vendor list the user set is left as it is.
  const bool hide_gl = !made_a_web_context_ && !g_getenv(egl_vendors_variable) &&
                       !g_getenv("__EGL_VENDOR_LIBRARY_DIRS");
  if (hide_gl) g_setenv(egl_vendors_variable, "", TRUE);
  web_context_ = webkit_web_context_new();
  made_a_web_context_ = true;
  if (hide_gl) g_unsetenv(egl_vendors_variable);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(asset_scheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), scheme_request_trampoline, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  return web_context_;
}

void ShellApp::drop_web_context_if_unused() {
  {
    std::lock_guard lock(mutex_);
    if (!windows_.empty()) return;
  }
  if (!web_context_) return;
  g_object_unref(web_context_);
  web_context_ = nullptr;
}

Result<void> ShellApp::claim_local_instance() {
  auto dir = user_runtime_dir(config_.identifier);
  if (!dir) return failure("single instance: " + dir.error());
  std::vector<std::string> args(argv_, argv_ + argc_);
  std::string cwd;
  if (gchar* here = g_get_current_dir()) {
    cwd = here;
    g_free(here);
  }
  auto role = LocalInstance::claim(*dir, config_.identifier, args, cwd,
                                   [this](std::vector<std::string> later, std::string folder) {
                                     post_to_loop([this, later = std::move(later), folder = std::move(folder)] {
                                       if (builder_.on_second_instance) builder_.on_second_instance(*this, later, folder);
                                     });
                                   });
  if (!role) return failure("single instance: " + role.error());
  if (*role == LocalInstance::Role::handed_over) _exit(0);
  return {};
}

gboolean ShellApp::run_setup(gpointer self) {
  auto* app = static_cast<ShellApp*>(self);
  if (app->builder_.setup) {
    if (auto ok = app->builder_.setup(*app); !ok) {
      std::string line = ok.error() + "\n";
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
      _exit(1);
    }
  }
  return G_SOURCE_REMOVE;
}

void ShellApp::run() {
  // Closing the last window must not end the loop; exits go through exit() or the run event.
  g_application_hold(gapp_);
  // Ahead of everything else queued, so no forwarded launch or event is handled before setup.
  g_idle_add_full(G_PRIORITY_HIGH, run_setup, this, nullptr);
  int status = g_application_run(gapp_, argc_, argv_);
  _exit(status);
}

// ---------------------------------------------------------------------------------------------
// Assets

void ShellApp::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetResponse response = (uri && path && is_own_page(uri))
                               ? assets_.serve(path)
                               : AssetResponse{404, "text/plain; charset=utf-8", "not found"};
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status),
                                        response.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
  if (!config_.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", config_.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---------------------------------------------------------------------------------------------
// Windows and the page bridge

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_own_page(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// A page whose web process ended without being asked to (a crash, or the memory limit) would
// leave a blank window; it is loaded again, in a new process. Not in a loop: at most three times
// in any minute, after which the window stays as it is until it is opened anew.
struct PageRestarts {
  gint64 since = 0;
  int count = 0;
};

void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* restarts = static_cast<PageRestarts*>(g_object_get_data(G_OBJECT(view), "ostrand-page-restarts"));
  if (!restarts) {
    restarts = new PageRestarts;
    g_object_set_data_full(G_OBJECT(view), "ostrand-page-restarts", restarts,
                           [](gpointer p) { delete static_cast<PageRestarts*>(p); });
  }
  const gint64 now = g_get_monotonic_time();
  if (now - restarts->since > 60 * G_USEC_PER_SEC) *restarts = PageRestarts{now, 0};
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit" : "it crashed";
  if (++restarts->count > 3) {
    std::fprintf(stderr, "ostrand: the page's web process ended (%s) again; not loading it once more\n", why);
    return;
  }
  std::fprintf(stderr, "ostrand: the page's web process ended (%s); loading the page again\n", why);
  webkit_web_view_reload(view);
}

gboolean page_message_trampoline(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto window = static_cast<std::weak_ptr<ShellWindow>*>(data)->lock();
  if (!window) return FALSE;
  window->app()->on_page_message(*window, value, reply);
  return TRUE;
}

void window_destroy_trampoline(GtkWidget*, gpointer data) {
  auto window = static_cast<std::weak_ptr<ShellWindow>*>(data)->lock();
  if (window) window->app()->on_window_destroyed(window);
}

Result<std::shared_ptr<Window>> ShellApp::create_window_on_loop(const WindowSpec& desc) {
  if (auto ok = refuse_nul(desc.title, "the window title"); !ok) return failure(ok.error());
  if (auto ok = refuse_nul(desc.url, "the page address"); !ok) return failure(ok.error());
  auto window = std::make_shared<ShellWindow>(this, desc.label);
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(desc.label)) return failure("a window labelled \"" + desc.label + "\" already exists");
    windows_.emplace(desc.label, window);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!config_.page_bridge_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(config_.page_bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ostrand", nullptr);
  g_signal_connect_data(content, "script-message-with-reply-received::ostrand", G_CALLBACK(page_message_trampoline),
                        new std::weak_ptr<ShellWindow>(window), delete_boxed<std::weak_ptr<ShellWindow>>,
                        GConnectFlags(0));

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager", content, nullptr));
  g_object_unref(content);
  // The page needs no GPU, and with a software or missing GL (virtual machines, remote desktops,
  // Xvfb) accelerated compositing can leave the window showing only the page's background.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated), nullptr);

  auto* gtk_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  std::string title = valid_text(desc.title);
  gtk_window_set_title(gtk_window, title.c_str());
  gtk_window_set_default_size(gtk_window, desc.width, desc.height);
  if (desc.min_width > 0 || desc.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = desc.min_width;
    hints.min_height = desc.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (check_image(config_.window_icon)) {
    GdkPixbuf* icon = make_pixbuf(config_.window_icon);
    gtk_window_set_icon(gtk_window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
  g_signal_connect_data(gtk_window, "destroy", G_CALLBACK(window_destroy_trampoline),
                        new std::weak_ptr<ShellWindow>(window), delete_boxed<std::weak_ptr<ShellWindow>>,
                        GConnectFlags(0));
  window->attach(gtk_window, view);

  webkit_web_view_load_uri(view, page_url(desc.url).c_str());
  gtk_widget_show_all(GTK_WIDGET(gtk_window));
  return std::shared_ptr<Window>(window);
}

void ShellApp::on_window_destroyed(const std::shared_ptr<ShellWindow>& window) {
  window->detach();
  bool none_left = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window->label());
    if (it != windows_.end() && it->second == window) windows_.erase(it);
    none_left = windows_.empty();
  }
  // After the view itself has gone with its window.
  if (none_left) post_to_loop([this] { drop_web_context_if_unused(); });
  RunEvent destroyed;
  destroyed.kind = RunEventKind::window_destroyed;
  destroyed.window_label = window->label();
  if (builder_.on_run_event) builder_.on_run_event(*this, destroyed);
  if (!none_left) return;
  RunEvent exit_request;
  exit_request.kind = RunEventKind::exit_requested;
  if (builder_.on_run_event) builder_.on_run_event(*this, exit_request);
  if (!exit_request.prevent_exit) _exit(0);
}

void ShellApp::on_page_message(ShellWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto parsed = jsc_value_is_string(value) ? [&] {
    gchar* text = jsc_value_to_string(value);
    auto message = parse_page_message(text ? text : "");
    g_free(text);
    return message;
  }()
                                           : Result<PageMessage>(failure("invalid message from the page"));
  auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(value), parsed ? parsed->command : "");
  auto respond = [answer](Result<OrderedJson> result) { answer->send(result); };

  // Commands are for our own pages in the main window only; nothing is read from others.
  const char* uri = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
  if (window.label() != config_.main_window_label || !uri || !is_own_page(uri))
    return respond(failure("commands are not allowed from this page"));
  if (!parsed) return respond(failure(parsed.error()));

  std::string command = parsed->command;
  Invocation call{command, std::move(parsed->args), window.label(), respond};
  bool handled = false;
  try {
    handled = builder_.invoke_handler && builder_.invoke_handler(*this, std::move(call));
  } catch (const std::exception& e) {
    // Page input must not take the program down through a C callback.
    return respond(failure("command " + command + " failed: " + e.what()));
  }
  if (!handled) respond(failure("command " + command + " not found"));
}

// ---------------------------------------------------------------------------------------------
// Tray icon. GtkStatusIcon is deprecated in GTK 3, but it is the one tray API here with left
// and right clicks and a tooltip.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void ShellTrayIcon::apply_tooltip() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = valid_text(tooltip_);
  }
  if (icon_) gtk_status_icon_set_tooltip_text(icon_, text.c_str());
  if (sni_) sni_->set_tooltip(text);
}

void ShellTrayIcon::apply_image() {
  Image image;
  {
    std::lock_guard lock(mutex_);
    image = image_;
  }
  if (!icon_ || !check_image(image)) return;
  GdkPixbuf* pixbuf = make_pixbuf(image);
  gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
  g_object_unref(pixbuf);
  if (sni_) sni_->set_image(image);
}

void ShellTrayIcon::apply_menu() {
  Menu model;
  {
    std::lock_guard lock(mutex_);
    model = menu_;
  }
  if (sni_) sni_->set_menu(model);
}

void ShellTrayIcon::realise(const std::string& title, const std::string& item_id) {
  icon_ = gtk_status_icon_new();
  gtk_status_icon_set_title(icon_, title.c_str());
  // Hidden until the item knows whether a panel hosts it, so such a desktop never sees both.
  gtk_status_icon_set_visible(icon_, FALSE);
  apply_tooltip();
  apply_image();
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);

  SniTray::Callbacks callbacks;
  callbacks.on_hosted = [this](bool hosted) {
    sni_hosted_ = hosted;
    gtk_status_icon_set_visible(icon_, !hosted);
  };
  callbacks.on_activate = [this] { click_from_host(PointerButton::left); };
  callbacks.on_secondary_activate = [this] { click_from_host(PointerButton::middle); };
  callbacks.on_context_menu = [this] { popup(0, gtk_get_current_event_time()); };
  callbacks.on_menu_item = [this](const std::string& id) { app_->on_menu_item(id); };
  sni_ = std::make_unique<SniTray>(item_id, title, std::move(callbacks));
  std::string tooltip;
  Image image;
  Menu menu;
  {
    std::lock_guard lock(mutex_);
    tooltip = valid_text(tooltip_);
    image = image_;
    menu = menu_;
  }
  sni_->start(tooltip, image, menu);
}

// The host's activation is the click the toolkit icon would have had, press and release.
void ShellTrayIcon::click_from_host(PointerButton button) {
  TrayIconEvent e;
  e.button = button;
  e.state = ButtonState::pressed;
  app_->on_tray_event(e);
  e.state = ButtonState::released;
  app_->on_tray_event(e);
  if (button == PointerButton::left && menu_on_left_click_) popup(1, gtk_get_current_event_time());
}

PointerButton pointer_button(guint button) {
  switch (button) {
    case 1: return PointerButton::left;
    case 3: return PointerButton::right;
    default: return PointerButton::middle;
  }
}

gboolean ShellTrayIcon::on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* icon = static_cast<ShellTrayIcon*>(self);
  TrayIconEvent e;
  e.button = pointer_button(event->button);
  e.state = ButtonState::pressed;
  if (event->type == GDK_2BUTTON_PRESS)
    e.kind = TrayIconEvent::Kind::double_click;
  else if (event->type != GDK_BUTTON_PRESS)
    return FALSE;
  icon->app_->on_tray_event(e);
  return FALSE;
}

gboolean ShellTrayIcon::on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* icon = static_cast<ShellTrayIcon*>(self);
  TrayIconEvent e;
  e.button = pointer_button(event->button);
  e.state = ButtonState::released;
  icon->app_->on_tray_event(e);
  if (event->button == 1 && icon->menu_on_left_click_) icon->popup(event->button, event->time);
  return FALSE;
}

void ShellTrayIcon::on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer self) {
  static_cast<ShellTrayIcon*>(self)->popup(button, time);
}

void ShellTrayIcon::on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItemData*>(data);
  item->app->on_menu_item(item->id);
}

void ShellTrayIcon::popup(guint button, guint32 time) {
  Menu model;
  {
    std::lock_guard lock(mutex_);
    model = menu_;
  }
  // Widgets are made anew from the model each time: check items toggle themselves when clicked,
  // and the model, not the widget, holds the truth.
  if (popup_menu_) {
    gtk_widget_destroy(popup_menu_);
    g_object_unref(popup_menu_);
    popup_menu_ = nullptr;
  }
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& entry : model) {
    GtkWidget* item = nullptr;
    std::string label = valid_text(entry.label);
    switch (entry.kind) {
      case MenuItem::Kind::separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::check:
        item = gtk_check_menu_item_new_with_label(label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        break;
      case MenuItem::Kind::plain:
        item = gtk_menu_item_new_with_label(label.c_str());
        break;
    }
    if (entry.kind != MenuItem::Kind::separator) {
      gtk_widget_set_sensitive(item, entry.enabled);
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new MenuItemData{app_, entry.id},
                            delete_boxed<MenuItemData>, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  popup_menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  // A hosted item's own icon is not on screen: the menu then opens at the pointer.
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, sni_hosted_ ? nullptr : gtk_status_icon_position_menu,
                 sni_hosted_ ? nullptr : icon_, button, time);
}

#pragma GCC diagnostic pop

Result<std::shared_ptr<TrayIcon>> ShellApp::create_tray_icon_on_loop(const TrayIconSpec& desc) {
  if (auto ok = check_image(desc.image); !ok) return failure(ok.error());
  if (auto ok = refuse_nul(desc.tooltip, "the tooltip"); !ok) return failure(ok.error());
  if (auto ok = check_menu(desc.menu); !ok) return failure(ok.error());
  auto icon = std::make_shared<ShellTrayIcon>(this, desc);
  {
    std::lock_guard lock(mutex_);
    if (tray_icons_.contains(desc.id)) return failure("a tray icon with the id \"" + desc.id + "\" already exists");
    tray_icons_.emplace(desc.id, icon);
  }
  icon->realise(valid_text(config_.product_name), config_.identifier + "." + desc.id);
  return std::shared_ptr<TrayIcon>(icon);
}

// ---------------------------------------------------------------------------------------------
// Notifications and dialogs

struct FolderPick {
  std::function<void(std::optional<std::filesystem::path>)> done;
};

void folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pick = static_cast<FolderPick*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  auto done = std::move(pick->done);
  // The dialog is released after its own signal has finished.
  post_to_loop([dialog] { g_object_unref(dialog); });
  if (done) done(std::move(chosen));
}

void ShellApp::pick_folder_on_loop(const std::optional<std::filesystem::path>& start,
                                   const std::function<void(std::optional<std::filesystem::path>)>& done) {
  GtkWindow* owner = nullptr;
  if (auto main = window(config_.main_window_label)) owner = static_cast<ShellWindow&>(*main).gtk_window();
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  std::error_code ec;
  // A path holding a NUL names no folder; its C string would name the one before the NUL.
  if (start && !start->empty() && refuse_nul(start->native(), "the folder") && std::filesystem::is_directory(*start, ec))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
  g_signal_connect_data(chooser, "response", G_CALLBACK(folder_response), new FolderPick{done},
                        delete_boxed<FolderPick>, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

Result<std::shared_ptr<App>> build_app(Builder builder, AppConfig config, int argc, char** argv) {
  if (the_app) return failure("the application was built already");
  main_thread_id = std::this_thread::get_id();
  auto app = std::make_shared<ShellApp>(std::move(builder), std::move(config), argc, argv);
  if (auto ok = app->set_up(); !ok) return failure(ok.error());
  the_app = new std::shared_ptr<ShellApp>(app);
  return std::shared_ptr<App>(app);
}

void run_app(const std::shared_ptr<App>& app) {
  if (!the_app || the_app->get() != app.get()) fatal("run_app needs the application from build_app");
  (*the_app)->run();
}

}  // namespace ostrand::shell::gtk
