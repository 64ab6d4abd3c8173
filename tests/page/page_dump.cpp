// Writes the page that ostrand-tray serves into a folder: each asset of the embedded table,
// decompressed, and policy.txt with the exact content security policy the program sends.
// The browser suite serves these bytes, so it tests what ships rather than the sources.

#include <brotli/decode.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tray/app_config.h"

namespace fs = std::filesystem;

static bool write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ostrand-page-dump <folder>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const auto& table = ostrand::tray::embedded_asset_table();
  for (const auto& e : table.entries) {
    std::string raw(e.raw_size, '\0');
    std::size_t size = raw.size();
    if (BrotliDecoderDecompress(e.brotli.size(), reinterpret_cast<const std::uint8_t*>(e.brotli.data()), &size,
                                reinterpret_cast<std::uint8_t*>(raw.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        size != raw.size()) {
      std::cerr << "ostrand-page-dump: " << e.path << " does not decompress\n";
      return 1;
    }
    if (!write(dir / std::string(e.path.substr(1)), raw)) {
      std::cerr << "ostrand-page-dump: cannot write " << e.path << "\n";
      return 1;
    }
  }
  auto context = ostrand::tray::build_context(table, "");
  if (!context) {
    std::cerr << "ostrand-page-dump: " << context.error() << "\n";
    return 1;
  }
  if (!write(dir / "policy.txt", context->config.csp)) {
    std::cerr << "ostrand-page-dump: cannot write policy.txt\n";
    return 1;
  }
  return 0;
}
