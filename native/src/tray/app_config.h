#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"

// The application's fixed configuration: identity, content security policy, page capability and
// the embedded page. native/app/app.json and ui/ are turned into an AssetTable at build time
// (native/tools/assets); build_context turns that into what the shell is built from.
namespace ostrand::tray {

struct AssetEntry {
  std::string_view path;    // "/index.html"
  std::string_view brotli;  // the file as one Brotli stream
  std::size_t raw_size = 0;
  std::string_view mime;
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// Which pages may call commands: local pages (our own scheme) in these windows.
struct Capability {
  std::string_view identifier;
  std::span<const std::string_view> windows;
  bool remote = false;
  std::span<const std::string_view> permissions;
};

struct AppManifest {
  std::string_view product_name;
  std::string_view package_name;
  std::string_view identifier;
  std::string_view description;
  std::span<const std::string_view> authors;
  std::string_view frontend_dist;
  std::span<const std::string_view> bundle_icons;
  bool global_page_interface = false;
  std::string_view csp;  // without the script hashes and the IPC origin
  Capability capability;
};

struct EmbeddedImage {
  int width = 0;
  int height = 0;
  std::string_view rgba;
};

struct AssetTable {
  AppManifest manifest;
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of app.js, tour.js, theme.js
  std::span<const PageScriptHashes> inline_script_hashes;
  EmbeddedImage window_icon;  // empty when the build had none
};

// The table compiled into the program (generated at build time; linked only into the program).
const AssetTable& embedded_asset_table();

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  auto operator<=>(const SemanticVersion&) const = default;
};

// "0.8.0"; pre-release and build suffixes are not used by this program and are refused.
Result<SemanticVersion> parse_version(std::string_view text);

// The policy with the hashes added to its script-src, then a blank and the IPC origin.
Result<std::string> content_security_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                                            std::string_view ipc_origin);

struct AppContext {
  shell::AppConfig config;  // what the shell is built from
  std::string package_name;
  std::string description;
  std::vector<std::string> authors;
  SemanticVersion version;
  std::vector<std::string> bundle_icons;
  const AssetTable* assets = nullptr;
};

// `page_interface` is the shell's own page script, injected before the page's scripts. Fails
// only on a broken invariant of the compiled-in configuration.
Result<AppContext> build_context(const AssetTable& table, std::string_view page_interface);

}  // namespace ostrand::tray
