#pragma once

#include <memory>

#include "common/result.h"
#include "shell/shell.h"

// The shell on GTK 3 and WebKitGTK 4.1. Pages are served from the asset table under
// "ostrand://localhost/" (bridge.h); the default page interface is page_bridge.h's.
namespace ostrand::shell::gtk {

// Sets up, in this order: the single-instance guard (a later launch hands its arguments and
// working folder to the running instance and ends the process here with exit code 0), launch at
// login, URL opening, dialogs, notifications; then the toolkit, the asset scheme and the page
// bridge. Call it on the thread that will run the event loop.
Result<std::shared_ptr<App>> build_app(Builder builder, AppConfig config, int argc, char** argv);

// Runs the event loop of an application from build_app; the setup step runs first. Never
// returns: the process ends through App::exit, or when setup fails (its text on stderr, code 1).
[[noreturn]] void run_app(const std::shared_ptr<App>& app);

}  // namespace ostrand::shell::gtk
