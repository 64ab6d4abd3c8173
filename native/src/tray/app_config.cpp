/*
 * Turns the build-time asset table into the shell's configuration. build_context copies the
 * manifest's identity and checks the compiled-in version with parse_version. It then checks the
 * page capability and has content_security_policy add the script hashes and the IPC origin to the
 * policy. Each check returns a failure rather than a partly filled context.
 */
#include "tray/app_config.h"

#include <algorithm>
#include <charconv>

#include "ostrand_version.h"

namespace ostrand::tray {

namespace {

// Only plain decimal digits covering the whole part pass. Empty text and a leading zero such as
// "01" are refused, though "0" alone is accepted. from_chars on an unsigned type takes no sign or
// blank, and a value too large for unsigned reports an error, so overflow fails too.
bool read_number(std::string_view part, unsigned& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

}  // namespace

// The first two parts end at the next '.', and the third runs to the end of the text, so any extra
// dot or suffix falls into the third part and fails there. Example: "10.20.30" reads "10", then
// "20" from "20.30", then "30". "0.8" fails because no dot follows "8".
Result<SemanticVersion> parse_version(std::string_view text) {
  SemanticVersion v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos || !read_number(rest.substr(0, dot), *parts[i]))
      return failure("bad version " + std::string(text));
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

// Takes the first directive whose name is exactly script-src, so script-src-elem is passed over.
// The hashes go after its last non-blank character, and the IPC origin goes at the end of the
// whole policy, that is after whichever directive comes last. A policy without script-src, the
// empty one included, fails.
Result<std::string> content_security_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                                            std::string_view ipc_origin) {
  // Directives are separated by ';' and may carry blanks around them.
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = std::min(policy.find(';', start), policy.size());
    std::size_t name = policy.find_first_not_of(' ', start);
    std::string_view directive = name < end ? policy.substr(name, end - name) : std::string_view();
    if (directive == "script-src" || directive.starts_with("script-src ")) {
      // Example: in "a; script-src 'self' ; b", end is the second ';' and last points just past
      // 'self', so the blank before ';' ends up after the hashes.
      std::size_t last = policy.find_last_not_of(' ', end - 1) + 1;  // hashes go right after the sources
      std::string out(policy.substr(0, last));
      for (std::string_view h : script_hashes) out.append(" ").append(h);
      out.append(policy.substr(last)).append(" ").append(ipc_origin);
      return out;
    }
    start = end + 1;
  }
  return failure("the content security policy has no script-src");
}

Result<AppContext> build_context(const AssetTable& table, std::string_view page_interface) {
  const AppManifest& m = table.manifest;
  AppContext context;
  context.assets = &table;
  context.package_name = m.package_name;
  context.description = m.description;
  for (std::string_view a : m.authors) context.authors.emplace_back(a);
  for (std::string_view i : m.bundle_icons) context.bundle_icons.emplace_back(i);

  // kVersion itself must parse, or no context is built.
  auto version = parse_version(kVersion);
  if (!version) return failure(version.error());
  context.version = *version;

  // Only local pages in exactly one window may call commands; the shell enforces the label.
  if (m.capability.remote || m.capability.windows.size() != 1)
    return failure("the page capability must name one window and local pages only");

  auto csp = content_security_policy(m.csp, table.script_hashes, shell::ipc_origin);
  if (!csp) return failure(csp.error());

  shell::AppConfig& c = context.config;
  c.identifier = m.identifier;
  c.product_name = m.product_name;
  c.version = kVersion;
  c.csp = std::move(*csp);
  // Only each asset's path and compressed bytes reach the shell; raw_size and mime are not passed
  // on.
  c.assets.reserve(table.entries.size());
  for (const AssetEntry& e : table.entries) c.assets.push_back({std::string(e.path), e.brotli});
  if (m.global_page_interface) c.page_bridge_script = page_interface;
  // Index 0 is in range because the check above demands exactly one window.
  c.main_window_label = m.capability.windows[0];

  const EmbeddedImage& icon = table.window_icon;
  // The product is computed in std::size_t so it cannot overflow int. A 2 by 1 icon needs exactly
  // 8 bytes, and any mismatch leaves the window icon at its default width of 0.
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    c.window_icon.width = icon.width;
    c.window_icon.height = icon.height;
    c.window_icon.rgba.assign(icon.rgba.begin(), icon.rgba.end());
  }
  return context;
}

}  // namespace ostrand::tray
