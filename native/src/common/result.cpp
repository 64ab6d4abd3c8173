#include "common/result.h"

#include <unistd.h>

namespace ostrand {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // Raw write: the C library's buffers may be in any state when an invariant breaks.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  _exit(70);
}

}  // namespace ostrand
