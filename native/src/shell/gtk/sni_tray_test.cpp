/*
 * Checks two pure helpers of the GTK tray: argb32_network_order, which turns an Image's RGBA bytes
 * into ARGB bytes for each pixel of the tray pixmap, and dbusmenu_label, which escapes menu
 * labels. Both are table tests, and each row is traced by its name.
 */
#include "shell/gtk/sni_tray.h"

#include <gtest/gtest.h>

namespace ostrand::shell::gtk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each pixel's four bytes rotate so that alpha comes first: 11 22 33 44 becomes 44 11 22 33. Any
// size that does not match width*height*4 bytes, including a negative one, gives an empty result.
TEST(SniPixmap, RgbaBecomesArgbInNetworkOrder) {
  struct Case {
    const char* what;
    Image in;
    Bytes out;
  } cases[] = {
      {"opaque red", {1, 1, {0xFF, 0x00, 0x00, 0xFF}}, {0xFF, 0xFF, 0x00, 0x00}},
      {"opaque blue", {1, 1, {0x00, 0x00, 0xFF, 0xFF}}, {0xFF, 0x00, 0x00, 0xFF}},
      {"distinct channels", {1, 1, {0x11, 0x22, 0x33, 0x44}}, {0x44, 0x11, 0x22, 0x33}},
      // Colour under partial alpha stays as it is: the format is not premultiplied.
      {"half transparent amber", {1, 1, {0xFF, 0xB5, 0x47, 0x80}}, {0x80, 0xFF, 0xB5, 0x47}},
      {"fully transparent keeps its colour", {1, 1, {0x1A, 0x17, 0x14, 0x00}}, {0x00, 0x1A, 0x17, 0x14}},
      {"row order kept",
       {2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
       {4, 1, 2, 3, 8, 5, 6, 7, 12, 9, 10, 11, 16, 13, 14, 15}},
      {"wide image", {3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, {4, 1, 2, 3, 8, 5, 6, 7, 12, 9, 10, 11}},
      {"empty image", {0, 0, {}}, {}},
      {"data shorter than the size", {2, 2, {1, 2, 3, 4}}, {}},
      {"data longer than the size", {1, 1, {1, 2, 3, 4, 5, 6, 7, 8}}, {}},
      {"negative size", {-1, -4, {1, 2, 3, 4}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(argb32_network_order(c.in), c.out);
  }
}

// In a 32x32 image, out[0] is the first pixel's alpha, set to 0 here, and out[4] is the second
// pixel's alpha, left at 0x7F.
TEST(SniPixmap, FullTrayImageKeepsItsSize) {
  Image image{32, 32, Bytes(32 * 32 * 4, 0x7F)};
  image.rgba[3] = 0x00;  // the transparent corner pixel
  Bytes out = argb32_network_order(image);
  ASSERT_EQ(out.size(), image.rgba.size());
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[4], 0x7F);
}

// Every underscore is doubled so that it shows as itself: "_" becomes "__". Labels without one
// pass unchanged.
TEST(SniMenuLabel, UnderscoresShowAsThemselves) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Start agent", "Start agent"},
      {"Update available\xE2\x80\xA6", "Update available\xE2\x80\xA6"},
      {"my_project", "my__project"},
      {"__", "____"},
      {"_", "__"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dbusmenu_label(c.in), c.out);
  }
}

}  // namespace
}  // namespace ostrand::shell::gtk
