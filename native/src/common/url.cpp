#include "common/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace ostrand {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// -1: special without a default port (file); -2: not special.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return -1;
  return -2;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // bounds for the second byte
    if (b < 0x80) len = 1;
    else if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// ---- percent-encoding -------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool must_encode(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;  // covers every byte of a non-ASCII code point
  std::string_view extra;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: extra = " \"<>`"; break;
    case EncodeSet::Query: extra = " \"#<>"; break;
    case EncodeSet::SpecialQuery: extra = " \"#<>'"; break;
    case EncodeSet::Path: extra = " \"#<>?`{}"; break;
    case EncodeSet::Userinfo: extra = " \"#<>?`{}/:;=@[\\]^|"; break;
  }
  return extra.find(static_cast<char>(b)) != npos;
}

void encode_into(std::string& out, std::string_view s, EncodeSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (must_encode(b, set)) {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += c;
    }
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts ------------------------------------------------------------------

bool forbidden_host(char c) { return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != npos; }
bool forbidden_domain(char c) {
  auto b = static_cast<unsigned char>(c);
  return forbidden_host(c) || b < 0x20 || c == '%' || b == 0x7F;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Embedded IPv4 fills the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        int v = -1;
        while (is_digit(at(p))) {
          int d = in[p] - '0';
          if (v == -1) v = d;
          else if (v == 0) return std::nullopt;
          else v = v * 10 + d;
          if (v > 255) return std::nullopt;
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& a) {
  // First longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string digits;
    for (unsigned v = a[i];; v >>= 4) {
      digits.insert(digits.begin(), hex[v & 0xF]);
      if (v < 16) break;
    }
    out += digits;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Saturates far above any valid value so overflow stays detectable.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  constexpr std::uint64_t cap = std::uint64_t{1} << 40;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (radix == 16 && is_hex(c)) d = static_cast<unsigned>(hex_value(c));
    else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) d = static_cast<unsigned>(c - '0');
    else return std::nullopt;
    v = std::min(v * radix + d, cap);
  }
  return v;
}

bool ends_in_number(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  std::uint64_t address = numbers.back();
  if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

bool has_punycode_label(std::string_view s) {
  for (auto label : split(s, '.'))
    if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) return true;
  return false;
}

// UTS #46 ToASCII, non-transitional. Plain ASCII without "xn--" labels only
// needs lower-casing; everything else goes through libidn2, whose answer is
// accepted only when it is non-empty ASCII.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  if (is_ascii(domain) && !has_punycode_label(domain)) return lower(domain);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::optional<std::string> result;
  if (rc == IDN2_OK && out != nullptr) result = lower(out);
  idn2_free(out);
  if (result && !is_ascii(*result)) return std::nullopt;
  return result;
}

std::optional<std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::nullopt;
    return serialise_ipv6(*v6);
  }
  if (!special) {
    if (std::any_of(in.begin(), in.end(), forbidden_host)) return std::nullopt;
    std::string out;
    encode_into(out, in, EncodeSet::C0Control);
    return out;
  }
  std::string domain = percent_decode(in);
  if (!valid_utf8(domain)) return std::nullopt;
  // ASCII passes through ToASCII unchanged apart from case, so checking here
  // is equivalent, and keeps NUL away from the C library.
  if (std::any_of(domain.begin(), domain.end(), forbidden_domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  if (std::any_of(ascii->begin(), ascii->end(), forbidden_domain)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- the parser -------------------------------------------------------------

bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  std::optional<Url> run() {
    if (in_.empty() || !is_alpha(in_[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < in_.size() && (is_alpha(in_[colon]) || is_digit(in_[colon]) || in_[colon] == '+' ||
                                  in_[colon] == '-' || in_[colon] == '.'))
      ++colon;
    if (colon == in_.size() || in_[colon] != ':') return std::nullopt;  // no scheme, and no base to fall back on
    url_.scheme = lower(in_.substr(0, colon));
    pos_ = colon + 1;
    special_ = default_port(url_.scheme) != -2;
    file_ = url_.scheme == "file";

    if (file_) {
      if (!parse_file()) return std::nullopt;
    } else if (special_) {
      while (pos_ < in_.size() && is_slash(in_[pos_])) ++pos_;
      if (!parse_authority()) return std::nullopt;
      if (pos_ < in_.size() && is_slash(in_[pos_])) ++pos_;
      parse_path();
    } else if (peek() == '/') {
      ++pos_;
      if (peek() == '/') {
        ++pos_;
        if (!parse_authority()) return std::nullopt;
        if (peek() == '/') {
          ++pos_;
          parse_path();
        }
      } else {
        parse_path();
      }
    } else {
      parse_opaque_path();
    }
    parse_query_and_fragment();
    return std::move(url_);
  }

 private:
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool is_slash(char c) const { return c == '/' || (special_ && c == '\\'); }
  bool ends_component(char c) const { return is_slash(c) || c == '?' || c == '#'; }

  // From just after the "//" (or the slashes of a special scheme) to the path.
  bool parse_authority() {
    std::size_t end = pos_;
    while (end < in_.size() && !ends_component(in_[end])) ++end;
    std::string_view authority = in_.substr(pos_, end - pos_);
    pos_ = end;

    std::string_view hostport = authority;
    if (std::size_t at = authority.rfind('@'); at != npos) {
      std::string_view info = authority.substr(0, at);
      std::size_t colon = info.find(':');
      encode_into(url_.username, info.substr(0, colon), EncodeSet::Userinfo);
      if (colon != npos) encode_into(url_.password, info.substr(colon + 1), EncodeSet::Userinfo);
      hostport = authority.substr(at + 1);
      if (hostport.empty()) return false;
    }

    std::size_t colon = npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < hostport.size() && colon == npos; ++i) {
      if (hostport[i] == '[') in_brackets = true;
      else if (hostport[i] == ']') in_brackets = false;
      else if (hostport[i] == ':' && !in_brackets) colon = i;
    }
    std::string_view host = hostport.substr(0, colon);
    if (host.empty() && (special_ || colon != npos)) return false;
    auto parsed = parse_host(host, special_);
    if (!parsed) return false;
    url_.host = std::move(*parsed);

    if (colon == npos) return true;
    std::string_view port = hostport.substr(colon + 1);
    if (port.empty()) return true;
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return false;
    }
    if (static_cast<int>(value) != default_port(url_.scheme)) url_.port = static_cast<std::uint16_t>(value);
    return true;
  }

  bool parse_file() {
    url_.host = "";
    if (pos_ < in_.size() && is_slash(in_[pos_])) {
      ++pos_;
      if (pos_ < in_.size() && is_slash(in_[pos_])) {
        ++pos_;
        std::size_t end = pos_;
        while (end < in_.size() && !ends_component(in_[end])) ++end;
        std::string_view host = in_.substr(pos_, end - pos_);
        // "file://C:/x": the drive letter is the first segment, not a host.
        if (!is_drive_letter(host)) {
          pos_ = end;
          if (!host.empty()) {
            auto parsed = parse_host(host, true);
            if (!parsed) return false;
            url_.host = *parsed == "localhost" ? std::string() : std::move(*parsed);
          }
          if (pos_ < in_.size() && is_slash(in_[pos_])) ++pos_;
        }
      }
    }
    parse_path();
    return true;
  }

  void shorten_path() {
    if (file_ && segments_.size() == 1 && segments_[0].size() == 2 && is_alpha(segments_[0][0]) &&
        segments_[0][1] == ':')
      return;
    if (!segments_.empty()) segments_.pop_back();
  }

  // Segments up to "?", "#" or the end; "." and ".." are resolved as they come.
  void parse_path() {
    std::string buffer;
    for (;;) {
      char c = peek();
      if (pos_ < in_.size() && !ends_component(c)) {
        encode_into(buffer, in_.substr(pos_++, 1), EncodeSet::Path);
        continue;
      }
      bool slash = pos_ < in_.size() && is_slash(c);
      if (is_double_dot(buffer)) {
        shorten_path();
        if (!slash) segments_.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments_.emplace_back();
      } else {
        if (file_ && segments_.empty() && is_drive_letter(buffer)) buffer[1] = ':';
        segments_.push_back(buffer);
      }
      buffer.clear();
      if (!slash) break;
      ++pos_;
    }
    for (const auto& segment : segments_) url_.path += "/" + segment;
  }

  void parse_opaque_path() {
    for (; pos_ < in_.size() && in_[pos_] != '?' && in_[pos_] != '#'; ++pos_) {
      char next = pos_ + 1 < in_.size() ? in_[pos_ + 1] : '\0';
      // A space right before "?" or "#" is encoded so that it survives reparsing.
      if (in_[pos_] == ' ' && (next == '?' || next == '#')) url_.path += "%20";
      else encode_into(url_.path, in_.substr(pos_, 1), EncodeSet::C0Control);
    }
  }

  void parse_query_and_fragment() {
    if (peek() == '?') {
      std::size_t end = std::min(in_.find('#', pos_), in_.size());
      url_.query.emplace();
      encode_into(*url_.query, in_.substr(pos_ + 1, end - pos_ - 1),
                  special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
      pos_ = end;
    }
    if (peek() == '#') {
      url_.fragment.emplace();
      encode_into(*url_.fragment, in_.substr(pos_ + 1), EncodeSet::Fragment);
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  bool special_ = false;
  bool file_ = false;
  Url url_;
  std::vector<std::string> segments_;
};

}  // namespace

bool Url::special() const { return default_port(scheme) != -2; }

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (!special() || scheme == "file" || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Without this, the first empty segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view input) {
  // Checked before tabs and line breaks are dropped, which could join bytes into a character
  // the input never held.
  if (!valid_utf8(input)) return std::nullopt;
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  return Parser(cleaned).run();
}

}  // namespace ostrand
