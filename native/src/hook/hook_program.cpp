/*
 * Entry point of the hook program: after process-wide setup it runs the tool server for --mcp,
 * prints a version line for --version, and otherwise relays one hook event, with each path ending
 * the process through end_process.
 */
#include "hook/hook_program.h"

#include "common/http.h"
#include "common/result.h"
#include "hook/agent_endpoint.h"
#include "hook/hook_relay.h"
#include "hook/std_io.h"
#include "hook/tool_server.h"
#include "ostrand_version.h"

namespace ostrand::hook {

void hook_program_main(std::span<const std::string> args) {
  prepare_standard_handles();
  prepare_allocator();
  http_global_init();  // before any thread

  if (!args.empty() && args[0] == "--mcp") {
    run_tool_server(data_dir());
    end_process(0);
  }
  if (!args.empty() && args[0] == "--version") {
    const std::string line = std::string("ostrand-hook ") + kVersion + "\n";
    if (!write_standard(StdStream::out, line)) fatal("ostrand-hook: cannot write the version line");
    end_process(0);
  }
  end_process(run_hook_relay(args));
}

}  // namespace ostrand::hook
