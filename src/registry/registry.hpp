#pragma once
// The 126 named combinations of objective, grower and sampler, and the one
// place where a configured name triple becomes a booster.

#include <array>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "booster/ibooster.hpp"
#include "config/config.hpp"

namespace tavrel {

// A name that no registry or objective table knows.
class UnknownImplError : public std::runtime_error {
 public:
  explicit UnknownImplError(const std::string& message) : std::runtime_error(message) {}
};

using booster_factory = std::unique_ptr<IBooster> (*)(const Config&);

struct RegistryEntry {
  std::string_view objective;
  std::string_view grower;
  std::string_view sampler;
  // Builds this row's booster; null for a combination this build does not carry.
  booster_factory factory;
};

struct Combo {
  std::string_view objective;
  std::string_view grower;
  std::string_view sampler;
};

inline constexpr std::array<std::string_view, 7> kObjectiveNames{"mse",      "logloss", "mae",    "huber",
                                                                 "quantile", "softmax", "poisson"};
inline constexpr std::array<std::string_view, 6> kGrowerNames{"depthwise",      "levelwise",      "leafwise",
                                                              "cuda_depthwise", "cuda_levelwise", "cuda_leafwise"};
inline constexpr std::array<std::string_view, 3> kSamplerNames{"all_rows", "bernoulli", "goss"};

// Row r = 18 x objective + 3 x grower + sampler.
extern const std::array<RegistryEntry, 126> booster_registry;

// A new booster of the configured combination; UnknownImplError
// "make_booster: no impl for (<objective>, <grower>, <sampler>)" when the
// triple has no row (the names as printable_text shows them), followed by
// each unknown name, its key and the valid names, as ": no grower 'x' in
// dispatch.grower_name (valid: depthwise, ...)".
std::unique_ptr<IBooster> make_booster(const Config& config);

// make_booster's UnknownImplError where a name of the triple is none of the
// known ones, so that a training call is refused before it reads any data.
void check_combination_names(const DispatchConfig& dispatch);

// " (valid: a, b, c)": the names a message offers in place of a wrong one.
std::string valid_names_text(std::span<const std::string_view> names);

// The 126 name triples in table order.
std::vector<Combo> available_combos();

}  // namespace tavrel
