// TOML configurations from strangers. A document that loads must also print
// (dump_toml, what --print-config and `tavrel params` show) as a document
// that loads back to the same configuration.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Config config;
  if (fuzz::refused([&] { config = config::parse_toml(text); })) return 0;
  const std::string printed = config::dump_toml(config);
  Config reloaded;
  fuzz::require(!fuzz::refused([&] { reloaded = config::parse_toml(printed); }));
  fuzz::require(config::dump_toml(reloaded) == printed);
  return 0;
}
