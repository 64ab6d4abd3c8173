// A child for the process tests: writes its argument vector as the C runtime and the shell's
// parser see it, one argument a line as hexadecimal UTF-8, then the exit code it was asked for.
//   argv_echo.exe [args...]         arguments as CommandLineToArgvW gives them; exit code 0
//   argv_echo.exe --exit N          exits with N (any 32-bit value)
//   argv_echo.exe --env NAME        prints the variable's value, or "(unset)"
//   argv_echo.exe --stderr TEXT     writes TEXT to standard error and "out" to standard output
//   argv_echo.exe --hang            never ends by itself
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void put(const std::string& s) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc >= 3 && std::wstring(argv[1]) == L"--exit") ::ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
  if (argc >= 2 && std::wstring(argv[1]) == L"--hang") ::Sleep(INFINITE);
  if (argc >= 3 && std::wstring(argv[1]) == L"--env") {
    wchar_t buf[4096];
    const DWORD n = ::GetEnvironmentVariableW(argv[2], buf, 4096);
    put(n == 0 ? std::string("(unset)") : utf8(buf));
    return 0;
  }
  if (argc >= 3 && std::wstring(argv[1]) == L"--stderr") {
    const std::string text = utf8(argv[2]);
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    put("out");
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string line;
    for (const unsigned char c : utf8(argv[i])) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      line += hex;
    }
    put(line + "\n");
  }
  return 0;
}
