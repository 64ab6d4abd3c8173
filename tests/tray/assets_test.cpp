// The embedded page as the program carries it, and the build tool's refusals.

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "shell/shell.h"
#include "tray/app_config.h"

namespace ostrand::tray {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error, so callers check for emptiness to catch a missing source.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates any missing parent folders first, so fixture paths such as ui/art/... can be written
// into a fresh temporary root. Existing content is truncated.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The buffer has one spare byte beyond raw_size. A stream that decodes to more than raw_size bytes
// either fails or comes back longer than the source, so either way it does not compare equal.
std::string decompress(std::string_view compressed, std::size_t raw_size) {
  std::string out(raw_size + 1, '\0');
  std::size_t size = out.size();
  auto r = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()), &size,
                                   reinterpret_cast<std::uint8_t*>(out.data()));
  // The marker string on failure cannot equal a real source, so the test's equality check reports
  // the corrupt entry.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return "<corrupt>";
  out.resize(size);
  return out;
}

// Forms a CSP hash source from the SHA-256 digest in base64. Its 32 bytes encode to 44 characters
// (11 groups of 4, one '=' pad), so with the 8-character prefix and closing quote the result is 53
// characters, as the length check expects.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  // EVP_EncodeBlock NUL-terminates and returns the length without the terminator, so 64 bytes
  // leave room for the 44 characters.
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

const fs::path kUi = fs::path(OSTRAND_SOURCE_DIR) / "ui";
const fs::path kManifest = fs::path(OSTRAND_SOURCE_DIR) / "native/app/app.json";

// The sources each served file is made of: its own file, or its parts in the listed order.
std::vector<std::string> sources_of(const std::string& path) {
  // The manifest is parsed again on each call. A path the manifest does not list gives an empty
  // vector, which served_source turns into an empty string.
  auto manifest = nlohmann::json::parse(read(kManifest));
  for (const auto& a : manifest.at("assets")) {
    if (a.at("path") != path) continue;
    // An asset without parts is its own file, named by dropping the leading slash: "/app.js"
    // becomes "app.js".
    if (!a.contains("parts")) return {path.substr(1)};
    return a.at("parts").get<std::vector<std::string>>();
  }
  return {};
}

// What the program serves for a path, made from the sources the way the tool joins them.
std::string served_source(const std::string& path) {
  std::vector<std::string> sources = sources_of(path);
  // A file served as itself is returned byte for byte, with no line feed added.
  if (sources.size() == 1 && "/" + sources[0] == path) return read(kUi / sources[0]);
  std::string out;
  for (const std::string& part : sources) {
    std::string bytes = read(kUi / part);
    out += bytes;
    // Parts are joined with a line feed after any non-empty part that lacks one. For example, "a"
    // then "b\n" gives "a\nb\n". An empty part adds nothing.
    if (!bytes.empty() && bytes.back() != '\n') out += '\n';
  }
  return out;
}

TEST(EmbeddedPage, EightEntriesThatDecompressToTheirSourcesWithTheirTypes) {
  const std::map<std::string, std::string> types = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/theme.js", "text/javascript"},
      {"/tour.js", "text/javascript"},
      {"/art/welcome.webp", "image/webp"},
      {"/art/empty.webp", "image/webp"},
      {"/fonts/recursive-latin.woff2", "font/woff2"},
  };
  const AssetTable& table = embedded_asset_table();
  // The table must have exactly eight entries. Because `seen` is keyed by path, a duplicated path
  // would leave fewer than eight keys and fail the final map comparison.
  ASSERT_EQ(table.entries.size(), 8u);
  std::map<std::string, std::string> seen;
  for (const AssetEntry& e : table.entries) {
    SCOPED_TRACE(std::string(e.path));
    std::string source = served_source(std::string(e.path));
    ASSERT_FALSE(source.empty());
    // raw_size must match the joined source length, and decompress relies on it to size its
    // buffer.
    EXPECT_EQ(e.raw_size, source.size());
    EXPECT_EQ(decompress(e.brotli, e.raw_size), source);
    seen[std::string(e.path)] = e.mime;
  }
  EXPECT_EQ(seen, types);
}

TEST(EmbeddedPage, ScriptHashesAreThoseOfTheServedScriptsInOrder) {
  const AssetTable& table = embedded_asset_table();
  // The three hashes must follow the order app, tour, theme. The policy string in the next test
  // lists them in that same order.
  ASSERT_EQ(table.script_hashes.size(), 3u);
  const char* order[] = {"/app.js", "/tour.js", "/theme.js"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(order[i]);
    std::string h(table.script_hashes[i]);
    EXPECT_EQ(h, hash_source(served_source(order[i])));
    EXPECT_EQ(h.size(), std::string("'sha256-").size() + 44 + 1);
  }
  ASSERT_EQ(table.inline_script_hashes.size(), 1u);
  EXPECT_EQ(table.inline_script_hashes[0].page, "/index.html");
  // index.html has an entry in the inline list but no hashes, since the page carries only external
  // scripts.
  EXPECT_TRUE(table.inline_script_hashes[0].hashes.empty());
}

TEST(EmbeddedPage, ContextCarriesTheExactPolicyAndIdentity) {
  // The second argument is passed through as the page bridge script, which the test checks it
  // receives back unchanged.
  auto c = build_context(embedded_asset_table(), "bridge");
  ASSERT_TRUE(c) << c.error();
  // The expected policy is rebuilt from the sources on disk, so editing any of the three scripts
  // changes the required hash without touching this test.
  std::string want = "default-src 'self'; script-src 'self' " + hash_source(served_source("/app.js")) + " " +
                     hash_source(served_source("/tour.js")) + " " + hash_source(served_source("/theme.js")) +
                     "; style-src 'self'; img-src 'self' data:; connect-src ipc: http://ipc.localhost";
  EXPECT_EQ(c->config.csp, want);
  EXPECT_EQ(c->config.identifier, "dev.ostrand.tray");
  EXPECT_EQ(c->config.product_name, "Ostrand");
  EXPECT_EQ(c->config.version, "0.8.0");
  EXPECT_EQ(c->description, "Ostrand tray manager");
  EXPECT_EQ(c->package_name, "ostrand-tray");
  EXPECT_EQ(c->config.main_window_label, "main");
  EXPECT_EQ(c->config.page_bridge_script, "bridge");
  EXPECT_EQ(c->config.assets.size(), 8u);
}

// Each bundle icon the manifest names is a real image of the native folder.
TEST(EmbeddedPage, BundleIconsExist) {
  auto c = build_context(embedded_asset_table(), "bridge");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.icns", "icons/icon.ico"}));
  // Leading bytes that each icon type must start with. The .ico entry is built with an explicit
  // length because it contains NUL bytes.
  struct Magic {
    std::string_view suffix, bytes;
  } magic[] = {{".png", "\x89PNG\r\n\x1a\n"}, {".icns", "icns"}, {".ico", std::string_view("\0\0\1\0", 4)}};
  for (const std::string& icon : c->bundle_icons) {
    SCOPED_TRACE(icon);
    fs::path file = fs::path(OSTRAND_SOURCE_DIR) / "native" / icon;
    ASSERT_TRUE(fs::is_regular_file(file));
    std::string bytes = read(file);
    bool known = false;
    for (const auto& m : magic)
      if (icon.ends_with(m.suffix)) {
        known = true;
        EXPECT_TRUE(bytes.starts_with(m.bytes));
      }
    // An icon whose suffix matches no magic entry fails here rather than passing unchecked.
    EXPECT_TRUE(known);
  }
}

// --- The build tool -------------------------------------------------------------------------

struct Fixture {
  // Temporary root that holds a private copy of every source of the eight served files plus the
  // manifest. Each case edits this copy freely, and the destructor deletes the whole tree.
  fs::path root;
  Fixture() {
    char tmpl[] = "/tmp/ostrand-assets-XXXXXX";
    root = ::mkdtemp(tmpl);
    for (const char* f : {"/index.html", "/app.js", "/style.css", "/theme.js", "/tour.js", "/art/welcome.webp",
                          "/art/empty.webp", "/fonts/recursive-latin.woff2"})
      for (const std::string& source : sources_of(f)) write(root / "ui" / source, read(kUi / source));
    write(root / "app.json", read(fs::path(OSTRAND_SOURCE_DIR) / "native/app/app.json"));
  }
  ~Fixture() { fs::remove_all(root); }

  struct Run {
    int code;
    std::string err;
  };
  // Runs the asset tool on the fixture's manifest and ui folder, writing out.cpp under the root. A
  // process that cannot be started is reported as code -1 with the launch error text.
  Run generate() const {
    platform::ProcessSpec desc;
    desc.argv = {OSTRAND_GEN_ASSETS,           "--manifest", (root / "app.json").string(), "--ui",
                 (root / "ui").string(), "--out",      (root / "out.cpp").string()};
    auto r = platform::run_process(desc);
    if (!r) return {-1, r.error()};
    return {r->code, r->err};
  }
};

// Replaces only the first occurrence. Text that is not found counts as a test failure and the
// input comes back unchanged, so a stale pattern cannot pass silently as an untouched file.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(AssetTool, TheRealPageGenerates) {
  Fixture f;
  auto r = f.generate();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(read(f.root / "out.cpp").find("embedded_asset_table"), std::string::npos);
}

// Each case gets a fresh fixture and edits one file. A refusal must exit non-zero, name the
// expected message on standard error and leave no out.cpp behind. Cases with no message must still
// generate.
TEST(AssetTool, RefusesWhatThePolicyWouldSilentlyBreak) {
  struct Case {
    const char* name;
    const char* file;
    const char* from;
    const char* to;
    const char* message;  // none: accepted
  } cases[] = {
      {"inline script", "index.html", "</body>", "<script>alert(1)</script></body>", "inline script"},
      {"script with src and a body", "index.html", "<script src=\"theme.js\"></script>",
       "<script src=\"theme.js\">x()</script>", "inline script"},
      {"script with an empty src", "index.html", "<script src=\"theme.js\">", "<script src=\"\">", "inline script"},
      {"onclick", "index.html", "<h1 class=\"sr-only\">", "<h1 class=\"sr-only\" onclick=\"x()\">", "onclick"},
      {"upper-case ONLOAD, unquoted", "index.html", "<body>", "<body ONLOAD=x()>", "onload"},
      {"style attribute", "index.html", "<main id=\"main\"", "<main style=\"color:red\" id=\"main\"", "style="},
      {"javascript: URL", "index.html", "</main>", "<a href=\" JavaScript:x()\">x</a></main>", "javascript:"},
      {"CR in the page", "index.html", "</body>", "</body>\r", "carriage return"},
      {"CR in a script", "tour.js", "\"use strict\";", "\"use strict\";\r", "carriage return"},
      {"CR in a part of a script", "src/10-util.js", "function $(id) {", "function $(id) {\r", "carriage return"},
      {"CR in the style sheet", "style.css", "@font-face {", "@font-face {\r", "carriage return"},
      {"inline script inside a comment", "index.html", "</body>", "<!-- <script>x()</script> --></body>", nullptr},
      {"handler words in text", "index.html", "No forwarded ports", "onclick= style= only as text", nullptr},
      {"unterminated script", "index.html", "<script src=\"app.js\" defer></script>", "<script src=\"app.js\" defer>",
       "without </script>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::path file = f.root / "ui" / c.file;
    write(file, replace(read(file), c.from, c.to));
    auto r = f.generate();
    if (!c.message) {
      EXPECT_EQ(r.code, 0) << r.err;
      continue;
    }
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refused run must not leave a partial output file behind.
    EXPECT_FALSE(fs::exists(f.root / "out.cpp"));
  }
}

TEST(AssetTool, JoinsPartsInOrderEndingEachWithALineFeed) {
  Fixture f;
  write(f.root / "ui/src/00-bridge.js", "// first, without a final line feed");
  write(f.root / "ui/src/10-util.js", "var second = 2;\n");
  std::string manifest = read(f.root / "app.json");
  // Everything from the first part's name up to the closing ']' is replaced, so the parts list
  // becomes exactly these two files.
  auto at = manifest.find("\"src/00-bridge.js\"");
  ASSERT_NE(at, std::string::npos);
  auto end = manifest.find(']', at);
  manifest.replace(at, end - at, "\"src/00-bridge.js\", \"src/10-util.js\"");
  write(f.root / "app.json", manifest);
  ASSERT_EQ(f.generate().code, 0);
  std::string out = read(f.root / "out.cpp");
  // The joined text: 52 bytes, the first part's comment ended by the line feed the tool added.
  EXPECT_NE(out.find("// /app.js: 52 bytes"), std::string::npos) << out.substr(0, 600);
}

TEST(AssetTool, RefusesBadParts) {
  struct Case {
    const char* name;
    const char* to;
    const char* message;
  } cases[] = {
      {"a missing part", "\"src/nowhere.js\"", "missing part"},
      {"a part leaving the folder", "\"../app.js\"", "bad part path"},
      {"an absolute part", "\"/etc/passwd\"", "bad part path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Swaps the bridge part's name for a bad one, leaving the rest of the manifest as shipped.
    write(f.root / "app.json", replace(read(f.root / "app.json"), "\"src/00-bridge.js\"", c.to));
    auto r = f.generate();
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(AssetTool, ACarriageReturnInAnImageIsNoConcern) {
  Fixture f;
  // Carriage-return refusal applies to the text files only; a webp with "\r\n" appended still
  // generates.
  write(f.root / "ui/art/empty.webp", read(f.root / "ui/art/empty.webp") + "\r\n");
  EXPECT_EQ(f.generate().code, 0);
}

TEST(AssetTool, RefusesAWrongFileCountAndMissingFiles) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* message;
  } cases[] = {
      {"seven files", "    { \"path\": \"/tour.js\", \"type\": \"text/javascript\" },\n", "", "exactly 8 files"},
      {"nine files", "    { \"path\": \"/tour.js\", \"type\": \"text/javascript\" },\n",
       "    { \"path\": \"/tour.js\", \"type\": \"text/javascript\" },\n    { \"path\": \"/extra.js\", \"type\": "
       "\"text/javascript\" },\n",
       "exactly 8 files"},
      {"a file listed twice", "\"/tour.js\", \"type\"", "\"/app.js\", \"type\"", "listed twice"},
      {"a missing file", "\"/tour.js\", \"type\"", "\"/nowhere.js\", \"type\"", "missing page file"},
      {"a path leaving the folder", "\"/tour.js\", \"type\"", "\"/../tour.js\", \"type\"", "bad asset path"},
      {"a hashed script that is no asset", "[\"/app.js\", \"/tour.js\", \"/theme.js\"]",
       "[\"/app.js\", \"/tour.js\", \"/other.js\"]", "not an asset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The patterns match the manifest's own spacing and line layout, so reformatting app.json
    // would make replace fail these cases.
    write(f.root / "app.json", replace(read(f.root / "app.json"), c.from, c.to));
    auto r = f.generate();
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace ostrand::tray
