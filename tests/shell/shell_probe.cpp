// A small program on the real GTK shell, run by shell_run_test.cpp under Xvfb and a private
// D-Bus session. Each scenario prints what it saw as one JSON line on stdout and ends through
// App::exit, so the run test sees the exit code the shell produced.

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "common/json.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/page_bridge.h"

namespace {

using namespace ostrand;
using namespace ostrand::shell;

// Uses write(2) so the line leaves unbuffered and is out even if the process ends through _exit; a
// short or failed write is ignored.
void say(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, text.data(), text.size());
}

// The buffer is the encoder's worst-case size plus slack; size is updated in place to the bytes
// written, and the string is cut to that.
std::string compress(std::string_view raw) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Handed to the shell as config.csp; the page reports what it let through in r.fetch, r.images,
// r.inlineRan and r.violations.
constexpr std::string_view csp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src ipc: http://ipc.localhost";

// The policy has no 'unsafe-inline', so standard CSP blocks the inline script; r.inlineRan reports
// whether it ran. The entity lets r.charset and rendering be checked.
constexpr std::string_view index_html = R"(<!doctype html>
<html><head><title>Probe</title><script src="probe.js"></script></head>
<body><p>caf&eacute;</p><script>window.inlineRan = true;</script></body></html>
)";

// The listener port arrives as the URL fragment set by page_builder. main makes bridge calls in
// sequence, gathers the results in r and sends them with "report". It then tries to navigate to
// the listener, and 300 ms later calls still_here and moves to /second.html.
constexpr std::string_view probe_js = R"JS("use strict";
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
const port = location.hash.slice(1);
function loadImage(src) {
  return new Promise((resolve) => {
    const i = new Image();
    i.onload = () => resolve("load");
    i.onerror = () => resolve("error");
    i.src = src;
  });
}
async function main() {
  const B = window.__OSTRAND__;
  const r = {};
  r.bridge = typeof B === "object" && typeof B.invoke === "function" && typeof B.listen === "function";
  r.frozen = Object.isFrozen(B);
  r.charset = document.characterSet;
  r.inlineRan = window.inlineRan === true;
  r.echo = await B.invoke("echo", { x: 1, s: "\u00e9" });
  try { await B.invoke("nope"); r.unknown = "resolved"; } catch (e) { r.unknown = e; r.unknownType = typeof e; }
  try { await B.invoke("fail", {}); r.fail = "resolved"; } catch (e) { r.fail = e; }
  try { await B.invoke("echo", 5); r.badArgs = "resolved"; } catch (e) { r.badArgs = e; }
  try { await B.invoke("throws", {}); r.throws = "resolved"; } catch (e) { r.throws = e; }
  r.threaded = await B.invoke("threaded", {});
  const got = new Promise((resolve) => B.listen("ping", resolve));
  await B.invoke("emit", { event: "ping", payload: { n: 1, text: "a</script>\u2028b" } });
  r.event = await got;
  let calls = 0;
  const unlisten = await B.listen("pong", () => calls++);
  unlisten();
  const seen = new Promise((resolve) => B.listen("pong", resolve));
  await B.invoke("emit", { event: "pong", payload: 2 });
  r.pong = (await seen).payload;
  r.unlistenedCalls = calls;
  try { await fetch("http://127.0.0.1:" + port + "/fetch"); r.fetch = "allowed"; } catch (e) { r.fetch = "blocked"; }
  r.images = [await loadImage("/dot.svg"), await loadImage("/missing.svg"), await loadImage("/truncated.svg")];
  r.windowOpen = window.open("https://example.com/") === null ? "refused" : "opened";
  r.violations = violations;
  await B.invoke("report", r);
  // Navigation away is cancelled; the page stays and can still go to one of its own pages.
  location.href = "http://127.0.0.1:" + port + "/away";
  setTimeout(() => {
    B.invoke("still_here", { href: location.href }).then(() => { location.href = "/second.html"; });
  }, 300);
}
document.addEventListener("DOMContentLoaded", () => {
  main().catch((e) => window.__OSTRAND__.invoke("crash", { error: String(e) }));
});
)JS";

constexpr std::string_view second_html = R"(<!doctype html>
<html><head><title>Second</title><script src="second.js"></script></head><body></body></html>
)";
// Its second_loaded call carries the path and is one of the two conditions for maybe_finish.
constexpr std::string_view second_js = R"JS(window.__OSTRAND__.invoke("second_loaded", { path: location.pathname });
)JS";

// Shown in a window that is not "main": its calls must be refused by the shell.
constexpr std::string_view other_html = R"(<!doctype html>
<html><head><title>Other</title><script src="other.js"></script></head><body></body></html>
)";
// Sets the title to "answered" or "rejected:<error>", which other_title_changed picks up.
constexpr std::string_view other_js = R"JS(window.__OSTRAND__.invoke("echo", {}).then(
  () => { document.title = "answered"; },
  (e) => { document.title = "rejected:" + e; });
)JS";

constexpr std::string_view dot_svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"></svg>)";

struct Storage {
  // Holds every compressed asset for the life of the config built from it.
  std::vector<std::string> compressed;
};

AppConfig probe_config(Storage& storage) {
  AppConfig config;
  config.identifier = "dev.ostrand.shellprobe";
  config.product_name = "Probe";
  config.version = "0.8.0";
  config.csp = std::string(csp);
  config.page_bridge_script = std::string(gtk::page_bridge_script);
  std::pair<std::string, std::string_view> files[] = {
      {"/index.html", index_html}, {"/probe.js", probe_js},   {"/second.html", second_html},
      {"/second.js", second_js},   {"/other.html", other_html}, {"/other.js", other_js},
      {"/dot.svg", dot_svg},
  };
  // 16 covers the eight pushes below, so the vector never reallocates and strings already passed
  // to config.assets stay where they are.
  storage.compressed.reserve(16);
  for (const auto& [path, raw] : files) {
    storage.compressed.push_back(compress(raw));
    config.assets.push_back({path, storage.compressed.back()});
  }
  // Half of a valid stream cannot decompress; the page loads it as its third image.
  std::string cut = compress(dot_svg);
  cut.resize(cut.size() / 2);
  storage.compressed.push_back(cut);
  config.assets.push_back({"/truncated.svg", storage.compressed.back()});
  return config;
}

// Counts connections to a loopback port: a page that reached it got past the shell.
class Listener {
 public:
  Listener() {
    // Port 0 in the zeroed address lets the kernel choose a free loopback port, which getsockname
    // then reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Detached thread: every accepted connection is counted and closed at once, for as long as the
    // socket accepts.
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections_;
        ::close(c);
      }
    }).detach();
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the accept thread writes it while the loop thread reads it.
  std::atomic<int> connections_{0};
};

// Scans every toplevel, so with several matches the last one wins; nullptr when none has that
// title.
GtkWindow* find_toplevel(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && std::strcmp(t, title) == 0) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

WindowSpec main_window(std::string url) {
  WindowSpec desc;
  // page_builder relies on this label to check that a second "main" is refused.
  desc.label = "main";
  desc.url = std::move(url);
  desc.title = "Probe";
  desc.width = 640;
  desc.height = 480;
  desc.min_width = 320;
  desc.min_height = 240;
  return desc;
}

// ---------------------------------------------------------------------------------------------

struct PageRun {
  Listener listener;
  Json report;
  Json still_here;
  Json second;
  std::string other_title;
  bool saw_other_window_call = false;

  // Called from second_loaded and from other_title_changed; output and exit happen only once both
  // results are in, whichever comes last.
  void maybe_finish(App& app) {
    if (second.is_null() || other_title.empty()) return;
    Json out{{"report", report},       {"still_here", still_here},
             {"second", second},       {"other_title", other_title},
             {"connections", listener.connections()}, {"handler_saw_other", saw_other_window_call}};
    say(dump_json(out));
    app.exit(0);
  }
};

void other_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* run = static_cast<std::pair<PageRun*, App*>*>(data);
  const char* title = webkit_web_view_get_title(view);
  // Skips the page's own starting title "Other" and an empty title, so only the verdict set by
  // other.js is kept.
  if (!title || std::strncmp(title, "Other", 5) == 0 || title[0] == '\0') return;
  run->first->other_title = title;
  run->first->maybe_finish(*run->second);
}

Builder page_builder(PageRun& run) {
  Builder b;
  b.setup = [&run](App& app) -> Result<void> {
    // The fragment carries the listener port to probe.js.
    auto w = app.create_window(main_window("index.html#" + std::to_string(run.listener.port())));
    if (!w) return failure(w.error());
    // A second window with the same label must fail; if it is made, setup fails.
    if (app.create_window(main_window("index.html"))) return failure("a second window \"main\" was made");
    return {};
  };
  b.invoke_handler = [&run](App& app, Invocation call) -> bool {
    // Reported as handler_saw_other: whether a call from a window other than "main" ever reached
    // the handler.
    if (call.window_label != "main") run.saw_other_window_call = true;
    const std::string& c = call.command;
    if (c == "echo") {
      call.respond(call.args);
    } else if (c == "fail") {
      call.respond(failure("it failed on purpose"));
    } else if (c == "throws") {
      (void)call.args.at("missing");
    } else if (c == "threaded") {
      // respond is copied into a detached thread and called off the loop thread.
      std::thread([respond = call.respond] { respond(Json("from a thread")); }).detach();
    } else if (c == "emit") {
      app.emit(call.args.value("event", ""), call.args.value("payload", Json()));
      call.respond(Json());
    } else if (c == "report") {
      run.report = call.args;
      call.respond(Json());
      // Only after the report does the "other" window open, so its refused call is checked apart
      // from the main page.
      WindowSpec other;
      other.label = "other";
      other.url = "other.html";
      other.title = "Other";
      auto made = app.create_window(other);
      if (!made) {
        say("other window: " + made.error());
        app.exit(3);
        return true;
      }
      GtkWindow* window = find_toplevel("Other");
      // The window's single child is taken as its web view.
      auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
      // Allocated on the heap so it stays valid for as long as the signal can fire after this
      // handler returns.
      auto* context = new std::pair<PageRun*, App*>(&run, &app);
      g_signal_connect(view, "notify::title", G_CALLBACK(other_title_changed), context);
    } else if (c == "still_here") {
      run.still_here = call.args;
      call.respond(Json());
    } else if (c == "second_loaded") {
      run.second = call.args;
      call.respond(Json());
      run.maybe_finish(app);
    } else if (c == "crash") {
      say("page failed: " + dump_json(call.args));
      app.exit(4);
    } else {
      // An unknown command such as "nope" is handed back to the shell, and the page records the
      // result as r.unknown.
      return false;
    }
    return true;
  };
  return b;
}

// ---------------------------------------------------------------------------------------------

Builder close_builder(bool prevent, Json& events) {
  // prevent decides whether an exit request without a code is cancelled.
  Builder b;
  b.setup = [](App& app) -> Result<void> {
    auto w = app.create_window(main_window("index.html#0"));
    if (!w) return failure(w.error());
    return {};
  };
  b.invoke_handler = [](App& app, Invocation call) -> bool {
    if (call.command != "echo") return false;
    call.respond(Json());
    // The page runs: close its window as the user would.
    app.post([] { gtk_window_close(find_toplevel("Probe")); });
    return true;
  };
  // events records the order in which the shell reports the window being destroyed and the exit
  // being requested.
  b.on_run_event = [prevent, &events](App& app, RunEvent& event) {
    switch (event.kind) {
      case RunEventKind::window_destroyed:
        events.push_back("destroyed " + event.window_label);
        break;
      case RunEventKind::exit_requested:
        events.push_back(event.exit_code ? "exit " + std::to_string(*event.exit_code) : std::string("exit none"));
        if (!event.exit_code && prevent) {
          // The exit is cancelled; the posted check then reports whether "main" is still listed,
          // and exit(7) ends the run with that code.
          event.prevent_exit = true;
          // Still running: the registry is empty and a later exit carries its own code.
          app.post([&app, &events] {
            events.push_back(app.window("main") ? "window still listed" : "no window");
            say(dump_json(events));
            app.exit(7);
          });
        } else if (!event.exit_code) {
          // Without prevent, the list is printed and the exit goes on, so the run test sees the
          // shell's own exit code.
          say(dump_json(events));
        }
        break;
      case RunEventKind::other:
        break;
    }
  };
  return b;
}

// ---------------------------------------------------------------------------------------------

Builder instance_builder(Json& seen, const std::string& second_cwd) {
  Builder b;
  // Setup runs this same program as "second" from second_cwd on a worker thread, because
  // run_process waits for it to end. Its forwarded arguments arrive through on_second_instance.
  b.setup = [&seen, second_cwd](App& app) -> Result<void> {
    auto self = platform::own_program_path();
    if (!self) return failure(self.error());
    std::thread([&app, &seen, program = self->string(), second_cwd] {
      platform::ProcessSpec desc;
      // "two words" and "" check that a space and an empty argument survive the hand-over.
      desc.argv = {program, "second", "--hidden", "two words", ""};
      desc.cwd = second_cwd;
      auto done = platform::run_process(desc);
      // Results go back to the loop; the exit code, or the error text if the launch failed, is
      // reported with the child's stdout.
      app.post([&app, &seen, done] {
        seen["second_exit"] = done ? Json(done->code) : Json(done.error());
        seen["second_stdout"] = done ? done->out : "";
        say(dump_json(seen));
        app.exit(0);
      });
    }).detach();
    return {};
  };
  b.on_second_instance = [&seen](App&, const std::vector<std::string>& args, const std::string& cwd) {
    // Each hand-over appends its arguments and working folder.
    seen["forwards"].push_back(Json{{"args", args}, {"cwd", cwd}});
  };
  return b;
}

// ---------------------------------------------------------------------------------------------

struct Marker {};

// The boolean on success, otherwise the error text.
Json answer(const Result<bool>& r) { return r ? Json(*r) : Json(r.error()); }

Builder facilities_builder() {
  Builder b;
  // The launch-at-login entry is expected to carry "--hidden"; the run test reads the entry left
  // enabled below.
  b.autostart_args = {"--hidden"};
  b.setup = [](App& app) -> Result<void> {
    Json seen;
    // The same type is managed twice, so both results are reported.
    seen["managed_first"] = app.manage(std::make_shared<Marker>());
    seen["managed_again"] = app.manage(std::make_shared<Marker>());
    auto dir = app.config_dir();
    seen["config_dir"] = dir ? dir->string() : "";
    seen["before"] = answer(app.autostart_is_enabled());
    auto on = app.autostart_enable();
    seen["enable"] = on ? "ok" : on.error();
    seen["after_enable"] = answer(app.autostart_is_enabled());
    auto off = app.autostart_disable();
    seen["disable"] = off ? "ok" : off.error();
    seen["after_disable"] = answer(app.autostart_is_enabled());
    (void)app.autostart_enable();  // left on, for the run test to validate

    // Work posted from other threads runs on the loop, in order per thread; a window and a tray
    // icon made from a worker thread come back ready; setters validate what they can.
    std::thread([&app, seen]() mutable {
      // Five posts from this one thread; the reported order shows whether they ran in posting
      // order.
      auto order = std::make_shared<std::vector<int>>();
      for (int i = 0; i < 5; ++i) app.post([order, i] { order->push_back(i); });
      auto w = app.create_window(main_window("index.html#0"));
      seen["window_from_thread"] = w ? (*w)->label() : w.error();
      seen["window_lookup"] = app.window("main") != nullptr;
      seen["missing_lookup"] = app.window("nope") == nullptr;
      TrayIconSpec desc;
      desc.id = "main";
      desc.tooltip = "Probe";
      // 2×2 pixels at 4 bytes each gives 16 bytes, the same layout as 16*16*4 in tray_builder; the
      // 3 bytes used for bad_image fall short.
      desc.image = Image{2, 2, std::vector<std::uint8_t>(16, 0xff)};
      desc.menu = {{MenuItem::Kind::plain, "quit", "Quit", true, false}};
      auto icon = app.create_tray_icon(desc);
      seen["tray_icon"] = icon ? (*icon)->id() : icon.error();
      // A second icon with the id "main" already in use.
      auto twice = app.create_tray_icon(desc);
      seen["tray_icon_twice"] = twice ? "made" : twice.error();
      seen["tray_lookup"] = app.tray_icon("main") != nullptr;
      auto bad = (*icon)->set_image(Image{2, 2, std::vector<std::uint8_t>(3, 0)});
      seen["bad_image"] = bad ? "ok" : bad.error();
      // A tooltip with a non-ASCII UTF-8 character.
      seen["tooltip"] = (*icon)->set_tooltip("Probe \xE2\x80\x94 ok") ? "ok" : "failed";
      seen["menu"] = (*icon)->set_menu({}) ? "ok" : "failed";
      // Texts bound for C strings: one holding a NUL is refused, never cut short at it.
      using namespace std::string_literals;
      // "done" when the call went through, otherwise the error text.
      const auto refused = [](const Result<void>& r) { return r ? std::string("done") : r.error(); };
      seen["nul_tooltip"] = refused((*icon)->set_tooltip("Probe\0 hidden"s));
      seen["nul_menu"] = refused((*icon)->set_menu({{MenuItem::Kind::plain, "quit", "Quit\0 hidden"s, true, false}}));
      WindowSpec titled = main_window("index.html");
      titled.label = "other";
      // The _s suffix keeps the bytes after the NUL, so the whole text reaches create_window.
      titled.title = "Probe\0 hidden"s;
      auto nul_window = app.create_window(titled);
      seen["nul_title"] = nul_window ? "made" : nul_window.error();
      // Whether a window refused for its title was still registered under "other".
      seen["nul_window_lookup"] = app.window("other") != nullptr;
      seen["nul_url"] = refused(app.open_url("https://evil.example\0@ostrand.dev/"s));
      // Queued after the five numbered posts from this same thread, so with per-thread order all
      // five have run when order is read.
      app.post([&app, seen, order]() mutable {
        seen["order"] = *order;
        say(dump_json(seen));
        // An exit asked from another thread goes through with its code.
        std::thread([&app] { app.exit(9); }).detach();
      });
    }).detach();
    return {};
  };
  return b;
}

// ---------------------------------------------------------------------------------------------
// A notification server on its own bus connection and thread.

constexpr const char* notifications_xml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";

class FakeNotificationServer {
 public:
  // ready belongs to the constructor, but the thread touches it only up to set_value, and the
  // constructor waits for that.
  FakeNotificationServer(bool body_markup, bool silent) : body_markup_(body_markup), silent_(silent) {
    std::promise<void> ready;
    auto started = ready.get_future();
    std::thread([this, &ready] { serve(ready); }).detach();
    started.wait();
  }
  // Returns a copy under the lock, because call appends on the server's thread.
  Json received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve(std::promise<void>& ready) {
    // Its own context, pushed as thread default, so the connection's method calls are dispatched
    // on this thread's loop and not on the shell's.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection opened by address must be told to authenticate and do the bus handshake itself,
    // which g_bus_get would otherwise do.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(notifications_xml, nullptr);
    // Static because the registration keeps a pointer to it; only method calls are handled.
    static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The reply to RequestName is only released; whether the name was granted is not checked.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
    // Released once the object is registered and the name request has returned.
    ready.set_value();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // Runs for the rest of the process on the detached thread.
    g_main_loop_run(loop);
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    if (self->silent_) {
      // The extra reference keeps the invocation alive with no reply, so the caller keeps waiting.
      g_object_ref(invocation);  // kept, never answered
      return;
    }
    if (std::strcmp(method, "GetCapabilities") == 0) {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      // body-markup is advertised only by the "markup" server.
      if (self->body_markup_) g_variant_builder_add(&caps, "s", "body-markup");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (std::strcmp(method, "Notify") == 0) {
      const gchar *app_name, *icon, *summary, *body;
      guint32 replaces;
      // &s borrows the strings from params, which live until the call returns; the nullptrs skip
      // the hints, actions and timeout.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, nullptr,
                    nullptr, nullptr);
      {
        std::lock_guard lock(self->mutex_);
        // Recorded as received, so the run test sees what text the shell sent.
        self->received_.push_back(Json{{"app", app_name}, {"summary", summary}, {"body", body}});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (std::strcmp(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "ostrand", "1", "1.2"));
    } else {
      // CloseNotification and any other method get an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  bool body_markup_;
  bool silent_;
  std::mutex mutex_;
  Json received_ = Json::array();
};

std::string outcome(const Result<void>& r) { return r ? "ok" : "failed: " + r.error(); }

Builder notify_builder(std::string server) {
  Builder b;
  b.setup = [server](App& app) -> Result<void> {
    // Static, so the server outlives setup; "none" leaves no notification server on the bus.
    static FakeNotificationServer* fake =
        server == "none" ? nullptr : new FakeNotificationServer(server == "markup", server == "silent");
    // Static so the notify callbacks, which run after setup returns, can still write into it.
    static Json seen;
    if (server == "silent") {
      // A server that never answers: notify returns at once, the loop goes on, and work posted
      // after the notice runs while the notice still waits for its answer.
      static std::atomic<bool> answered{false};
      // Both notices set answered; the silent server never replies, so it stays false.
      app.notify("Tom & Jerry <b>", "body", [](Result<void>) { answered = true; });
      std::thread([&app] {
        auto started = std::chrono::steady_clock::now();
        app.notify("second", "from a thread", [](Result<void>) { answered = true; });
        auto took = std::chrono::steady_clock::now() - started;
        // How long a notify call made from a worker thread held that thread.
        seen["thread_call_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        app.post([&app] {
          // True when this posted work ran while both notices were still unanswered.
          seen["loop_ran_before_answer"] = !answered.load();
          auto icon = app.create_tray_icon(TrayIconSpec{"main", "Probe", Image{2, 2, std::vector<std::uint8_t>(16, 0xff)}, {}, false});
          seen["tray_icon"] = icon ? "made" : icon.error();
          say(dump_json(seen));
          app.exit(0);
        });
      }).detach();
      return {};
    }
    using namespace std::string_literals;
    // Refused before anything reaches the server, so it never shows a cut text.
    app.notify("Update\0 hidden"s, "text", [](Result<void> r) { seen["nul_title"] = outcome(r); });
    app.notify("Update", "text\0 hidden"s, [](Result<void> r) { seen["nul_body"] = outcome(r); });
    // The summary and body contain &, <, >, quotes and a byte that is not valid UTF-8; the fake
    // server's record shows what the shell sent in each server mode.
    app.notify("Tom & Jerry <b>", "Settings \xE2\x86\x92 <i>General</i> & 'more' \xFF", [&app](Result<void> shown) {
      seen["from_loop"] = outcome(shown);
      // The second notice is sent from a thread only after the first has finished; its callback
      // prints everything and ends the run.
      std::thread([&app] {
        app.notify("second", "from a thread", [&app](Result<void> again) {
          seen["from_thread"] = outcome(again);
          seen["received"] = fake ? fake->received() : Json();
          say(dump_json(seen));
          app.exit(0);
        });
      }).detach();
    });
    return {};
  };
  return b;
}

// ---------------------------------------------------------------------------------------------

std::string find_tool(const std::string& name) {
  // Empty when the program is not on PATH.
  gchar* found = g_find_program_in_path(name.c_str());
  std::string out = found ? found : "";
  g_free(found);
  return out;
}

Result<std::string> run_tool(std::vector<std::string> argv) {
  // A tool not on PATH leaves argv[0] empty, and run_process then fails.
  argv[0] = find_tool(argv[0]);
  platform::ProcessSpec desc;
  desc.argv = std::move(argv);
  auto done = platform::run_process(desc);
  if (!done) return failure(done.error());
  // A non-zero exit becomes an error carrying the tool's stderr.
  if (done->code != 0) return failure(desc.argv[0] + " failed: " + done->err);
  return done->out;
}

// The tray scenario clicks the icon in a real XEmbed tray (trayer) with xdotool, one step at a
// time, each step waiting for the shell to have handled the previous one.
struct TrayRun {
  // The driving thread waits on changed; the shell's event handlers add to seen under mutex and
  // then notify.
  std::mutex mutex;
  std::condition_variable changed;
  Json seen = Json::object();
  bool menu_shown = false;

  void add_pointer(const std::string& what) {
    std::lock_guard lock(mutex);
    seen["pointer"].push_back(what);
    changed.notify_all();
  }
  // Reads seen without locking, so callers must hold mutex, as wait_for_pointer's predicate does.
  bool has_pointer(const std::string& what) {
    if (!seen.contains("pointer")) return false;
    for (const auto& p : seen["pointer"])
      if (p == what) return true;
    return false;
  }
  void wait_for_pointer(const std::string& what) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return has_pointer(what); });
  }
};

bool popup_menu_visible() {
  GList* all = gtk_window_list_toplevels();
  bool shown = false;
  for (GList* l = all; l; l = l->next) {
    // A popped-up GtkMenu sits in its own toplevel, and being mapped means it is on screen.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) shown = true;
  }
  g_list_free(all);
  return shown;
}

// Runs on a worker thread with no timeouts of its own; if a step never happens, the watchdog in
// main ends the run.
void drive_tray(App& app, TrayRun& run) {
  auto fail = [&app](const std::string& why) {
    say("tray: " + why);
    app.exit(3);
  };
  // --sync waits until a matching visible window exists; xdotool prints one id per line, and the
  // first is used.
  auto window = run_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Probe$"});
  if (!window) return fail(window.error());
  std::string id = window->substr(0, window->find('\n'));
  // Moves to 4,4 inside that window and clicks left; the next step waits until the shell has
  // reported the release.
  if (auto ok = run_tool({"xdotool", "mousemove", "--sync", "--window", id, "4", "4", "click", "1"}); !ok)
    return fail(ok.error());
  run.wait_for_pointer("click left released");
  if (auto ok = run_tool({"xdotool", "click", "3"}); !ok) return fail(ok.error());
  run.wait_for_pointer("click right pressed");
  // Handled after the press that popped the menu up; the keys must reach the menu's grab.
  app.post([&run] {
    gdk_display_flush(gdk_display_get_default());
    std::lock_guard lock(run.mutex);
    run.menu_shown = popup_menu_visible();
    run.changed.notify_all();
  });
  {
    std::unique_lock lock(run.mutex);
    // Only the posted check sets menu_shown, so the keys are sent once the menu is seen on screen.
    run.changed.wait(lock, [&] { return run.menu_shown; });
  }
  if (auto ok = run_tool({"xdotool", "key", "Down", "Down", "Return"}); !ok) return fail(ok.error());
}

Builder tray_builder(TrayRun& run) {
  Builder b;
  b.setup = [&run](App& app) -> Result<void> {
    platform::ProcessSpec tray;
    tray.argv = {find_tool("trayer"), "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "24",
                 "--SetDockType", "false"};
    tray.out = tray.err = platform::Output::discard;
    // Static so the trayer process is kept for the rest of the run.
    static auto trayer = platform::start_process(tray);
    if (!trayer) return failure(trayer.error());
    TrayIconSpec desc;
    desc.id = "main";
    desc.tooltip = "Probe";
    // 16×16 pixels at 4 bytes each gives 1024 bytes.
    desc.image = Image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0xff)};
    // This "Old" menu is replaced right after the icon is made.
    desc.menu = {{MenuItem::Kind::plain, "old", "Old", true, false}};
    auto icon = app.create_tray_icon(desc);
    if (!icon) return failure(icon.error());
    // The menu shown is the one set last, rendered at the popup.
    (void)(*icon)->set_menu({{MenuItem::Kind::plain, "status", "Status", false, false},
                             {MenuItem::Kind::separator, "", "", true, false},
                             {MenuItem::Kind::check, "check", "Check", true, true},
                             {MenuItem::Kind::plain, "first", "First", true, false}});
    // Detached so setup returns and the loop can deliver the events drive_tray waits for.
    std::thread([&app, &run] { drive_tray(app, run); }).detach();
    return {};
  };
  b.on_tray_icon_event = [&run](App&, const TrayIconEvent& e) {
    std::string kind = e.kind == TrayIconEvent::Kind::double_click ? "double" : "click";
    std::string button = e.button == PointerButton::left ? "left" : e.button == PointerButton::right ? "right" : "middle";
    std::string state = e.state == ButtonState::pressed ? "pressed" : "released";
    // Builds strings such as "click left released", the ones drive_tray waits for.
    run.add_pointer(kind + " " + button + " " + state);
  };
  b.on_menu_event = [&run](App& app, const std::string& id) {
    std::lock_guard lock(run.mutex);
    // The chosen item id is recorded; the run ends with code 0.
    run.seen["menu"].push_back(id);
    say(dump_json(run.seen));
    app.exit(0);
  };
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  // A run that goes wrong ends here rather than at the test's time limit.
  std::thread([] {
    // _exit ends the process without unwinding, even while the loop is blocked.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    say("watchdog: no result in time");
    _exit(99);
  }).detach();

  std::string scenario = argc > 1 ? argv[1] : "";
  // Lives in main, so the compressed assets outlive the config and the app built from it.
  Storage storage;
  AppConfig config = probe_config(storage);
  // The builders capture these by reference.
  static PageRun page_run;
  static Json events = Json::array();
  static Json seen = Json::object();
  Builder builder;
  if (scenario == "page") {
    builder = page_builder(page_run);
  } else if (scenario == "close") {
    // "prevent" as the second argument makes the close scenario cancel the exit.
    builder = close_builder(argc > 2 && std::string(argv[2]) == "prevent", events);
  } else if (scenario == "instance") {
    // The second argument is the working folder for the second launch, "/" by default.
    builder = instance_builder(seen, argc > 2 ? argv[2] : "/");
  } else if (scenario == "second") {
    // Started by "instance": it must hand over and end before its own setup.
    builder.setup = [](App& app) -> Result<void> {
      say("the second launch ran its own setup");
      // Code 5 tells the run test that the hand-over did not happen.
      app.exit(5);
      return {};
    };
  } else if (scenario == "alone") {
    builder.setup = [](App& app) -> Result<void> {
      say("setup ran");
      app.exit(0);
      return {};
    };
  } else if (scenario == "setup_fails") {
    // The run test checks the exit code the shell gives for a failed setup.
    builder.setup = [](App&) -> Result<void> { return failure("the tray menu could not be made"); };
  } else if (scenario == "tray") {
    static TrayRun tray_run;
    builder = tray_builder(tray_run);
  } else if (scenario == "notify") {
    // The second argument picks the fake server: "none", "markup", "silent", or any other value
    // for a plain one.
    builder = notify_builder(argc > 2 ? argv[2] : "plain");
  } else if (scenario == "facilities") {
    // It writes a launch-at-login entry: only ever into a throw-away configuration folder.
    if (!std::getenv("XDG_CONFIG_HOME")) {
      say("facilities needs XDG_CONFIG_HOME");
      return 2;
    }
    builder = facilities_builder();
  } else {
    say("unknown scenario");
    return 2;
  }

  // argc and argv go to the shell, which receives the arguments of each launch.
  auto app = gtk::build_app(std::move(builder), std::move(config), argc, argv);
  if (!app) {
    std::fprintf(stderr, "failed to build the probe: %s\n", app.error().c_str());
    return 1;
  }
  gtk::run_app(*app);
}
