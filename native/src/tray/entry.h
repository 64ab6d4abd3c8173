#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"
#include "tray/app_config.h"

// The program's entry: whether it runs at all, how the application is assembled, and what it
// does with a later launch, with the shell's run events and with its memory afterwards.
namespace ostrand::tray {

inline constexpr char kHiddenArg[] = "--hidden";
inline constexpr char kBuildFailed[] = "failed to build Ostrand tray";
inline constexpr std::size_t kContextStackSize = 8'388'608;
inline constexpr std::chrono::milliseconds kTrimDelay{3000};

// True when an argument equals "--hidden" byte for byte (the program path included).
bool has_hidden_arg(const std::vector<std::string>& args);

// What the entry needs from the platform and from the toolkit shell; main.cpp fills it in.
struct ProgramParts {
  std::function<std::optional<std::uint32_t>()> session_id;
  // Sets up the facilities in the Builder's order; a later launch ends inside it with code 0.
  std::function<Result<std::shared_ptr<shell::App>>(shell::Builder, shell::AppConfig)> build;
  std::function<void(const std::shared_ptr<shell::App>&)> run;  // the event loop; never returns
  std::string_view page_interface;                              // the shell's injected page script
  const AssetTable* assets = nullptr;
};

// `args` is the process's command line, its program path first. Returns 0 at once in session 0;
// otherwise the process ends inside the event loop.
int tray_program_main(const std::vector<std::string>& args, const ProgramParts& parts);

// The context, built on a thread of its own with an 8 MiB stack that the caller waits for.
Result<AppContext> build_context_thread(const AssetTable& table, std::string_view page_interface);

// Runs `body` on a new thread with the given stack size and waits for it. Fails when the thread
// cannot be started.
Result<void> run_on_sized_thread(std::size_t stack_size, std::function<void()> body);

// The shell's callbacks (main thread).
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
void on_run_event(shell::App& app, shell::RunEvent& event);

// Empties the working set after a pause, on a detached thread of its own.
void trim_memory_later();
void trim_memory_thread();

namespace testing {
// Replaces the pause and the trim itself; an empty function restores the real trim.
void set_trim(std::function<void()> trim, std::chrono::milliseconds delay);
}  // namespace testing

}  // namespace ostrand::tray
