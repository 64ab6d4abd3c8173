#pragma once
// The hook program's contact with its own process: arguments, environment and the three
// standard handles, used raw (no C library buffering or text-mode translation). One
// implementation per platform sits beside this header.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::hook {

// Call first: broken pipes become write errors instead of signals, and a standard handle that
// the parent left closed is given the null device, so no file or socket opened later can take
// its place and receive output meant for the parent.
void prepare_standard_handles();

// Call before any thread starts: a second thread's first allocation would otherwise map an
// allocator arena of its own, which costs a short run more than the rest of its start-up.
void prepare_allocator();

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> program_arguments(int argc, char** argv);

// The variable's value as given; none when it is not set.
std::optional<std::string> environment_variable(const char* name);

struct StdinChunk {
  enum class Kind { data, end, error } kind;
  std::size_t size = 0;  // bytes placed in the buffer, for `data`
};

// The size standard input announces (a regular file's length from where it stands), or 0.
std::size_t stdin_size_hint();

// Waits until standard input has data, has ended or failed (true), or `ms` have passed (false).
bool wait_for_stdin(int ms);

// One read from standard input; an interrupted read is retried, a missing handle is the end.
StdinChunk read_stdin(char* buffer, std::size_t capacity);

enum class StdStream { out, err };

// Writes every byte; true when all went out. A handle that is missing counts as written.
bool write_standard(StdStream stream, std::string_view bytes);

// Ends the process at once, without running exit handlers or waiting for other threads (one
// may be blocked reading standard input).
[[noreturn]] void end_process(int code);

}  // namespace ostrand::hook
