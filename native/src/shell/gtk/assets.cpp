/*
 * Serves the embedded, Brotli-compressed page assets. AssetServer indexes each asset's compressed
 * bytes by request path. serve decompresses the matching entry on every request and labels it with
 * a content type chosen from the path's extension. Any lookup or decode failure becomes the same
 * 404 response.
 */
#include "shell/gtk/assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <memory>

namespace ostrand::shell::gtk {

Result<std::string> brotli_decode(std::string_view compressed) {
  // BrotliDecoderDestroyInstance frees the decoder state on every return path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return failure("brotli: out of memory");
  std::string out;
  std::array<std::uint8_t, 16384> buffer;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t available_in = compressed.size();
  for (;;) {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
    // Bytes produced in this round are appended before the result is examined, so the final chunk
    // of a successful decode is kept.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes left over after a complete stream are rejected, not ignored.
        if (available_in != 0) return failure("brotli: bytes after the end of the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The 16 KiB buffer filled up, so the loop drains it again. For example, 200000 bytes of
        // output take 13 rounds.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input was given at once, so asking for more means the stream was cut short.
        return failure("brotli: truncated stream");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return failure(std::string("brotli: ") +
                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  };
  auto slash = path.rfind('/');
  // Only the last path component is searched, so "/dir.js/file" has no extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    // Matching is exact and case-sensitive, so ".JS" finds no entry.
    for (const auto& [e, type] : types)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

AssetServer::AssetServer(const std::vector<Asset>& assets) {
  // emplace keeps the first asset when two share a path. The map holds string_view values, so the
  // compressed bytes are not owned here.
  for (const Asset& a : assets) assets_.emplace(a.path, a.brotli_bytes);
}

AssetResponse AssetServer::serve(std::string_view path) const {
  auto it = assets_.find(path);
  if (it != assets_.end()) {
    // A failed decode falls through to the 404 below, just as an unknown path does.
    if (auto body = brotli_decode(it->second)) {
      return {200, std::string(content_type_for(path)), std::move(*body)};
    }
  }
  return {404, "text/plain; charset=utf-8", "not found"};
}

}  // namespace ostrand::shell::gtk
