// Build-time tool: turns native/app/app.json and the ui/ files it lists into a C++ source holding
// the embedded asset table. Runs on the build host, also when the program is cross-compiled.
//
//   ostrand-gen-assets --manifest app.json --ui <folder> [--window-icon <png>] --out <file.cpp>
//
// Any problem ends the tool with a message and a non-zero code, so the build stops: a page the
// content security policy would silently break must never be shipped.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kAssetCount = 8;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (!in.good() && !in.eof()) throw Failure("cannot read " + p.string());
  return s.str();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_text_asset(std::string_view path) {
  for (std::string_view ext : {".html", ".js", ".css"})
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return true;
  return false;
}

// --- HTML checks ----------------------------------------------------------------------------
// A small tag scanner: enough to find every element and attribute in our own page, which is
// plain HTML without templates. Comments are skipped; attribute values may be quoted or bare.

struct Attribute {
  std::string name;  // lowercased
  std::string value;
};

struct Tag {
  std::string name;  // lowercased, "/script" for an end tag
  std::vector<Attribute> attributes;
  std::size_t end = 0;  // offset just past '>'
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::optional<Tag> scan_tag(std::string_view html, std::size_t lt) {
  std::size_t i = lt + 1;
  bool closing = i < html.size() && html[i] == '/';
  if (closing) ++i;
  if (i >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i]))) return std::nullopt;
  Tag tag;
  std::size_t start = i;
  while (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '/') ++i;
  tag.name = (closing ? "/" : "") + lower(html.substr(start, i - start));
  while (i < html.size()) {
    while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    std::size_t name_start = i;
    while (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '=' && html[i] != '/') ++i;
    Attribute a;
    a.name = lower(html.substr(name_start, i - name_start));
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char q = html[i++];
        std::size_t v = i;
        while (i < html.size() && html[i] != q) ++i;
        a.value = std::string(html.substr(v, i - v));
        if (i < html.size()) ++i;
      } else {
        std::size_t v = i;
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
        a.value = std::string(html.substr(v, i - v));
      }
    }
    tag.attributes.push_back(std::move(a));
  }
  throw Failure("unterminated tag <" + tag.name);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_space(s.front()) || static_cast<unsigned char>(s.front()) < 0x20)) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Everything the policy "script-src 'self'" (no inline hashes) and "style-src 'self'" would block
// without a word: inline scripts, event-handler attributes, style attributes, javascript: URLs.
void check_html(std::string_view file, std::string_view html) {
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) throw Failure(std::string(file) + ": unterminated comment");
      i = end + 3;
      continue;
    }
    auto tag = scan_tag(html, i);
    if (!tag) {
      ++i;
      continue;
    }
    for (const Attribute& a : tag->attributes) {
      if (a.name.size() > 2 && a.name.starts_with("on"))
        throw Failure(std::string(file) + ": event-handler attribute " + a.name + "= on <" + tag->name + ">");
      if (a.name == "style") throw Failure(std::string(file) + ": style= attribute on <" + tag->name + ">");
      if (lower(trim(a.value)).starts_with("javascript:"))
        throw Failure(std::string(file) + ": javascript: URL in " + a.name + "= on <" + tag->name + ">");
    }
    i = tag->end;
    if (tag->name == "script") {
      bool has_src = std::any_of(tag->attributes.begin(), tag->attributes.end(),
                                 [](const Attribute& a) { return a.name == "src" && !trim(a.value).empty(); });
      std::size_t close = lower(html.substr(i)).find("</script");
      if (close == std::string_view::npos) throw Failure(std::string(file) + ": <script> without </script>");
      std::string_view body = html.substr(i, close);
      if (!has_src || !trim(body).empty()) throw Failure(std::string(file) + ": inline script");
      i += close;
    }
  }
}

// --- Compression and hashes -----------------------------------------------------------------

std::string brotli_compress(const std::string& raw) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw Failure("brotli compression failed");
  out.resize(size);
  return out;
}

bool brotli_round_trips(const std::string& compressed, const std::string& raw) {
  // One byte of room beyond the source shows a stream that decodes to more than it.
  std::string room(raw.size() + 1, '\0');
  std::size_t size = room.size();
  auto r = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()), &size,
                                   reinterpret_cast<std::uint8_t*>(room.data()));
  return r == BROTLI_DECODER_RESULT_SUCCESS && size == raw.size() && room.compare(0, size, raw) == 0;
}

std::string script_hash(const std::string& raw) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// --- Window icon ----------------------------------------------------------------------------

struct Rgba {
  int width = 0;
  int height = 0;
  std::string pixels;
};

Rgba decode_png(const fs::path& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::string bytes = read_bytes(p);
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw Failure(p.string() + ": " + image.message);
  image.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.assign(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    throw Failure(p.string() + ": " + image.message);
  return out;
}

// --- Output ---------------------------------------------------------------------------------

// A C++ string literal, split over lines; octal escapes always take three digits so that a
// following digit is never swallowed.
std::string literal(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3 + bytes.size() / 20);
  std::size_t column = 0;
  out += "    \"";
  for (unsigned char c : bytes) {
    if (column >= 96) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      ++column;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      column += 4;
    }
  }
  out += "\"";
  return out;
}

std::string cxx_string(std::string_view s) { return literal(s).substr(4); }

std::string string_list(const json& list) {
  std::string out = "{";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += cxx_string(list.at(i).get<std::string>());
  }
  return out + "}";
}

const json& member(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) throw Failure(std::string("manifest: missing \"") + key + "\"");
  return object.at(key);
}

std::string text_member(const json& object, const char* key) {
  const json& v = member(object, key);
  if (!v.is_string()) throw Failure(std::string("manifest: \"") + key + "\" must be a text");
  return v.get<std::string>();
}

const json& text_list_member(const json& object, const char* key) {
  const json& v = member(object, key);
  if (!v.is_array()) throw Failure(std::string("manifest: \"") + key + "\" must be a list of texts");
  for (const json& item : v)
    if (!item.is_string()) throw Failure(std::string("manifest: \"") + key + "\" must be a list of texts");
  return v;
}

// A served file made of several sources, joined in the listed order. A source whose last line
// has no line feed gets one, so its last line never runs into the next source's first.
std::string join_parts(const fs::path& ui, const std::string& asset, const json& parts) {
  if (parts.empty()) throw Failure(asset + ": an empty list of parts");
  std::string out;
  for (const json& part : parts) {
    std::string name = part.get<std::string>();
    if (name.empty() || name.starts_with("/") || name.find("..") != std::string::npos ||
        name.find('\\') != std::string::npos)
      throw Failure(asset + ": bad part path " + name);
    fs::path file = ui / fs::path(name);
    if (!fs::is_regular_file(file)) throw Failure(asset + ": missing part " + file.string());
    std::string bytes = read_bytes(file);
    if (bytes.find('\r') != std::string::npos)
      throw Failure(asset + ": part " + name + " holds a carriage return (store it with LF)");
    out += bytes;
    if (!bytes.empty() && bytes.back() != '\n') out += '\n';
  }
  return out;
}

struct Options {
  fs::path manifest;
  fs::path ui;
  fs::path out;
  std::optional<fs::path> window_icon;
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) throw Failure("missing value after " + std::string(a));
    if (a == "--manifest") o.manifest = argv[++i];
    else if (a == "--ui") o.ui = argv[++i];
    else if (a == "--out") o.out = argv[++i];
    else if (a == "--window-icon") o.window_icon = argv[++i];
    else throw Failure("unknown option " + std::string(a));
  }
  if (o.manifest.empty() || o.ui.empty() || o.out.empty())
    throw Failure("usage: ostrand-gen-assets --manifest app.json --ui <folder> [--window-icon <png>] --out <file.cpp>");
  return o;
}

void run(const Options& o) {
  json manifest;
  try {
    manifest = json::parse(read_bytes(o.manifest));
  } catch (const json::exception& e) {
    throw Failure(o.manifest.string() + ": " + e.what());
  }

  const json& assets = member(manifest, "assets");
  if (!assets.is_array() || assets.size() != kAssetCount)
    throw Failure("the page must have exactly " + std::to_string(kAssetCount) + " files, the manifest lists " +
                  std::to_string(assets.is_array() ? assets.size() : 0));

  struct Entry {
    std::string path, type, raw, compressed;
  };
  std::vector<Entry> entries;
  std::set<std::string> seen;
  for (const json& a : assets) {
    Entry e{text_member(a, "path"), text_member(a, "type"), {}, {}};
    if (!e.path.starts_with("/") || e.path.find("..") != std::string::npos || e.path.find('\\') != std::string::npos)
      throw Failure("bad asset path " + e.path);
    if (!seen.insert(e.path).second) throw Failure("asset listed twice: " + e.path);
    if (a.contains("parts")) {
      e.raw = join_parts(o.ui, e.path, text_list_member(a, "parts"));
    } else {
      fs::path file = o.ui / fs::path(e.path.substr(1));
      if (!fs::is_regular_file(file)) throw Failure("missing page file " + file.string());
      e.raw = read_bytes(file);
    }
    if (is_text_asset(e.path) && e.raw.find('\r') != std::string::npos)
      throw Failure(e.path + " holds a carriage return: the hashed bytes must be the served bytes (store it with LF)");
    if (e.path.ends_with(".html")) check_html(e.path, e.raw);
    e.compressed = brotli_compress(e.raw);
    if (!brotli_round_trips(e.compressed, e.raw)) throw Failure(e.path + " does not decompress back to its source");
    entries.push_back(std::move(e));
  }

  auto find = [&](const std::string& path) -> const Entry& {
    for (const Entry& e : entries)
      if (e.path == path) return e;
    throw Failure("hashed script " + path + " is not an asset");
  };
  std::vector<std::string> hashes;
  for (const json& name : text_list_member(manifest, "scriptHashes")) {
    const Entry& e = find(name.get<std::string>());
    if (!e.path.ends_with(".js")) throw Failure("hashed file " + e.path + " is not a script");
    hashes.push_back(script_hash(e.raw));
  }

  const json& inline_hashes = member(manifest, "inlineScriptHashes");
  if (!inline_hashes.is_object()) throw Failure("manifest: \"inlineScriptHashes\" must be an object");
  const json& capability = member(manifest, "capability");

  std::optional<Rgba> icon;
  if (o.window_icon) icon = decode_png(*o.window_icon);

  std::ostringstream s;
  s << "// Generated by ostrand-gen-assets from native/app/app.json and ui/. Do not edit.\n"
       "#include \"tray/app_config.h\"\n\n"
       "namespace ostrand::tray {\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    s << "// " << entries[i].path << ": " << entries[i].raw.size() << " bytes, " << entries[i].compressed.size()
      << " compressed\nconstexpr char asset_" << i << "[] =\n"
      << literal(entries[i].compressed) << ";\n\n";
  s << "constexpr AssetEntry entries[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    s << "    {" << cxx_string(entries[i].path) << ", std::string_view(asset_" << i << ", "
      << entries[i].compressed.size() << "), " << entries[i].raw.size() << ", " << cxx_string(entries[i].type) << "},\n";
  s << "};\n\n";
  s << "constexpr std::string_view script_hashes[] = " << string_list(json(hashes)) << ";\n\n";
  std::size_t page = 0;
  for (auto it = inline_hashes.begin(); it != inline_hashes.end(); ++it, ++page) {
    if (!it.value().is_array()) throw Failure("manifest: inline hashes of " + it.key() + " must be a list");
    s << "constexpr std::string_view inline_" << page << "[] = {" << (it.value().empty() ? "\"\"" : "")
      << string_list(it.value()).substr(1) << ";\n";
  }
  s << "constexpr PageScriptHashes inline_hashes[] = {\n";
  page = 0;
  for (auto it = inline_hashes.begin(); it != inline_hashes.end(); ++it, ++page)
    s << "    {" << cxx_string(it.key()) << ", std::span<const std::string_view>(inline_" << page << ", "
      << it.value().size() << ")},\n";
  s << "};\n\n";
  const json& author_list = text_list_member(manifest, "authors");
  s << "constexpr std::string_view authors[] = " << (author_list.empty() ? "{\"\"}" : string_list(author_list))
    << ";\n"
    << "constexpr std::string_view bundle_icons[] = " << string_list(text_list_member(manifest, "bundleIcons"))
    << ";\n"
    << "constexpr std::string_view capability_windows[] = " << string_list(text_list_member(capability, "windows"))
    << ";\n"
    << "constexpr std::string_view capability_permissions[] = "
    << string_list(text_list_member(capability, "permissions")) << ";\n";
  if (icon) s << "constexpr char window_icon[] =\n" << literal(icon->pixels) << ";\n";
  s << "\n}  // namespace\n\n"
       "const AssetTable& embedded_asset_table() {\n"
       "  static const AssetTable table{\n"
       "      .manifest =\n"
       "          {\n"
    << "              .product_name = " << cxx_string(text_member(manifest, "productName")) << ",\n"
    << "              .package_name = " << cxx_string(text_member(manifest, "packageName")) << ",\n"
    << "              .identifier = " << cxx_string(text_member(manifest, "identifier")) << ",\n"
    << "              .description = " << cxx_string(text_member(manifest, "description")) << ",\n"
    << "              .authors = std::span<const std::string_view>(authors, "
    << author_list.size() << "),\n"
    << "              .frontend_dist = " << cxx_string(text_member(manifest, "frontendDist")) << ",\n"
    << "              .bundle_icons = bundle_icons,\n"
    << "              .global_page_interface = " << (member(manifest, "globalPageInterface") == true ? "true" : "false")
    << ",\n"
    << "              .csp = " << cxx_string(text_member(manifest, "csp")) << ",\n"
    << "              .capability =\n"
       "                  {\n"
    << "                      .identifier = " << cxx_string(text_member(capability, "identifier")) << ",\n"
    << "                      .windows = capability_windows,\n"
    << "                      .remote = " << (member(capability, "remote") == true ? "true" : "false") << ",\n"
    << "                      .permissions = capability_permissions,\n"
       "                  },\n"
       "          },\n"
       "      .entries = entries,\n"
       "      .script_hashes = script_hashes,\n"
       "      .inline_script_hashes = inline_hashes,\n";
  if (icon)
    s << "      .window_icon = {" << icon->width << ", " << icon->height << ", std::string_view(window_icon, "
      << icon->pixels.size() << ")},\n";
  s << "  };\n  return table;\n}\n\n}  // namespace ostrand::tray\n";

  // Written through a temporary file so an interrupted build never leaves half a table behind.
  fs::path tmp = o.out;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << s.str();
    if (!out.flush()) throw Failure("cannot write " + tmp.string());
  }
  fs::rename(tmp, o.out);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(parse_args(argc, argv));
    return 0;
  } catch (const Failure& e) {
    std::cerr << "ostrand-gen-assets: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "ostrand-gen-assets: " << e.what() << "\n";
  }
  return 1;
}
