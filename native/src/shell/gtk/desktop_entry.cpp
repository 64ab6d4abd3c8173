/*
 * Writes, removes and reads the desktop-entry file that starts the application at login.
 * autostart_entry_text validates the name and arguments and builds the Exec line through
 * quote_exec_argument and exec_value. AutostartEntry::enable writes that text to its file.
 * is_enabled reads the file back and passes it to entry_is_enabled, which parses it with GLib's
 * key-file reader and honours the Hidden and X-GNOME-Autostart-enabled switches.
 */
#include "shell/gtk/desktop_entry.h"

#include <glib.h>

#include <system_error>

#include "common/files.h"
#include "common/text.h"

namespace ostrand::shell::gtk {

namespace {

// Characters that force an Exec argument into double quotes.
bool is_reserved(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~':
    case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

// The key file's own escapes, which a reader undoes before it looks at the quoting.
std::string escape_key_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Rejects text that is not UTF-8 or that holds C0 controls or DEL. Newline, tab and CR pass
// because escape_key_value encodes them.
Result<void> check_text(std::string_view text, std::string_view what) {
  if (!is_valid_utf8(text)) return failure(std::string(what) + " is not UTF-8 text");
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f)
      return failure(std::string(what) + " holds a control character");
  }
  return {};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

// Quotes the argument when forced, when it is empty, or when it holds a reserved character. For
// example, my app becomes "my app" and a"b becomes "a\"b".
std::string quote_exec_argument(std::string_view argument, bool always) {
  bool needs = always || argument.empty();
  for (char c : argument) needs = needs || is_reserved(c);
  if (!needs) return std::string(argument);
  std::string out = "\"";
  for (char c : argument) {
    // Inside the quotes, only these four characters need a backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> exec_value(const std::vector<std::string>& argv) {
  if (argv.empty()) return failure("no program to launch at login");
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (auto ok = check_text(argv[i], i == 0 ? "the program path" : "a launch argument"); !ok)
      return failure(ok.error());
    if (i > 0) line += ' ';
    // The program path is always quoted, so {"/opt/x/app", "--hidden"} gives "/opt/x/app"
    // --hidden, and 50% in any argument becomes 50%%.
    for (char c : quote_exec_argument(argv[i], i == 0)) {
      if (c == '%') line += '%';  // a lone % would start a field code
      line += c;
    }
  }
  // The key-file escape runs after quoting, so a backslash that quoting already doubled is doubled
  // again: one backslash in an argument becomes four in the file.
  return escape_key_value(line);
}

Result<std::string> autostart_entry_text(std::string_view name, const std::vector<std::string>& argv) {
  if (auto ok = check_text(name, "the application name"); !ok) return failure(ok.error());
  auto exec = exec_value(argv);
  if (!exec) return failure(exec.error());
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + escape_key_value(name) + "\n";
  text += "Exec=" + *exec + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

AutostartEntry::AutostartEntry(std::filesystem::path file, std::string name, std::vector<std::string> argv)
    : file_(std::move(file)), name_(std::move(name)), argv_(std::move(argv)) {}

Result<void> AutostartEntry::enable() const {
  auto text = autostart_entry_text(name_, argv_);
  if (!text) return failure("cannot write the launch-at-login entry: " + text.error());
  std::error_code ec;
  // create_directories reports no error when the folder already exists.
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return failure("cannot create " + file_.parent_path().string() + ": " + error_text(ec));
  if (auto ok = write_file_atomic(file_, *text); !ok)
    return failure("cannot write " + file_.string() + ": " + ok.error());
  return {};
}

Result<void> AutostartEntry::disable() const {
  std::error_code ec;
  // Removing a file that does not exist reports no error, so disabling twice succeeds.
  std::filesystem::remove(file_, ec);
  if (ec) return failure("cannot remove " + file_.string() + ": " + error_text(ec));
  return {};
}

Result<bool> AutostartEntry::is_enabled() const {
  std::error_code ec;
  auto status = std::filesystem::status(file_, ec);
  // A missing file, or a missing folder on its path, means not enabled rather than an error.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return failure("cannot read " + file_.string() + ": " + error_text(ec));
  // A folder or any other non-regular file at the path counts as not enabled.
  if (!std::filesystem::is_regular_file(status)) return false;
  auto text = read_file(file_);
  if (!text) return failure("cannot read " + file_.string());
  return entry_is_enabled(*text);
}

bool entry_is_enabled(std::string_view text) {
  // The session's own start-up settings switch an entry off in place rather than removing it.
  GKeyFile* keys = g_key_file_new();
  // Text that does not parse, or that lacks the [Desktop Entry] group, counts as not enabled.
  bool on = g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, nullptr) &&
            g_key_file_has_group(keys, G_KEY_FILE_DESKTOP_GROUP);
  auto flag = [&](const char* key, bool missing) {
    GError* error = nullptr;
    gboolean value = g_key_file_get_boolean(keys, G_KEY_FILE_DESKTOP_GROUP, key, &error);
    if (error) {
      g_error_free(error);
      return missing;  // absent, or not a boolean the desktop would honour
    }
    return value != FALSE;
  };
  // Hidden=true turns the entry off. A missing or non-boolean Hidden leaves it on.
  if (on && flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false)) on = false;
  // A missing or non-boolean X-GNOME-Autostart-enabled counts as on; only an explicit false turns
  // the entry off.
  if (on && !flag("X-GNOME-Autostart-enabled", true)) on = false;
  g_key_file_free(keys);
  return on;
}

}  // namespace ostrand::shell::gtk
