// The strict JSON reader against a small recogniser of JSON text written here: they must agree
// on every input, and what the reader builds must survive being written out and read again.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "common/json.h"
#include "common/text.h"
#include "fuzz_support.h"

namespace {

// JSON text as the grammar has it, with the reader's limits: containers nested at most 256
// deep, strings of valid UTF-8 whose escapes pair their surrogates, numbers a double can hold.
class Recogniser {
 public:
  // Keeps only a view of the text, so the bytes must outlive the recogniser; one instance reads
  // one text.
  explicit Recogniser(std::string_view t) : t_(t) {}

  // The whole input must be a single value with nothing but white space around it, so "1 2" is
  // refused at the end check, and an empty input fails because number() finds no digit.
  bool text() {
    space();
    if (!value(1)) return false;
    space();
    return i_ == t_.size();
  }

 private:
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool eat(char c) { return at(c) ? (++i_, true) : false; }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // substr clamps at the end of the text, so a cut-off "tru" compares unequal and nothing is
  // consumed.
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool digits() {
    const std::size_t from = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > from;
  }

  // depth is the nesting level this value would open at; text() passes 1, so 256 nested arrays
  // pass and a 257th opening bracket is refused. In "[[1]]" the outer array is level 1 and the
  // inner one level 2.
  bool value(std::size_t depth) {
    if (at('{') || at('[')) {
      if (depth > 256) return false;
      const char close = t_[i_] == '{' ? '}' : ']';
      const bool object = close == '}';
      ++i_;
      space();
      if (eat(close)) return true;
      // After each element only the closing bracket or a comma may follow, and a comma must be
      // followed by a value, so "[1,]" and "[1 2]" fail.
      for (;;) {
        if (object) {
          if (!string()) return false;
          space();
          if (!eat(':')) return false;
          space();
        }
        if (!value(depth + 1)) return false;
        space();
        if (eat(close)) return true;
        if (!eat(',')) return false;
        space();
      }
    }
    if (at('"')) return string();
    if (word("true") || word("false") || word("null")) return true;
    return number();
  }

  // One minus at most, then a lone 0 or a run of digits; "01" stops after the 0 and the leftover 1
  // then fails the caller's next check.
  bool number() {
    const std::size_t from = i_;
    eat('-');
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    // A dot must be followed by digits, so "1." is refused; the exponent takes at most one sign.
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    // strtod overflows to infinity for a token like "1e400", which is refused; a tiny value that
    // rounds to zero is still finite and accepted.
    const std::string token(t_.substr(from, i_ - from));
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  // Gives -1 for fewer than four bytes left or any non-hex digit; either case ends the string as
  // refused.
  int hex4() {
    if (i_ + 4 > t_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // run marks where the raw bytes since the last escape begin. They are checked as UTF-8 in one
  // piece at each quote or backslash; both are ASCII, so no valid multi-byte character is split by
  // that cut.
  bool string() {
    if (!eat('"')) return false;
    std::size_t run = i_;
    for (;;) {
      if (i_ >= t_.size()) return false;
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"' || c == '\\') {
        if (!ostrand::is_valid_utf8(t_.substr(run, i_ - run))) return false;
        ++i_;
        if (c == '"') return true;
        if (i_ >= t_.size()) return false;
        const char e = t_[i_++];
        if (e == 'u') {
          const int u = hex4();
          if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (!word("\\u")) return false;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        // The next raw run starts after the escape, so the escape itself is never checked as
        // UTF-8.
        run = i_;
      } else if (c < 0x20) {
        return false;
      } else {
        ++i_;
      }
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

using ostrand::Json;

// Counts the same way the recogniser does: a scalar is 0 and a container is one more than its
// deepest child, so "[[]]" gives 2.
std::size_t depth_of(const Json& v) {
  std::size_t deepest = 0;
  if (v.is_object() || v.is_array())
    for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
  return v.is_object() || v.is_array() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = ostrand::parse_json(text);
  // The uncapped reading lets a refusal caused only by depth be told apart from one caused by the
  // grammar.
  const auto unlimited = ostrand::parse_json(text, {.max_depth = std::numeric_limits<std::size_t>::max()});
  const bool json_text = Recogniser(text).text();
  if (value.has_value() != json_text)
    fuzz::finding(std::string(json_text ? "refused JSON text (" + value.error() + "): " : "accepted what is no JSON text: ") +
                  fuzz::shown(text));

  if (value) {
    // No JSON text holds a raw control character other than the three white-space ones, and
    // none is empty or starts with a byte-order mark.
    FUZZ_CHECK(!fuzz::has_non_json_control(text), "accepted text holding a control character: " + fuzz::shown(text));
    FUZZ_CHECK(!text.empty() && !text.starts_with("\xEF\xBB\xBF"), "accepted an empty text or a byte-order mark");
    FUZZ_CHECK(depth_of(*value) <= 256, "accepted a value deeper than the cap");

    // Writing, reading back, and writing again must give the same value and the same text, so
    // after one pass the output does not change.
    const std::string written = ostrand::dump_json(*value);
    const auto again = ostrand::parse_json(written);
    FUZZ_CHECK(again.has_value(), "own output does not read back: " + fuzz::shown(written));
    FUZZ_CHECK(*again == *value, "value changed on the way through its text: " + fuzz::shown(written));
    FUZZ_CHECK(ostrand::dump_json(*again) == written, "writing is not stable: " + fuzz::shown(written));

    FUZZ_CHECK(unlimited.has_value() && *unlimited == *value, "the depth cap changed a value within it");
  } else if (unlimited) {
    // When only the uncapped reading accepts, the extra depth must be the reason.
    FUZZ_CHECK(depth_of(*unlimited) > 256, "refused within the depth cap, accepted without it: " + fuzz::shown(text));
  }

  // The duplicate check refuses only a repeated name of the outermost object.
  const auto strict = ostrand::parse_json(text, {.reject_duplicate_names = true});
  if (strict) {
    FUZZ_CHECK(value && *strict == *value, "the duplicate check changed an accepted value");
  } else if (value) {
    FUZZ_CHECK(value->is_object(), "the duplicate check refused a value that is no object: " + fuzz::shown(text));
    FUZZ_CHECK(strict.error().find("duplicate") != std::string::npos, "duplicate check failed with: " + strict.error());
  }
  return 0;
}
