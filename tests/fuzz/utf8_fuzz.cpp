// The lossy UTF-8 decoder, the validity test and the white-space helpers, against a reference
// built from the encoder alone: every well-formed sequence is the encoding of one scalar value,
// and a maximal subpart is the longest run that is such a sequence or the start of one.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/text.h"
#include "fuzz_support.h"

namespace {

// One piece of the input: a well-formed sequence (with its code point) or a maximal subpart.
struct Piece {
  std::size_t offset, length;
  bool valid;
  char32_t cp;
};

std::uint64_t key(std::string_view bytes) {
  std::uint64_t k = 0;
  for (unsigned char c : bytes) k = (k << 8) | c;
  return k | (std::uint64_t{bytes.size()} << 56);
}

std::string encode(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

struct Tables {
  std::vector<std::uint64_t> complete;  // sorted keys of every well-formed sequence
  std::vector<std::uint64_t> started;   // sorted keys of every proper prefix of one
  std::vector<char32_t> scalar;         // parallel to `complete`

  Tables() {
    std::vector<std::pair<std::uint64_t, char32_t>> all;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const std::string s = encode(c);
      all.emplace_back(key(s), c);
      for (std::size_t n = 1; n < s.size(); ++n) started.push_back(key(std::string_view(s).substr(0, n)));
    }
    std::sort(all.begin(), all.end());
    for (const auto& [k, c] : all) {
      complete.push_back(k);
      scalar.push_back(c);
    }
    std::sort(started.begin(), started.end());
    started.erase(std::unique(started.begin(), started.end()), started.end());
  }

  std::optional<char32_t> whole(std::string_view s) const {
    const auto k = key(s);
    const auto it = std::lower_bound(complete.begin(), complete.end(), k);
    if (it == complete.end() || *it != k) return std::nullopt;
    return scalar[static_cast<std::size_t>(it - complete.begin())];
  }
  bool prefix(std::string_view s) const { return std::binary_search(started.begin(), started.end(), key(s)); }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

std::vector<Piece> pieces_of(std::string_view s) {
  std::vector<Piece> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t best = 0;
    std::optional<char32_t> cp;
    for (std::size_t n = 1; n <= 4 && i + n <= s.size(); ++n) {
      const auto part = s.substr(i, n);
      if (const auto c = tables().whole(part)) {
        best = n;
        cp = c;
        break;  // no well-formed sequence is the start of another
      }
      if (!tables().prefix(part)) break;
      best = n;
    }
    if (best == 0) best = 1;
    out.push_back({i, best, cp.has_value(), cp.value_or(0)});
    i += best;
  }
  return out;
}

bool reference_white_space(char32_t c) {
  constexpr char32_t kList[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000,
                                0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return std::find(std::begin(kList), std::end(kList), c) != std::end(kList);
}

bool space_piece(const Piece& p) { return p.valid && reference_white_space(p.cp); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)tables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto pieces = pieces_of(bytes);

  std::string expected;
  bool valid = true;
  for (const auto& p : pieces) {
    if (p.valid) {
      expected.append(bytes.substr(p.offset, p.length));
    } else {
      expected += "\xEF\xBF\xBD";
      valid = false;
    }
  }
  const std::string decoded = ostrand::decode_utf8_lossy(bytes);
  FUZZ_CHECK(decoded == expected, "lossy decoding of " + fuzz::shown(bytes) + " gave " + fuzz::shown(decoded) +
                                       ", the reference " + fuzz::shown(expected));
  FUZZ_CHECK(ostrand::is_valid_utf8(bytes) == valid, "validity of " + fuzz::shown(bytes));
  FUZZ_CHECK(ostrand::is_valid_utf8(decoded), "lossy output is not valid UTF-8");

  bool control = false;
  for (unsigned char c : bytes) control = control || c < 0x20 || c == 0x7F;
  FUZZ_CHECK(ostrand::has_control_char(bytes) == control, "control test of " + fuzz::shown(bytes));

  // Code points one by one, including every boundary value the fuzzer picks.
  if (size >= 3) {
    const char32_t c = (char32_t{data[0]} << 16 | char32_t{data[1]} << 8 | data[2]) % 0x110000;
    FUZZ_CHECK(ostrand::is_white_space(c) == reference_white_space(c), "White_Space of U+" + std::to_string(c));
  }

  // Trimming drops whole white-space characters at both ends and nothing else; invalid bytes
  // are never white space.
  std::size_t first = 0, last = pieces.size();
  while (first < last && space_piece(pieces[first])) ++first;
  while (last > first && space_piece(pieces[last - 1])) --last;
  const std::size_t begin = first < last ? pieces[first].offset : (first < pieces.size() ? pieces[first].offset : size);
  const std::size_t end = first < last ? pieces[last - 1].offset + pieces[last - 1].length : begin;
  const auto trimmed = ostrand::trim_white_space(bytes);
  const bool same_place = trimmed.empty() ? end == begin
                                          : trimmed.data() == bytes.data() + begin && trimmed.size() == end - begin;
  FUZZ_CHECK(same_place, "trimming " + fuzz::shown(bytes) + " gave " + fuzz::shown(trimmed));

  // Splitting: the runs between white-space characters, none empty, as views into the input.
  std::vector<std::pair<std::size_t, std::size_t>> want;
  std::optional<std::size_t> start;
  for (const auto& p : pieces) {
    if (space_piece(p)) {
      if (start) want.emplace_back(*start, p.offset - *start);
      start.reset();
    } else if (!start) {
      start = p.offset;
    }
  }
  if (start) want.emplace_back(*start, size - *start);
  const auto split = ostrand::split_white_space(bytes);
  bool split_ok = split.size() == want.size();
  for (std::size_t i = 0; split_ok && i < split.size(); ++i)
    split_ok = split[i].data() == bytes.data() + want[i].first && split[i].size() == want[i].second;
  FUZZ_CHECK(split_ok, "splitting " + fuzz::shown(bytes) + " gave " + std::to_string(split.size()) + " pieces, the reference " +
                            std::to_string(want.size()));
  return 0;
}
