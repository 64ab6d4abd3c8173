#include "common/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace ostrand {
namespace {

using namespace std::chrono_literals;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrand-files-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs read_file where a wrong answer cannot hurt the test machine: in a child process with a
// small address space, so an unbounded read ends in a failed allocation, not in a full memory;
// and with a deadline, so a read that waits forever is a failure, not a stuck suite.
// Answers "none", "bytes:<size>", or how the child failed.
std::string read_in_child(const std::filesystem::path& p) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's own reservations are larger than this limit
    const rlimit space{512u << 20, 512u << 20};
    ::setrlimit(RLIMIT_AS, &space);
#endif
    ::alarm(10);
    std::string said;
    try {
      const auto got = read_file(p);
      said = got ? "bytes:" + std::to_string(got->size()) : "none";
    } catch (...) {
      said = "threw";
    }
    [[maybe_unused]] auto n = ::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return said;
}

TEST(ReadFile, OnlyARegularFileWithinTheBoundIsRead) {
  TempDir dir;
  const auto p = dir.path / "control.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"small file", [&] { write_bytes(p, R"({"port":1})"); }, "bytes:10"},
      {"empty file", [&] { write_bytes(p, ""); }, "bytes:0"},
      {"exactly the bound", [&] { write_bytes(p, std::string(kSmallFileLimit, ' ')); },
       "bytes:" + std::to_string(kSmallFileLimit)},
      {"one byte over the bound", [&] { write_bytes(p, std::string(kSmallFileLimit + 1, ' ')); }, "none"},
      {"missing", [] {}, "none"},
      {"a folder", [&] { std::filesystem::create_directory(p); }, "none"},
      {"a fifo nobody writes", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "none"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", p); }, "none"},
      {"a link to /dev/null", [&] { std::filesystem::create_symlink("/dev/null", p); }, "none"},
      {"a link to a small file", [&] {
         write_bytes(dir.path / "real.json", "{}");
         std::filesystem::create_symlink(dir.path / "real.json", p);
       }, "bytes:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(p);
    c.make();
    EXPECT_EQ(read_in_child(p), c.want);
  }
}

// A fifo with a writer that never stops is no small file either, and the writer is not waited for.
TEST(ReadFile, AFifoWithAnEndlessWriterIsRefused) {
  TempDir dir;
  const auto p = dir.path / "agent.json";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open(p.c_str(), O_WRONLY);
    const std::string chunk(65536, ' ');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::_exit(0);
  }
  EXPECT_EQ(read_in_child(p), "none");
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
}

}  // namespace
}  // namespace ostrand
