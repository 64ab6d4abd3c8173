/*
 * Classifies UTF-8 with one routine, sequence_length, which accepts only well-formed sequences and
 * reports how many bytes a malformed one spans. Validation, lossy decoding and the white-space
 * helpers all step through text with it. Trimming walks code points from the front, and at the
 * back it tests which of the last one to three bytes decode to a whole character.
 */
#include "common/text.h"

#include <cstdint>
#include <cstring>

namespace ostrand {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of `s`, or 0 with `bad` set to the length of
// the maximal subpart (at least 1) that has to be replaced.
std::size_t sequence_length(std::string_view s, std::size_t& bad, char32_t* out = nullptr) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  // bad starts at 1, so an invalid lead byte on its own is replaced by one U+FFFD.
  bad = 1;
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 could only start overlong forms, and F5 and above lie past U+10FFFF, so those leads
  // and bare continuation bytes fall to the else branch.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // Only the second byte's range is narrowed: E0 needs A0 or more and F0 needs 90 or more to
    // refuse overlong forms, ED stops at 9F, and F4 stops at 8F to end at U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // Text that ends early makes the sequence malformed, and bad counts the bytes already matched,
    // so "\xE6\x97" at the end becomes one replacement covering two bytes.
    if (i >= s.size()) return 0;
    const unsigned char t = b(i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    cp = (cp << 6) | (t & 0x3F);
    // bad grows with each accepted continuation byte, so E6 41 gives bad 1, and the 41 is then
    // read as its own character.
    bad = i + 1;
  }
  if (out) *out = cp;
  return need + 1;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // The output can grow beyond this, because each bad subpart, even a single byte, becomes three
  // bytes.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    const std::size_t n = sequence_length(bytes.substr(i), bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs eight bytes at a time: large inputs are mostly ASCII.
    while (bytes.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      // The mask tests the top bit of every byte; memcpy reads the word whatever its alignment.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    // Bytes left after the word loop, because fewer than eight remain or because one is non-ASCII,
    // are handled one at a time.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    const std::size_t n = sequence_length(bytes.substr(i), bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes one code point at `i`; returns its length, or 0 for an invalid sequence.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  std::size_t bad;
  return sequence_length(s.substr(i), bad, &cp);
}

// Length of the white-space character ending at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // The first length whose bytes decode to exactly one character ending at end decides the result.
  // For U+3000 (E3 80 80), lengths 1 and 2 start at continuation bytes and fail, and length 3
  // decodes.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t cp;
    if (decode_at(s, end - len, cp) == len) return is_white_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t n = decode_at(text, begin, cp);
    // An invalid byte stops the trim like any non-space character.
    if (!n || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = white_space_before(text, end);
    if (!n) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t n = decode_at(text, i, cp);
    const bool space = n && is_white_space(cp);
    // An invalid byte counts as one non-space byte, so it stays inside a piece.
    if (!n) n = 1;
    if (space) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

bool has_control_char(std::string_view text) {
  // Only single bytes are tested, so C1 controls encoded in two bytes, such as U+0085, are not
  // reported.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace ostrand
