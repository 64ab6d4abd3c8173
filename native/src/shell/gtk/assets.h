#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"

// The embedded page assets as the web view receives them.
namespace ostrand::shell::gtk {

// One whole Brotli stream. A stream that stops early, bytes after its end, or a corrupt stream
// is an error.
Result<std::string> brotli_decode(std::string_view compressed);

// The content type for an asset path, by its extension.
std::string_view content_type_for(std::string_view path);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

class AssetServer {
 public:
  explicit AssetServer(const std::vector<Asset>& assets);
  // `path` as the request carries it, "/index.html"; anything unknown or undecodable is 404.
  AssetResponse serve(std::string_view path) const;

 private:
  std::map<std::string, std::string_view, std::less<>> assets_;
};

}  // namespace ostrand::shell::gtk
