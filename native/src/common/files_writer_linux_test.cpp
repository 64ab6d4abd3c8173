/*
 * Tests write_file_atomic on Linux. A new file gets mode 0600, while a replaced file keeps its old
 * mode even under a umask of 077. A failed rename and a write cut short by the file size limit
 * both return an error, leave no open descriptor and leave no temporary file in the folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "fixtures/temp_home.h"

namespace {

using namespace ostrand;
namespace fs = std::filesystem;

// Both counts include the descriptor the directory listing itself holds, so only their difference
// matters.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomic, KeepsTheModeOfTheFileItReplaces) {
  testkit::TempHome home;
  // With umask 077, open alone would narrow 0644 to 0600; the case {0644, 0644} passes only if the
  // old mode is set again after open.
  const mode_t old_umask = ::umask(077);
  struct Case {
    mode_t before;  // 0: no file yet
    mode_t after;
  } cases[] = {{0, 0600}, {0644, 0644}, {0755, 0755}, {0600, 0600}, {0640, 0640}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before));
    fs::path file = home.path() / ("f" + std::to_string(i++));
    if (c.before) {
      ASSERT_TRUE(write_file_atomic(file, "old"));
      ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    }
    ASSERT_TRUE(write_file_atomic(file, "new"));
    EXPECT_EQ(mode_of(file), c.after);
    EXPECT_EQ(read_file(file), "new");
  }
  ::umask(old_umask);
}

TEST(WriteFileAtomic, FailuresCloseTheDescriptorAndLeaveNoTemporaryFile) {
  testkit::TempHome home;
  fs::path dir = home.path() / "d";
  // The target is a folder that is not empty, so the final rename over it fails.
  fs::create_directories(dir / "target" / "inside");  // a rename over a full folder fails
  const std::size_t before = open_descriptors();
  auto renamed = write_file_atomic(dir / "target", "text");
  EXPECT_FALSE(renamed);

  // A write that the file size limit cuts short.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // With a 4-byte limit, the 4096-byte write stops after at most 4 bytes, and the next write
  // fails.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = write_file_atomic(dir / "big", std::string(4096, 'x'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_FALSE(cut);
  if (!cut) {
    EXPECT_NE(cut.error().find("cannot write "), std::string::npos) << cut.error();
  }

  EXPECT_EQ(open_descriptors(), before);
  // The one entry left is "target": neither failure left a .tmp- file behind.
  EXPECT_EQ(entries(dir), 1u);  // only the folder that was there
  EXPECT_FALSE(fs::exists(dir / "big"));
}

}  // namespace
