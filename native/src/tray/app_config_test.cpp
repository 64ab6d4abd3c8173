/*
 * Tests the version parser, the policy splicing and build_context. table() builds one valid
 * AssetTable, and each BuildContext test changes a single field to reach one branch.
 */
#include "tray/app_config.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace ostrand::tray {
namespace {

// script-src sits between other directives and connect-src comes last. The expected strings
// therefore show the hashes landing mid-policy and the IPC origin landing after "ipc:".
constexpr char kPolicy[] = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src ipc:";

// The refused cases are a missing part, an extra part, a leading zero, a suffix, empty input,
// letters, an empty middle part, a sign and a leading blank. SCOPED_TRACE labels a failure with
// the input text.
TEST(ParseVersion, Table) {
  struct Case {
    const char* text;
    bool ok;
    SemanticVersion want;
  } cases[] = {
      {"0.8.0", true, {0, 8, 0}}, {"10.20.30", true, {10, 20, 30}}, {"0.8", false, {}},
      {"0.8.0.1", false, {}},     {"01.8.0", false, {}},            {"0.8.0-rc1", false, {}},
      {"", false, {}},            {"a.b.c", false, {}},             {"0..0", false, {}},
      {"0.8.-1", false, {}},      {" 0.8.0", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_version(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    }
  }
}

TEST(ContentSecurityPolicy, HashesGoIntoScriptSrcOnlyThenTheIpcOrigin) {
  std::array<std::string_view, 3> hashes = {"'sha256-A'", "'sha256-B'", "'sha256-C'"};
  // The three hashes keep their given order, each preceded by one blank.
  auto csp = content_security_policy(kPolicy, hashes, "http://ipc.localhost");
  ASSERT_TRUE(csp) << csp.error();
  EXPECT_EQ(*csp,
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B' 'sha256-C'; style-src 'self'; "
            "img-src 'self' data:; connect-src ipc: http://ipc.localhost");
}

// The cases check three things. A blank before ';' stays after the hashes, and script-src-elem is
// not mistaken for script-src. A policy without script-src, the empty one included, is refused.
// The short origin "o" shows exactly where the origin lands.
TEST(ContentSecurityPolicy, Edges) {
  std::array<std::string_view, 1> one = {"'sha256-X'"};
  struct Case {
    const char* policy;
    const char* want;  // none: refused
  } cases[] = {
      {"script-src 'self'", "script-src 'self' 'sha256-X' o"},
      {"default-src 'none'; script-src 'self' ; connect-src ipc:", "default-src 'none'; script-src 'self' 'sha256-X' ; connect-src ipc: o"},
      {"script-src-elem 'self'; script-src 'self'", "script-src-elem 'self'; script-src 'self' 'sha256-X' o"},
      {"default-src 'self'", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    auto csp = content_security_policy(c.policy, one, "o");
    if (!c.want) {
      EXPECT_FALSE(csp);
      continue;
    }
    ASSERT_TRUE(csp) << csp.error();
    EXPECT_EQ(*csp, c.want);
  }
}

constexpr std::string_view kWindows[] = {"main"};
constexpr std::string_view kTwoWindows[] = {"main", "other"};
constexpr std::string_view kPermissions[] = {"core:default"};
constexpr std::string_view kIcons[] = {"icons/32x32.png", "icons/icon.ico"};
constexpr std::string_view kHashes[] = {"'sha256-app'", "'sha256-tour'", "'sha256-theme'"};
// The compressed bytes are only checked for reaching the shell byte for byte; nothing decompresses
// them.
constexpr AssetEntry kEntries[] = {
    {"/index.html", "\x0b\x02\x80<p>\x03", 3, "text/html; charset=utf-8"},
    {"/app.js", "js", 2, "text/javascript"},
};
// Eight bytes, enough for a 2 by 1 image at four bytes per pixel.
constexpr char kPixel[] = "\x01\x02\x03\x04\x05\x06\x07\x08";

// No authors and no window icon are set, which the first BuildContext test sees as an empty list
// and a width of 0.
AssetTable table() {
  AssetTable t;
  t.manifest.product_name = "Ostrand";
  t.manifest.package_name = "ostrand-tray";
  t.manifest.identifier = "dev.ostrand.tray";
  t.manifest.description = "Ostrand tray manager";
  t.manifest.bundle_icons = kIcons;
  t.manifest.global_page_interface = true;
  t.manifest.csp = kPolicy;
  t.manifest.capability = {"main", kWindows, false, kPermissions};
  t.entries = kEntries;
  t.script_hashes = kHashes;
  return t;
}

TEST(BuildContext, IdentityPolicyAssetsAndPageInterface) {
  AssetTable t = table();
  auto c = build_context(t, "PAGE-INTERFACE");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->config.identifier, "dev.ostrand.tray");
  EXPECT_EQ(c->config.product_name, "Ostrand");
  // This holds only while kVersion is "0.8.0", since build_context copies it unchanged.
  EXPECT_EQ(c->config.version, "0.8.0");
  EXPECT_EQ(c->version, (SemanticVersion{0, 8, 0}));
  EXPECT_EQ(c->package_name, "ostrand-tray");
  EXPECT_EQ(c->description, "Ostrand tray manager");
  EXPECT_TRUE(c->authors.empty());
  EXPECT_EQ(c->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/icon.ico"}));
  EXPECT_EQ(c->config.csp,
            "default-src 'self'; script-src 'self' 'sha256-app' 'sha256-tour' 'sha256-theme'; style-src 'self'; "
            "img-src 'self' data:; connect-src ipc: http://ipc.localhost");
  ASSERT_EQ(c->config.assets.size(), 2u);
  EXPECT_EQ(c->config.assets[0].path, "/index.html");
  EXPECT_EQ(c->config.assets[0].brotli_bytes, kEntries[0].brotli);
  EXPECT_EQ(c->config.assets[1].path, "/app.js");
  EXPECT_EQ(c->config.page_bridge_script, "PAGE-INTERFACE");
  EXPECT_EQ(c->config.main_window_label, "main");
  // The context points at the very table passed in.
  EXPECT_EQ(c->assets, &t);
  EXPECT_EQ(c->config.window_icon.width, 0);  // no icon in this table: windows show none
}

TEST(BuildContext, PageInterfaceOnlyWhenSwitchedOn) {
  AssetTable t = table();
  t.manifest.global_page_interface = false;
  auto c = build_context(t, "PAGE-INTERFACE");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config.page_bridge_script, "");
}

// Only the first case matches 2 times 1 times 4 = 8 bytes. The 1 by 1 case brings 8 bytes where 4
// are needed, and the empty case fails the positive-size test. The last case brings 4 bytes where
// 8 are needed.
TEST(BuildContext, WindowIconOnlyWhenItsSizeFits) {
  struct Case {
    int w, h;
    std::string_view rgba;
    bool used;
  } cases[] = {
      {2, 1, std::string_view(kPixel, 8), true},
      {1, 1, std::string_view(kPixel, 8), false},
      {0, 0, std::string_view(), false},
      {2, 1, std::string_view(kPixel, 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    AssetTable t = table();
    t.window_icon = {c.w, c.h, c.rgba};
    auto ctx = build_context(t, "");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->config.window_icon.width, c.used ? c.w : 0);
    EXPECT_EQ(ctx->config.window_icon.rgba.size(), c.used ? c.rgba.size() : 0u);
  }
}

// An empty windows span fails the same exactly-one rule as two windows.
TEST(BuildContext, CapabilityMustBeOneWindowAndLocalPagesOnly) {
  AssetTable remote = table();
  remote.manifest.capability.remote = true;
  EXPECT_FALSE(build_context(remote, ""));
  AssetTable two = table();
  two.manifest.capability.windows = kTwoWindows;
  EXPECT_FALSE(build_context(two, ""));
  AssetTable none = table();
  none.manifest.capability.windows = {};
  EXPECT_FALSE(build_context(none, ""));
}

// Reaches content_security_policy's failure through build_context, after the capability check has
// passed.
TEST(BuildContext, PolicyWithoutScriptSrcIsABrokenInvariant) {
  AssetTable t = table();
  t.manifest.csp = "default-src 'self'";
  EXPECT_FALSE(build_context(t, ""));
}

}  // namespace
}  // namespace ostrand::tray
