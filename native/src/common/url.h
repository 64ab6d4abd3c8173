#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand {

// An absolute URL as the WHATWG URL Standard parses it (no base URL).
// Each field holds its serialised form, so href() only concatenates.
struct Url {
  std::string scheme;  // lower-case, without ":"
  std::string username, password;
  std::optional<std::string> host;    // domain, dotted IPv4, "[v6]", opaque host or ""; nullopt when none
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::string path;                   // "/a/b", or the opaque path
  std::optional<std::string> query, fragment;  // without "?" / "#"

  bool special() const;
  std::string origin() const;  // "null" for opaque origins
  std::string href() const;
};

// Fails (nullopt) on anything the Standard's parser rejects. Input that is not
// valid UTF-8 and international domains that libidn2 refuses fail as well.
std::optional<Url> parse_url(std::string_view input);

}  // namespace ostrand
