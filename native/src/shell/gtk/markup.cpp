/*
 * Prepares text for the GTK notification path. escape_markup decodes the text lossily to valid
 * UTF-8 and turns the five markup-special characters into entities. refuse_nul fails any text that
 * holds a NUL byte.
 */
#include "shell/gtk/markup.h"

#include "common/text.h"

namespace ostrand::shell::gtk {

std::string escape_markup(std::string_view text) {
  // Decoding comes first so the loop sees only valid UTF-8; every special character is one ASCII
  // byte, so multi-byte sequences pass through the default case byte by byte.
  std::string valid = decode_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<void> refuse_nul(std::string_view text, std::string_view what) {
  // Empty text holds no NUL and passes.
  if (text.find('\0') == std::string_view::npos) return {};
  return failure(std::string(what) + " holds a NUL character");
}

}  // namespace ostrand::shell::gtk
