/*
 * Runs the agent's command line for the page in one of two ways. cli runs it to its end. cli_spawn
 * streams it, with two reader threads turning each pipe into per-line events and a detached waiter
 * thread that reaps the child and joins the readers. Only then does the waiter emit the exit event
 * and wake the refresher. Every line is scanned for web links before it is emitted, filling the
 * process-wide list that is_allowed_link reads.
 */
#include "tray/cli_commands.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/text.h"
#include "tray/records.h"

namespace ostrand::tray {

namespace {

std::mutex g_hook_mutex;
// Never destroyed, so it stays valid for any thread that outlives main.
std::function<void()>& refresh_hook() {
  static auto* hook = new std::function<void()>();
  return *hook;
}

// Removes trailing White_Space from valid UTF-8.
std::string right_trimmed(std::string text) {
  // The lead byte gives each character's length, and keep marks the end of the last
  // non-White_Space character, so only trailing white space is cut. Example: "ok\r\n" keeps 2
  // bytes. The inner bound stops a truncated final sequence from reading past the end.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (!is_white_space(c)) keep = i;
  }
  text.resize(keep);
  return text;
}

void send_line(shell::App& app, const std::string& stream, std::string_view raw) {
  // Each line arrives with its LF, which the trim removes together with any CR before it.
  const std::string line = right_trimmed(decode_utf8_lossy(raw));
  add_allowed_links(line);  // before the page can see the line
  Json payload = Json::object();
  payload["line"] = line;
  payload["stream"] = stream;
  app.emit(kCliOutputEvent, payload);
}

template <class F>
std::thread start_thread(F&& body) {
  // A thread that cannot be started ends the program through fatal instead of returning an error.
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    fatal(std::string("couldn't start a thread: ") + e.what());
  }
}

}  // namespace

namespace testing {
void set_refresh_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  refresh_hook() = std::move(hook);
}
}  // namespace testing

// The hook is copied under the lock and called outside it. A slow hook therefore never blocks
// set_refresh_hook, and a hook that calls set_refresh_hook does not deadlock on the non-recursive
// mutex.
void wake_refresher(shell::App& app) {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = refresh_hook();
  }
  if (hook)
    hook();
  else
    request_refresh(app);
}

AllowedLinks& ALLOWED_LINKS() {
  static auto* links = new AllowedLinks();  // never destroyed: readers may outlive main
  return *links;
}

void add_allowed_links(std::string_view line) {
  AllowedLinks& a = ALLOWED_LINKS();
  std::lock_guard lock(a.mutex);
  // A repeated link is appended again, and a word is kept whole, trailing punctuation included.
  for (std::string_view word : split_white_space(line))
    if (word.starts_with("https://") || word.starts_with("http://")) a.links.emplace_back(word);
}

bool is_allowed_link(std::string_view url) {
  AllowedLinks& a = ALLOWED_LINKS();
  std::lock_guard lock(a.mutex);
  // Compares whole strings, so a prefix or an extra blank never matches.
  for (const auto& link : a.links)
    if (link == url) return true;
  return false;
}

Result<CliResult> cli_blocking(const std::vector<std::string>& args) { return run_cli(args); }

Result<OrderedJson> cli(shell::App& app, const std::vector<std::string>& args) {
  auto result = cli_blocking(args);
  wake_refresher(app);  // before the answer, so the tray follows what the run changed
  if (!result) return failure(result.error());
  return cli_result_json(*result);
}

// Bytes build up in pending until an LF, so a line longer than kCliReadBuffer (9000 bytes against
// 8192) is still sent whole. EOF flushes a last line that has no LF, while a read error drops it.
// The descriptor is closed in both cases.
void pump_cli_output(shell::App& app, int fd, const std::string& stream) {
  std::string pending;
  char buf[kCliReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // a line gathered only in part is dropped
    if (n == 0) {
      if (!pending.empty()) send_line(app, stream, pending);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
      send_line(app, stream, std::string_view(pending).substr(start, lf + 1 - start));
    pending.erase(0, start);
  }
  ::close(fd);
}

std::thread spawn_output_reader(shell::App& app, int fd, std::string stream) {
  // The thread holds app by reference, so the app must outlive it.
  return start_thread([&app, fd, stream = std::move(stream)] { pump_cli_output(app, fd, stream); });
}

void wait_cli_exit(shell::App& app, platform::Child child, std::thread out_reader, std::thread err_reader) {
  const auto waited = child.wait();
  // A failed wait is reported as code -1.
  const std::int32_t code = waited ? *waited : -1;
  // The readers end only when every holder of the pipes (grandchildren too) has closed them.
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  // Emitting only after both joins puts every output event before the single exit event.
  app.emit(kCliExitEvent, Json{{"code", code}});
  wake_refresher(app);
}

Result<Json> cli_spawn(shell::App& app, const std::vector<std::string>& args) {
  auto desc = build_cli_command(args);
  if (!desc) return failure(desc.error());
  auto child = platform::start_process(*desc);
  if (!child) return failure(child.error());
  std::thread out = spawn_output_reader(app, child->take_out_fd(), "stdout");
  std::thread err = spawn_output_reader(app, child->take_err_fd(), "stderr");
  // The waiter takes ownership of the child and both reader threads and is detached, so cli_spawn
  // returns at once. Unlike cli, the error returns above request no refresh.
  start_thread([&app, c = std::move(*child), o = std::move(out), e = std::move(err)]() mutable {
    wait_cli_exit(app, std::move(c), std::move(o), std::move(e));
  }).detach();
  return Json(nullptr);
}

}  // namespace ostrand::tray
