// ostrand-tray: the tray program on the GTK shell.

#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/page_bridge.h"
#include "tray/app_config.h"
#include "tray/entry.h"

// Fills ProgramParts with the GTK hooks and hands control to tray_program_main. The build lambda
// captures argc and argv so GTK receives the raw arguments, while the vector gives the program its
// own copy of them.
int main(int argc, char** argv) {
  using namespace ostrand;
  tray::ProgramParts parts;
  parts.session_id = platform::current_session_id;
  parts.build = [argc, argv](shell::Builder builder, shell::AppConfig config) {
    return shell::gtk::build_app(std::move(builder), std::move(config), argc, argv);
  };
  parts.run = [](const std::shared_ptr<shell::App>& app) { shell::gtk::run_app(app); };
  parts.page_interface = shell::gtk::page_bridge_script;
  parts.assets = &tray::embedded_asset_table();
  return tray::tray_program_main(std::vector<std::string>(argv, argv + argc), parts);
}
