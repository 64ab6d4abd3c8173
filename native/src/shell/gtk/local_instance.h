#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

// One running instance per user without a session bus: a lock file and a Unix socket in the
// user's runtime folder. The first launch holds the lock and listens; a later one finds the lock
// taken, hands its arguments and working folder over the socket, and ends. Only a peer of the
// same user is heard, and only a listener of the same user is told anything.
namespace ostrand::shell::gtk {

// $XDG_RUNTIME_DIR when it is set to an absolute path, else a private folder
// /tmp/<name>-<uid> (made 0700; refused when it belongs to someone else or others may enter it).
Result<std::filesystem::path> user_runtime_dir(const std::string& name);

class LocalInstance {
 public:
  using Forwarded = std::function<void(std::vector<std::string> args, std::string cwd)>;

  enum class Role { primary, handed_over };

  // Primary: the lock is ours and `forwarded` is called (on a thread of the guard's own) for
  // each later launch. Handed over: a running instance took `args` and `cwd`; end the process.
  static Result<Role> claim(const std::filesystem::path& dir, const std::string& name,
                            const std::vector<std::string>& args, const std::string& cwd, Forwarded forwarded);
};

}  // namespace ostrand::shell::gtk
