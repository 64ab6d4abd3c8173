#include "tray/settings.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "common/files.h"
#include "tray/presentation.h"

namespace ostrand::tray {

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && json_space(text[i])) ++i;
  return i;
}

// `i` at the opening quote; the index just past the closing one.
std::size_t string_end(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// `i` at the first byte of a value of text already known to be valid JSON.
std::size_t value_end(std::string_view text, std::size_t i) {
  if (text[i] == '"') return string_end(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        i = string_end(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && !json_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

// The value's own bytes without the white space between tokens: numbers keep their digits and
// strings their escapes, where a parse and a write would round wide integers or re-escape.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '"') {
      std::size_t end = string_end(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
    } else {
      if (!json_space(raw[i])) out.push_back(raw[i]);
      ++i;
    }
  }
  return out;
}

struct RawMember {
  std::string name;   // the key's own text, quotes and escapes as written
  std::string value;  // compact raw text
};

// The members of a JSON object text by decoded key, each with its key and value as written; the
// last of duplicate keys wins, as in the reader. Empty for anything that is not an object.
std::map<std::string, RawMember> raw_members(std::string_view text) {
  std::map<std::string, RawMember> members;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return members;
  std::size_t i = skip_space(text, 0) + 1;  // past "{"
  while (true) {
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != '"') break;  // "}" of an empty object
    const std::size_t key_start = i;
    std::size_t key_end = string_end(text, i);
    auto key = parse_json(text.substr(key_start, key_end - key_start));
    i = skip_space(text, key_end) + 1;  // past ":"
    i = skip_space(text, i);
    std::size_t end = value_end(text, i);
    if (key && key->is_string())
      members[key->get<std::string>()] = {std::string(text.substr(key_start, key_end - key_start)), compact(text.substr(i, end - i))};
    i = skip_space(text, end);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  return members;
}

std::optional<std::filesystem::path> settings_file(shell::App& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / kTraySettingsFile;
}

}  // namespace

std::string_view app_mode_text(AppMode mode) { return mode == AppMode::full ? "full" : "agent"; }

Json read_tray_settings(shell::App& app) {
  auto file = settings_file(app);
  if (!file) return Json::object();
  auto bytes = read_file(*file);
  if (!bytes) return Json::object();
  auto value = parse_json(*bytes);
  if (!value || !value->is_object()) return Json::object();
  return *value;
}

std::string tray_settings_text_with(std::string_view existing, std::string_view key, const Json& value) {
  auto members = raw_members(existing);
  members[std::string(key)] = {dump_json(Json(std::string(key))), dump_json(value)};
  std::string out = "{";
  bool first = true;
  for (const auto& [decoded, raw] : members) {  // std::string orders by unsigned bytes
    if (!first) out.push_back(',');
    first = false;
    out += raw.name;
    out.push_back(':');
    out += raw.value;
  }
  out.push_back('}');
  return out;
}

void write_tray_setting(shell::App& app, std::string_view key, const Json& value) {
  auto file = settings_file(app);
  if (!file) return;
  std::string existing = read_file(*file).value_or("");
  std::string text = tray_settings_text_with(existing, key, value);
  std::error_code ignored;
  std::filesystem::create_directories(file->parent_path(), ignored);
  (void)write_file_atomic(*file, text);
}

std::optional<AppMode> app_mode(shell::App& app) {
  Json settings = read_tray_settings(app);
  auto it = settings.find(kAppModeKey);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text == "agent") return AppMode::agent;
  if (text == "full") return AppMode::full;
  return std::nullopt;
}

Result<void> app_mode_set(shell::App& app, std::string_view mode) {
  if (mode != "agent" && mode != "full") return failure(kUnknownMode + std::string(mode));
  write_tray_setting(app, kAppModeKey, Json(std::string(mode)));
  refresh_tray(app);
  return {};
}

bool autostart_get(shell::App& app) {
  auto on = app.autostart_is_enabled();
  return on && *on;
}

Result<void> autostart_set(shell::App& app, bool enabled) {
  auto done = enabled ? app.autostart_enable() : app.autostart_disable();
  if (!done) return failure(done.error());
  refresh_tray(app);
  return {};
}

}  // namespace ostrand::tray
