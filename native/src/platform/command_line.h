#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrand::platform {

// One argument quoted so that the usual Windows parsing (CommandLineToArgvW and the C runtime's
// start-up code) gives it back unchanged: bare when it is non-empty and holds no blank, tab,
// line break or quotation mark; otherwise in quotation marks, with each quotation mark escaped
// and the backslashes before a quotation mark (or before the closing one) doubled.
std::string quote_windows_argument(std::string_view arg);

// A whole command line: the program path in quotation marks as it stands (a Windows path holds
// no quotation mark, and the program name is read without escapes), then each argument quoted as
// above, separated by single blanks. Works on UTF-8 text; the caller converts it to UTF-16.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace ostrand::platform
