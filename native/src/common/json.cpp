#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <vector>

namespace ostrand {
namespace {

// Builds the value itself so that the depth cap and the duplicate check apply while reading.
class StrictBuilder {
 public:
  // With `cut`, containers deeper than the cap are read past instead of refused, and the outer
  // object's member names under which that happened are collected there.
  StrictBuilder(Json& root, const JsonReadOptions& options, std::set<std::string>* cut = nullptr)
      : root_(root), options_(options), cut_(cut) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (skipped_ > 0) return true;
    Frame& f = stack_.back();
    if (options_.reject_duplicate_names && stack_.size() == 1 && !f.names.insert(name).second)
      return fail("duplicate member name \"" + name + "\"");
    f.key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    std::string key;
    std::set<std::string> names;
  };

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    // The duplicate check above already ran; without it the last value wins, as usual.
    Json& slot = (*f.value)[f.key];
    slot = std::move(v);
    return &slot;
  }

  bool put(Json&& v) {
    if (skipped_ == 0) place(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    if (skipped_ > 0 || stack_.size() >= options_.max_depth) {
      if (!cut_) return fail("JSON nested deeper than " + std::to_string(options_.max_depth) + " levels");
      if (skipped_++ == 0 && !stack_.empty() && stack_.front().value->is_object()) cut_->insert(stack_.front().key);
      return true;
    }
    stack_.push_back(Frame{place(std::move(container)), {}, {}});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  Json& root_;
  const JsonReadOptions& options_;
  std::set<std::string>* cut_;
  std::size_t skipped_ = 0;  // depth inside a container that is read past
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

namespace {

Result<void> read_into(std::string_view text, StrictBuilder& builder) {
  // The library skips a byte-order mark on its own; it is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return failure("syntax error: a byte-order mark is not JSON");
  // The library also takes a NUL byte for the end of the input, which would leave whatever
  // follows it unread. No raw NUL can stand anywhere in JSON, so one is an error wherever it is.
  if (text.find('\0') != std::string_view::npos) return failure("syntax error: a NUL byte is not JSON");
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) return failure(builder.error().empty() ? "invalid JSON" : builder.error());
  return {};
}

}  // namespace

Result<Json> parse_json(std::string_view text, JsonReadOptions options) {
  Json root;
  StrictBuilder builder(root, options);
  if (auto ok = read_into(text, builder); !ok) return failure(ok.error());
  return root;
}

Result<ShallowJson> parse_json_shallow(std::string_view text, std::size_t max_depth) {
  ShallowJson out;
  const JsonReadOptions options{.max_depth = max_depth};
  StrictBuilder builder(out.value, options, &out.cut);
  if (auto ok = read_into(text, builder); !ok) return failure(ok.error());
  return out;
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace ostrand

// ---- the sorted writer ----
//
// One pass over the text records a tree of spans into it; the write then walks the tree with
// each object's members in key order. It must give byte for byte what the Json path gives, so
// every rule below mirrors that path: the same grammar and limits, the same escapes written,
// the last of equal member names kept, and numbers other than 64-bit integers handed to the
// Json path itself.

namespace ostrand {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct Node {
  enum class Kind : std::uint8_t { literal, number, string, array, object };
  Kind kind = Kind::literal;
  bool escaped = false;      // a string holding backslash escapes
  bool key_escaped = false;
  std::string_view text{};   // a literal or number as written; a string's contents without quotes
  std::string_view key_raw{};  // a member's name as written, without quotes
  std::string_view key{};      // the same, unescaped: what members are ordered by
  std::uint32_t first = kNone;
  std::uint32_t next = kNone;
};

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// True when any of the eight bytes needs a closer look inside a string: a quotation mark, a
// backslash, a control character or a non-ASCII byte.
constexpr bool needs_look(std::uint64_t w) {
  return ((w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | has_zero_byte(w ^ (kOnes * '"')) |
          has_zero_byte(w ^ (kOnes * '\\'))) != 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex4(const char* p, const char* end, unsigned& value) {
  if (end - p < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return false;
    value = value << 4 | static_cast<unsigned>(d);
  }
  return true;
}

// Length of the well-formed UTF-8 sequence at `p` (its first byte non-ASCII), or 0.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) <= need) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i <= need; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return need + 1;
}

void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The contents of a checked string with its escapes resolved; `write` re-escapes as the Json
// writer does (only the quotation mark, the backslash and control characters).
void unescape(std::string_view raw, std::string& out, bool write) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\') ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const char e = p[1];
    p += 2;
    unsigned cp;
    switch (e) {
      case 'b': cp = 0x08; break;
      case 'f': cp = 0x0C; break;
      case 'n': cp = 0x0A; break;
      case 'r': cp = 0x0D; break;
      case 't': cp = 0x09; break;
      case 'u': {
        hex4(p, end, cp);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low;
          hex4(p + 2, end, low);
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        break;
      }
      default: cp = static_cast<unsigned char>(e); break;  // " \ /
    }
    if (!write) {
      put_utf8(out, cp);
      continue;
    }
    switch (cp) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (cp < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          put_utf8(out, cp);
        }
    }
  }
}

class SortedReader {
 public:
  explicit SortedReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The root node, or none when the text is not one JSON value.
  std::optional<std::uint32_t> read() {
    skip_space();
    const auto root = value(0);
    if (root == kNone) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return root;
  }

  const Node& node(std::uint32_t i) const { return nodes_[i]; }

  void write(std::uint32_t i, std::string& out) const {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case Node::Kind::literal:
      case Node::Kind::number: out += n.text; return;
      case Node::Kind::string: write_string(n.text, n.escaped, out); return;
      case Node::Kind::array: {
        out += '[';
        for (std::uint32_t c = n.first; c != kNone; c = nodes_[c].next) {
          if (c != n.first) out += ',';
          write(c, out);
        }
        out += ']';
        return;
      }
      case Node::Kind::object: {
        std::vector<std::uint32_t> members;
        for (std::uint32_t c = n.first; c != kNone; c = nodes_[c].next) members.push_back(c);
        const auto before = [&](std::uint32_t a, std::uint32_t b) { return nodes_[a].key < nodes_[b].key; };
        std::stable_sort(members.begin(), members.end(), before);
        out += '{';
        bool first = true;
        for (std::size_t k = 0; k < members.size(); ++k) {
          // Of equal names the last one read stands, as when the Json path assigns them in turn.
          if (k + 1 < members.size() && nodes_[members[k]].key == nodes_[members[k + 1]].key) continue;
          if (!first) out += ',';
          first = false;
          const Node& m = nodes_[members[k]];
          write_string(m.key_raw, m.key_escaped, out);
          out += ':';
          write(members[k], out);
        }
        out += '}';
        return;
      }
    }
  }

 private:
  static void write_string(std::string_view raw, bool escaped, std::string& out) {
    out += '"';
    if (escaped) unescape(raw, out, true);
    else out += raw;
    out += '"';
  }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  std::uint32_t add(Node n) {
    nodes_.push_back(n);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  std::uint32_t value(std::size_t depth) {
    if (p_ == end_) return kNone;
    const char* start = p_;
    switch (*p_) {
      case '{':
      case '[': return container(depth);
      case '"': {
        Node n{Node::Kind::string};
        if (!string(n.text, n.escaped)) return kNone;
        return add(n);
      }
      case 't':
      case 'f':
      case 'n':
        if (!literal("true") && !literal("false") && !literal("null")) return kNone;
        return add(Node{Node::Kind::literal, false, false, std::string_view(start, static_cast<std::size_t>(p_ - start))});
      default: return number();
    }
  }

  std::uint32_t container(std::size_t depth) {
    const bool object = *p_ == '{';
    if (depth >= JsonReadOptions{}.max_depth) return kNone;
    ++p_;
    const std::uint32_t self = add(Node{object ? Node::Kind::object : Node::Kind::array});
    std::uint32_t last = kNone;
    skip_space();
    if (p_ < end_ && *p_ == (object ? '}' : ']')) {
      ++p_;
      return self;
    }
    for (;;) {
      std::string_view key_raw;
      bool key_escaped = false;
      if (object) {
        if (p_ == end_ || *p_ != '"' || !string(key_raw, key_escaped)) return kNone;
        skip_space();
        if (p_ == end_ || *p_ != ':') return kNone;
        ++p_;
        skip_space();
      }
      const std::uint32_t child = value(depth + 1);
      if (child == kNone) return kNone;
      if (object) {
        Node& c = nodes_[child];
        c.key_raw = key_raw;
        c.key_escaped = key_escaped;
        if (key_escaped) {
          unescaped_.emplace_back();
          unescape(key_raw, unescaped_.back(), false);
          c.key = unescaped_.back();
        } else {
          c.key = key_raw;
        }
      }
      if (last == kNone) nodes_[self].first = child;
      else nodes_[last].next = child;
      last = child;
      skip_space();
      if (p_ == end_) return kNone;
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ != (object ? '}' : ']')) return kNone;
      ++p_;
      return self;
    }
  }

  // At the opening quotation mark; leaves `p_` after the closing one.
  bool string(std::string_view& raw, bool& escaped) {
    const char* start = ++p_;
    escaped = false;
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if (needs_look(w)) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        p_ += 2;
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
        unsigned cp;
        if (e != 'u' || !hex4(p_, end_, cp)) return false;
        p_ += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low;
          if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, end_, low) || low < 0xDC00 || low > 0xDFFF)
            return false;
          p_ += 6;
        }
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const std::size_t n = utf8_length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return false;
      p_ += n;
    }
  }

  std::uint32_t number() {
    const char* start = p_;
    const auto digits = [&] {
      const char* from = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > from;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return kNone;
    if (*p_ == '0') ++p_;
    else if (*p_ < '1' || *p_ > '9' || !digits()) return kNone;
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!digits()) return kNone;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return kNone;
    }
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (integer) {
      // A 64-bit integer is written as its value, which is the token itself but for "-0".
      if (token == "-0") return add(Node{Node::Kind::number, false, false, "0"});
      bool fits;
      if (token[0] == '-') {
        std::int64_t v;
        fits = std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc{};
      } else {
        std::uint64_t v;
        fits = std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc{};
      }
      if (fits) return add(Node{Node::Kind::number, false, false, token});
    }
    // Other numbers go through a double: let the Json path read and write them.
    const auto parsed = parse_json(token);
    if (!parsed) return kNone;
    unescaped_.push_back(dump_json(*parsed));
    return add(Node{Node::Kind::number, false, false, unescaped_.back()});
  }

  const char* p_;
  const char* end_;
  std::vector<Node> nodes_;
  std::deque<std::string> unescaped_;  // stable storage for unescaped names and written numbers
};

}  // namespace

bool append_sorted_json(std::string_view text, std::string& out, bool object_only) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  SortedReader reader(text);
  const auto root = reader.read();
  if (!root || (object_only && reader.node(*root).kind != Node::Kind::object)) return false;
  reader.write(*root, out);
  return true;
}

}  // namespace ostrand
