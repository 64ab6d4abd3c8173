// The command-line allow-list against its table, restated here: 25 fixed forms, the free third
// value of "ai set|validate" and "ide --import|--settings" with their rules.
//
// Input: one byte, then the arguments separated by 0xFF (a byte no UTF-8 text holds). The first
// byte's bits 0-2 give the count kept (0-4); bit 3 stretches the last argument to a length near
// a limit, 1,024 or (bit 4) 8,192 bytes, offset by bits 5-7 (-2 .. +2).

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/text.h"
#include "fuzz_support.h"
#include "tray/cli_runner.h"

namespace {

const std::vector<std::vector<std::string_view>> kForms = {
    {"login"}, {"logout"}, {"unlink"}, {"update"}, {"desktop-helper"},
    {"status", "--json"}, {"doctor", "--json"}, {"ai", "get"}, {"ide", "--json"}, {"ide", "--download"},
    {"ide", "--update"}, {"e2e", "fingerprint"}, {"daemon", "start"}, {"daemon", "stop"}, {"alerts", "on"},
    {"alerts", "off"}, {"alerts", "status"}, {"service", "install"}, {"service", "uninstall"},
    {"uninstall", "--yes"}, {"uninstall", "--keep-data"},
};

bool ai_value(std::string_view v) {
  // An argument vector cannot carry a NUL, so a value holding one is refused rather than cut.
  return v.size() <= 8192 && ostrand::is_valid_utf8(v) && v.find('\0') == std::string_view::npos &&
         (v.empty() || v[0] != '-');
}

bool ide_value(std::string_view v) {
  if (v.empty() || v.size() > 1024 || v[0] == '-' || !ostrand::is_valid_utf8(v)) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F; in valid UTF-8 a C2 always leads.
    if (c == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) <= 0x9F) return false;
  }
  return true;
}

bool reference(const std::vector<std::string>& a) {
  for (const auto& form : kForms)
    if (form.size() == a.size() && std::equal(form.begin(), form.end(), a.begin())) return true;
  if (a.size() != 3) return false;
  if (a[0] == "ai" && (a[1] == "set" || a[1] == "validate")) return ai_value(a[2]);
  if (a[0] == "ide" && (a[1] == "--import" || a[1] == "--settings")) return ide_value(a[2]);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t shape = data[0];
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFF) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(std::move(current));
  args.resize(std::min<std::size_t>(args.size(), (shape & 0x07) % 5));
  if ((shape & 0x08) && !args.empty() && !args.back().empty()) {
    const std::size_t limit = (shape & 0x10) ? 8192 : 1024;
    const std::size_t length = limit + (shape >> 5) % 5 - 2;  // limit-2 .. limit+2
    std::string stretched;
    while (stretched.size() < length) stretched += args.back();
    stretched.resize(length);
    args.back() = std::move(stretched);
  }

  const bool want = reference(args);
  const auto got = ostrand::tray::check_cli_args(args);
  std::string where;
  for (const auto& a : args) where += "[" + fuzz::shown(a, 80) + "](" + std::to_string(a.size()) + ")";
  FUZZ_CHECK(got.has_value() == want, std::string(want ? "refused " : "allowed ") + where);
  if (!got) FUZZ_CHECK(got.error() == ostrand::tray::kNotAllowed, "refusal text: " + got.error());
  return 0;
}
