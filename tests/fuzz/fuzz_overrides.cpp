// Override strings (--set key=value) from strangers, resolved as the command
// line does: each line is one override, cut at its first '='. A resolved
// configuration must print as a document that loads back to it, when its
// texts are UTF-8: TOML has no way to write other bytes, and values such as
// file paths may hold them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "fuzz_support.hpp"

namespace {

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const bool overlong_or_surrogate = extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF));
    if (overlong_or_surrogate || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool texts_are_utf8(const tavrel::Config& c) {
  std::vector<std::string_view> texts = {c.data.train, c.data.test, c.data.format, c.dispatch.objective_name,
                                         c.dispatch.grower_name, c.dispatch.sampler_name};
  for (const auto* list : {&c.data.valid, &c.tree.interaction_constraints, &c.metrics.fit, &c.metrics.eval}) {
    texts.insert(texts.end(), list->begin(), list->end());
  }
  for (const std::string_view t : texts) {
    if (!valid_utf8(t)) return false;
  }
  return true;
}

}  // namespace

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
  if (!texts_are_utf8(config)) return 0;
  const std::string printed = config::dump_toml(config);
  Config reloaded;
  fuzz::require(!fuzz::refused([&] { reloaded = config::parse_toml(printed); }));
  fuzz::require(config::dump_toml(reloaded) == printed);
  return 0;
}
