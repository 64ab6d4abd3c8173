/*
 * Converts text between UTF-8 and UTF-16 for Windows API calls, turns system error codes into
 * UTF-8 text, and tests pipe names for MSYS or Cygwin pseudo-terminals. Both converters call the
 * Windows routine twice. The first call passes no buffer and returns the needed length. The second
 * fills a string of exactly that size.
 */
#include <windows.h>

#include "platform/win32/wide.h"

namespace ostrand::platform::win32 {

std::wstring to_wide(std::string_view utf8) {
  // Empty input returns at once, so a zero length never reaches the Windows converter.
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_message(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When the system has no text for the code, the result is "error " plus the number, e.g. "error
  // 12345".
  std::string out = n && text ? to_utf8(std::wstring_view(text, n)) : "error " + std::to_string(code);
  // Frees the buffer that FormatMessageW allocated. The next line strips any run of trailing CR,
  // LF and space characters, in any mix.
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

bool is_pseudo_terminal_name(std::wstring_view name) {
  // The units are decoded first so that a broken name compares as the text it shows.
  const std::string text = to_utf8(name);
  const auto slash = text.rfind('\\');
  // Only the part after the last backslash is tested; a name with no backslash is tested whole.
  const std::string_view last = slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
  // For example, a last component "msys-abc-pty0-to-master" matches, while "cygwin-abc" lacks
  // "-pty" and does not.
  return (last.starts_with("msys-") || last.starts_with("cygwin-")) && last.find("-pty") != std::string_view::npos;
}

}  // namespace ostrand::platform::win32
