#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace ostrand::shell::gtk {

// Text made safe for a notification body that the server reads as markup: invalid UTF-8 is
// replaced (D-Bus carries only valid text), then & < > ' " become entities.
std::string escape_markup(std::string_view text);

// GTK, GIO and libnotify take C strings, which end at a NUL: a text holding one would arrive cut
// short, so it is refused with "<what> holds a NUL character".
Result<void> refuse_nul(std::string_view text, std::string_view what);

}  // namespace ostrand::shell::gtk
