#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrand {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space (not U+FEFF).
bool is_white_space(char32_t c);

// Trims Unicode White_Space at both ends of valid UTF-8 text; invalid bytes are never white space.
std::string_view trim_white_space(std::string_view text);

// Splits on runs of Unicode White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// True when any byte is an ASCII control character (0x00-0x1F or 0x7F).
bool has_control_char(std::string_view text);

}  // namespace ostrand
