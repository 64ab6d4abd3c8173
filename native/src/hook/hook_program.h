#pragma once

#include <span>
#include <string>

namespace ostrand::hook {

// Picks the mode from the first argument, runs it and ends the process with its exit code.
[[noreturn]] void hook_program_main(std::span<const std::string> args);

}  // namespace ostrand::hook
