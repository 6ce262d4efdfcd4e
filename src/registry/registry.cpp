#include "registry/registry.hpp"

#include <algorithm>

#include "booster/combinations.hpp"
#include "booster/round_support.hpp"
#include "common/text.hpp"

namespace tavrel {
namespace {

template <class B>
std::unique_ptr<IBooster> build(const Config& config) {
  return std::make_unique<B>(config);
}

struct BuiltCombo {
  std::string_view objective, grower, sampler;
  booster_factory factory;
};

// Every combination this build instantiates, from the one combination list.
constexpr BuiltCombo kBuilt[] = {
#define TAVREL_BUILT_ROW(unit, O, G, S, objective, grower, sampler) {objective, grower, sampler, &build<Booster<O, G, S>>},
    TAVREL_CPU_SINGLE_OUTPUT_BOOSTERS(TAVREL_BUILT_ROW)
    TAVREL_CUDA_SINGLE_OUTPUT_BOOSTERS(TAVREL_BUILT_ROW)
#undef TAVREL_BUILT_ROW
#define TAVREL_SOFTMAX_ROW(unit, G, S, grower, sampler) {"softmax", grower, sampler, &build<MulticlassBooster<G, S>>},
    TAVREL_CPU_SOFTMAX_BOOSTERS(TAVREL_SOFTMAX_ROW)
    TAVREL_CUDA_SOFTMAX_BOOSTERS(TAVREL_SOFTMAX_ROW)
#undef TAVREL_SOFTMAX_ROW
};

constexpr booster_factory factory_of(std::string_view o, std::string_view g, std::string_view s) {
  for (const BuiltCombo& b : kBuilt) {
    if (b.objective == o && b.grower == g && b.sampler == s) return b.factory;
  }
  return nullptr;
}

constexpr std::array<RegistryEntry, 126> make_table() {
  std::array<RegistryEntry, 126> table{};
  for (std::size_t o = 0; o < kObjectiveNames.size(); ++o)
    for (std::size_t g = 0; g < kGrowerNames.size(); ++g)
      for (std::size_t s = 0; s < kSamplerNames.size(); ++s)
        table[18 * o + 3 * g + s] = {kObjectiveNames[o], kGrowerNames[g], kSamplerNames[s],
                                     factory_of(kObjectiveNames[o], kGrowerNames[g], kSamplerNames[s])};
  return table;
}

bool known_name(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "make_booster: no impl for (<objective>, <grower>, <sampler>)", then each
// unknown name with the valid ones, or, where every name is known, that this
// build does not carry the combination.
std::string unknown_combination_message(std::string_view objective, std::string_view grower,
                                        std::string_view sampler) {
  // The names may come from a model file: shown so that none can drive a terminal.
  std::string message = "make_booster: no impl for (";
  message.append(printable_text(objective)).append(", ").append(printable_text(grower)).append(", ");
  message.append(printable_text(sampler)).append(")");
  // Which name is wrong, and the names that are right.
  std::string_view separator = ": ";
  // The key too, since the name alone does not say where it is set.
  const auto name_unknown = [&](std::string_view kind, std::string_view name, std::span<const std::string_view> known) {
    if (known_name(known, name)) return;
    message.append(separator).append("no ").append(kind).append(" '").append(printable_text(name)).append("'");
    message.append(" in dispatch.").append(kind).append("_name");
    message.append(valid_names_text(known));
    separator = "; ";
  };
  name_unknown("objective", objective, kObjectiveNames);
  name_unknown("grower", grower, kGrowerNames);
  name_unknown("sampler", sampler, kSamplerNames);
  if (separator == ": ") message.append(": this build does not carry the combination");
  return message;
}

}  // namespace

constexpr std::array<RegistryEntry, 126> booster_registry = make_table();

std::unique_ptr<IBooster> make_booster(const Config& config) {
  const std::string_view objective = config.dispatch.objective_name;
  const std::string_view grower = config.dispatch.grower_name;
  const std::string_view sampler = config.dispatch.sampler_name;
  for (const RegistryEntry& row : booster_registry) {
    if (row.objective != objective || row.grower != grower || row.sampler != sampler) continue;
    if (row.factory == nullptr) break;  // a registered combination this build does not carry
    std::unique_ptr<IBooster> booster = row.factory(config);
    // Every booster the registry builds, whatever its class, refuses float
    // settings that can only train to NaN (after its own checks).
    internal::check_float_settings(config, objective == "huber", objective == "quantile");
    return booster;
  }
  throw UnknownImplError(unknown_combination_message(objective, grower, sampler));
}

void check_combination_names(const DispatchConfig& dispatch) {
  const std::string_view objective = dispatch.objective_name;
  const std::string_view grower = dispatch.grower_name;
  const std::string_view sampler = dispatch.sampler_name;
  if (known_name(kObjectiveNames, objective) && known_name(kGrowerNames, grower) &&
      known_name(kSamplerNames, sampler)) {
    return;
  }
  throw UnknownImplError(unknown_combination_message(objective, grower, sampler));
}

std::string valid_names_text(std::span<const std::string_view> names) {
  std::string text = " (valid: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  return text + ")";
}

std::vector<Combo> available_combos() {
  std::vector<Combo> combos;
  combos.reserve(booster_registry.size());
  for (const RegistryEntry& row : booster_registry) combos.push_back({row.objective, row.grower, row.sampler});
  return combos;
}

}  // namespace tavrel
