// Override strings (--set key=value) from strangers, resolved as the command
// line does: each line is one override, cut at its first '='. A resolved
// configuration must print as a document that loads back to it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<config::Override> overrides;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      overrides.push_back({std::string(line), std::string()});
    } else {
      overrides.push_back({std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))});
    }
  }
  Config config;
  if (fuzz::refused([&] { config = config::resolve("", overrides); })) return 0;
  const std::string printed = config::dump_toml(config);
  Config reloaded;
  fuzz::require(!fuzz::refused([&] { reloaded = config::parse_toml(printed); }));
  fuzz::require(config::dump_toml(reloaded) == printed);
  return 0;
}
