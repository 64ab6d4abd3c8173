#pragma once
// UTF-8 inside the programs, UTF-16 at the Windows API.

#include <string>
#include <string_view>

namespace ostrand::platform::win32 {

// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);
// The system's text for an error code, without its line end.
std::string error_message(unsigned long code);

// Whether a pipe's file name is that of an MSYS or Cygwin pseudo-terminal: its last component
// (after the last backslash) begins with "msys-" or "cygwin-" and holds "-pty".
bool is_pseudo_terminal_name(std::wstring_view name);

}  // namespace ostrand::platform::win32
