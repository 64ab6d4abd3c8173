// Draws the program's icons: the three 32x32 tray images (dark, amber, grey) and the program
// icon in the sizes the desktop and the Windows resources want, all from one description of the
// mark, a rounded tile carrying a command-prompt glyph.
//
//   icon_gen --write DIR      the PNGs and icon.ico into DIR
//   icon_gen --embed FILE     a C++ source holding the three tray PNGs as byte arrays

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

struct Palette {
  const char* name;
  Rgb tile, chevron, bar;
};

constexpr Palette kDark{"dark", {0x1A, 0x17, 0x14}, {0xF3, 0xEF, 0xE6}, {0xFF, 0xB5, 0x47}};
constexpr Palette kAmber{"amber", {0xFF, 0xB5, 0x47}, {0x1A, 0x14, 0x08}, {0x1A, 0x14, 0x08}};
constexpr Palette kGrey{"grey", {0x6B, 0x64, 0x58}, {0xF3, 0xEF, 0xE6}, {0xF3, 0xEF, 0xE6}};

// The mark on a 32-unit square.
constexpr double kUnits = 32.0;
constexpr double kCornerRadius = 7.0;
constexpr double kStrokeHalf = 1.5;
constexpr double kChevron[3][2] = {{8.5, 10.5}, {14.5, 15.75}, {8.5, 21.0}};
constexpr double kBarLeft = 16.0, kBarTop = 18.0, kBarRight = 24.0, kBarBottom = 22.0, kBarRadius = 1.0;

bool in_rounded_rect(double x, double y, double left, double top, double right, double bottom, double radius) {
  if (x < left || x > right || y < top || y > bottom) return false;
  double cx = std::clamp(x, left + radius, right - radius);
  double cy = std::clamp(y, top + radius, bottom - radius);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

double segment_distance(double x, double y, const double* a, const double* b) {
  double dx = b[0] - a[0], dy = b[1] - a[1];
  double t = std::clamp(((x - a[0]) * dx + (y - a[1]) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  double px = a[0] + t * dx - x, py = a[1] + t * dy - y;
  return std::sqrt(px * px + py * py);
}

bool in_chevron(double x, double y) {
  return segment_distance(x, y, kChevron[0], kChevron[1]) <= kStrokeHalf ||
         segment_distance(x, y, kChevron[1], kChevron[2]) <= kStrokeHalf;
}

// RGBA, not premultiplied; each pixel averages 8x8 samples, so edges are anti-aliased.
std::vector<std::uint8_t> draw(const Palette& p, int size) {
  constexpr int kSamples = 8;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
  const double scale = kUnits / size;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = (px + (sx + 0.5) / kSamples) * scale;
          double y = (py + (sy + 0.5) / kSamples) * scale;
          if (!in_rounded_rect(x, y, 0, 0, kUnits, kUnits, kCornerRadius)) continue;
          Rgb c = p.tile;
          if (in_rounded_rect(x, y, kBarLeft, kBarTop, kBarRight, kBarBottom, kBarRadius)) {
            c = p.bar;
          } else if (in_chevron(x, y)) {
            c = p.chevron;
          }
          r += c.r;
          g += c.g;
          b += c.b;
          a += 1;
        }
      }
      std::uint8_t* out = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      if (a > 0) {
        out[0] = static_cast<std::uint8_t>(std::lround(r / a));
        out[1] = static_cast<std::uint8_t>(std::lround(g / a));
        out[2] = static_cast<std::uint8_t>(std::lround(b / a));
      }
      out[3] = static_cast<std::uint8_t>(std::lround(a * 255.0 / (kSamples * kSamples)));
    }
  }
  return rgba;
}

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// 8-bit RGBA, not interlaced, no time stamp: the same input gives the same bytes.
std::string encode_png(const std::vector<std::uint8_t>& rgba, int size) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::cerr << "icon_gen: PNG encoding failed\n";
    std::exit(1);
  }
  png_set_write_fn(png, &out, append_bytes, nullptr);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y)
    png_write_row(png, const_cast<png_bytep>(&rgba[static_cast<std::size_t>(y) * size * 4]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string tray_png(const Palette& p) { return encode_png(draw(p, 32), 32); }

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// An icon file whose images are PNGs, smallest first.
std::string encode_ico(const std::vector<int>& sizes, const std::vector<std::string>& pngs) {
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<unsigned>(sizes.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    out.push_back(static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]));
    out.push_back(static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]));
    out.push_back(0);  // no palette
    out.push_back(0);
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<std::uint32_t>(pngs[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(pngs[i].size());
  }
  for (const auto& png : pngs) out += png;
  return out;
}

bool write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) std::cerr << "icon_gen: cannot write " << path << "\n";
  return static_cast<bool>(f);
}

std::string byte_array(const std::string& name, const std::string& bytes) {
  std::ostringstream s;
  s << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) s << "\n   ";
    s << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  s << "\n};\n";
  return s.str();
}

int write_all(const std::string& dir) {
  bool ok = true;
  for (const Palette* p : {&kDark, &kAmber, &kGrey}) ok = write(dir + "/tray-" + p->name + ".png", tray_png(*p)) && ok;
  const std::vector<int> sizes = {16, 24, 32, 48, 64, 128, 256};
  std::vector<std::string> pngs;
  for (int size : sizes) pngs.push_back(encode_png(draw(kDark, size), size));
  ok = write(dir + "/32x32.png", pngs[2]) && ok;
  ok = write(dir + "/128x128.png", pngs[5]) && ok;
  ok = write(dir + "/icon.png", pngs[6]) && ok;
  ok = write(dir + "/icon.ico", encode_ico(sizes, pngs)) && ok;
  return ok ? 0 : 1;
}

int write_embed(const std::string& file) {
  std::string src =
      "// Generated by native/tools/icons/icon_gen.cpp; do not edit.\n"
      "#include <string_view>\n\n"
      "namespace ostrand::tray::embedded {\nnamespace {\n";
  for (const Palette* p : {&kDark, &kAmber, &kGrey}) src += byte_array(std::string(p->name) + "_png", tray_png(*p));
  src += "}  // namespace\n\n";
  for (const Palette* p : {&kDark, &kAmber, &kGrey}) {
    std::string n = p->name;
    src += "std::string_view tray_png_" + n + "() { return {reinterpret_cast<const char*>(" + n + "_png), sizeof " +
           n + "_png}; }\n";
  }
  src += "\n}  // namespace ostrand::tray::embedded\n";
  return write(file, src) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--write") return write_all(args[1]);
  if (args.size() == 2 && args[0] == "--embed") return write_embed(args[1]);
  std::cerr << "usage: icon_gen --write DIR | --embed FILE\n";
  return 2;
}
