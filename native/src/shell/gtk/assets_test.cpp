/*
 * Tests Brotli decoding against streams made by the library's own encoder, along with the
 * extension table and AssetServer's exact-path lookup. Inputs come from compress and from
 * random_bytes. The fixed seed of random_bytes makes every run see the same bytes.
 */
#include "shell/gtk/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>

namespace ostrand::shell::gtk {
namespace {

std::string compress(std::string_view raw) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  // Keeps the buffer nonzero when the bound comes back zero. BrotliEncoderCompress then writes the
  // real output size back into size.
  if (size == 0) size = 64;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string random_bytes(std::size_t n) {
  // Fixed seed 42 means calls with the same n return identical bytes, and those bytes compress
  // poorly.
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// The cases are empty input, a short page, 200000 repeated bytes, and 1 MiB of random bytes. The
// last one forces many rounds through the decoder's 16 KiB buffer.
TEST(ShellBrotliDecode, RoundTrips) {
  for (const std::string& raw : {std::string(), std::string("<!doctype html>\n<p>hi</p>\n"),
                                 std::string(200000, 'a'), random_bytes(1 << 20)}) {
    SCOPED_TRACE(raw.size());
    auto decoded = brotli_decode(compress(raw));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, raw);
  }
}

TEST(ShellBrotliDecode, EveryCutShortStreamIsAnError) {
  std::string packed = compress(random_bytes(5000));
  // Every proper prefix, starting from zero bytes, must fail.
  for (std::size_t n = 0; n < packed.size(); ++n) {
    auto decoded = brotli_decode(std::string_view(packed).substr(0, n));
    ASSERT_FALSE(decoded) << "prefix of " << n << " bytes decoded";
  }
  // Half the stream stops mid-data, which the decoder reports as needing more input.
  EXPECT_EQ(brotli_decode(std::string_view(packed).substr(0, packed.size() / 2)).error(), "brotli: truncated stream");
}

TEST(ShellBrotliDecode, BytesAfterTheStreamAreAnError) {
  auto decoded = brotli_decode(compress("hello") + "x");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "brotli: bytes after the end of the stream");
}

TEST(ShellBrotliDecode, CorruptStreamIsAnError) {
  std::string packed = compress(std::string(1000, 'z'));
  // Overwriting the first two bytes with 0xff must make decoding fail.
  packed[0] = static_cast<char>(0xff);
  packed[1] = static_cast<char>(0xff);
  EXPECT_FALSE(brotli_decode(packed));
}

TEST(ShellContentType, ByExtension) {
  struct Case {
    std::string path, type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/art/welcome.webp", "image/webp"},
      {"/fonts/recursive-latin.woff2", "font/woff2"},
      {"/icon.png", "image/png"},
      {"/a.svg", "image/svg+xml"},
      {"/APP.JS", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path), c.type);
  }
}

// Lookups are exact: a change of case, a missing leading slash and "/" alone all give 404.
TEST(ShellAssetServer, ServesByExactPath) {
  std::string html = compress("<!doctype html>\xC3\xA9\n");
  std::string js = compress("console.log(1)\n");
  std::string cut = compress(random_bytes(3000));
  // Dropping the last 10 bytes truncates the stream, so this path exists but still serves 404.
  cut.resize(cut.size() - 10);
  AssetServer server({{"/index.html", html}, {"/app.js", js}, {"/broken.js", cut}});

  struct Case {
    std::string path;
    int status;
    std::string type, body;
  } cases[] = {
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html>\xC3\xA9\n"},
      {"/app.js", 200, "text/javascript", "console.log(1)\n"},
      {"/broken.js", 404, "text/plain; charset=utf-8", "not found"},
      {"/missing.png", 404, "text/plain; charset=utf-8", "not found"},
      {"/INDEX.html", 404, "text/plain; charset=utf-8", "not found"},
      {"index.html", 404, "text/plain; charset=utf-8", "not found"},
      {"/", 404, "text/plain; charset=utf-8", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    AssetResponse r = server.serve(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace ostrand::shell::gtk
