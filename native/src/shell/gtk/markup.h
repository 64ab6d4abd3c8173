#pragma once

#include <string>
#include <string_view>

namespace ostrand::shell::gtk {

// Text made safe for a notification body that the server reads as markup: invalid UTF-8 is
// replaced (D-Bus carries only valid text), then & < > ' " become entities.
std::string escape_markup(std::string_view text);

}  // namespace ostrand::shell::gtk
