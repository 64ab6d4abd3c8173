/*
 * Checks on Windows that read_file gives the bytes of a file on disk up to kSmallFileLimit and
 * none for a missing path, a folder, an oversized file or a device. Each case builds its fixture,
 * and outcome() turns the result into "bytes:<size>" or "none" so EXPECT_EQ can compare it with
 * the expected text.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/files.h"

namespace ostrand {
namespace {

std::string outcome(const std::filesystem::path& p) {
  const auto got = read_file(p);
  return got ? "bytes:" + std::to_string(got->size()) : "none";
}

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ReadFileWin32, OnlyAFileOnDiskWithinTheBoundIsRead) {
  const auto dir = std::filesystem::temp_directory_path() / ("ostrand-files-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const auto p = dir / "control.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    // The path actually read: p for the file cases, a device name for the last two, whose make
    // does nothing.
    std::filesystem::path path;
    std::string want;
  } cases[] = {
      {"small file", [&] { write_bytes(p, R"({"port":1})"); }, p, "bytes:10"},
      {"empty file", [&] { write_bytes(p, ""); }, p, "bytes:0"},
      {"exactly the bound", [&] { write_bytes(p, std::string(kSmallFileLimit, ' ')); }, p,
       "bytes:" + std::to_string(kSmallFileLimit)},
      {"one byte over the bound", [&] { write_bytes(p, std::string(kSmallFileLimit + 1, ' ')); }, p, "none"},
      {"missing", [] {}, p, "none"},
      {"a folder", [&] { std::filesystem::create_directory(p); }, p, "none"},
      // A device is no file on disk: the NUL device and the console read as none.
      {"the NUL device", [] {}, L"\\\\.\\NUL", "none"},
      {"the console input", [] {}, L"CONIN$", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left at p, file or folder, so each case starts with
    // nothing there.
    std::filesystem::remove_all(p);
    c.make();
    EXPECT_EQ(outcome(c.path), c.want);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrand
