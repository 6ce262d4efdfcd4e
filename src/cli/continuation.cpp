#include "cli/continuation.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "config/schema.hpp"
#include "tree/grower_steps.hpp"

namespace tavrel::cli {
namespace {

// One setting's value as the line shows it (see the header).
template <class T>
std::string value_text(const T& v) {
  if constexpr (std::is_same_v<T, float>) {
    return format_shortest(v);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string text = "\"";
    text += printable_text(v);
    text += '"';
    return text;
  } else {
    std::string text = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) text += ", ";
      text += value_text(v[i]);
    }
    return text + "]";
  }
}

// Monotone constraints as the growers read them: the sign of each entry, a
// missing entry being 0.
std::vector<std::int32_t> monotone_meaning(std::vector<std::int32_t> signs) {
  for (std::int32_t& c : signs) c = c > 0 ? 1 : (c < 0 ? -1 : 0);
  while (!signs.empty() && signs.back() == 0) signs.pop_back();
  return signs;
}

// Interaction groups as the growers read them: below a split, a feature may
// split again when some group holds it and every feature on the path, and a
// path of one feature may always use it again. So a group's order, its
// repeats and its separators do not count, nor does a group that another
// holds or one of a single feature (the path rule allows it already); only
// whether any group is given at all does. The result lists the groups that
// count, ascending, as "a+b+..." texts, [""] when constraints are on with
// none of them and [] when off. A list the growers refuse is compared as
// written (it holds a text no result holds).
std::vector<std::string> interaction_meaning(const std::vector<std::string>& texts) {
  std::vector<std::vector<std::uint32_t>> groups;
  bool constrained = false;
  try {
    for (const std::string& text : texts) {
      std::vector<std::uint32_t> group = grower_detail::parse_interaction_group(text);
      if (group.empty()) continue;
      constrained = true;
      group.erase(std::unique(group.begin(), group.end()), group.end());
      if (group.size() > 1) groups.push_back(std::move(group));
    }
  } catch (const std::exception&) {
    return texts;
  }
  if (!constrained) return {};
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::vector<std::string> meaning;
  for (const auto& group : groups) {
    const bool held_by_another = std::any_of(groups.begin(), groups.end(), [&](const auto& other) {
      return &other != &group && std::includes(other.begin(), other.end(), group.begin(), group.end());
    });
    if (held_by_another) continue;
    std::string text;
    for (const std::uint32_t f : group) {
      if (!text.empty()) text += '+';
      text += std::to_string(f);
    }
    meaning.push_back(std::move(text));
  }
  if (meaning.empty()) meaning.emplace_back();
  return meaning;
}

// A copy of `config` in which every setting several values can spell (see
// the header) holds one chosen value of them, so that two configurations
// that grow the same trees compare equal key by key.
Config meaning(Config config, std::size_t n_features) {
  TreeConfig& tree = config.tree;
  tree.monotone_constraints = monotone_meaning(std::move(tree.monotone_constraints));
  tree.interaction_constraints = interaction_meaning(tree.interaction_constraints);
  // A split needs a gain above 0, and no hessian is below 0.
  if (!(tree.min_gain_to_split > 0.0f)) tree.min_gain_to_split = 0.0f;
  if (!(tree.min_child_hess > 0.0f)) tree.min_child_hess = 0.0f;
  try {
    tree.feature_fraction = static_cast<float>(grower_detail::sampled_feature_count(n_features, tree.feature_fraction));
  } catch (const std::exception&) {
    // Refused when a tree grows: compared as written.
  }
  if (config.sampler.subsample >= 1.0f) config.sampler.subsample = 1.0f;
  // Below 2 every distinct value becomes a cut; the sampling reads the low
  // 32 bits of the seed.
  if (config.bin_mapper.max_bin < 2) config.bin_mapper.max_bin = 1;
  config.bin_mapper.seed = static_cast<std::uint32_t>(config.bin_mapper.seed);
  return config;
}

bool is_leafwise(std::string_view grower) { return grower == "leafwise" || grower == "cuda_leafwise"; }
bool is_levelwise(std::string_view grower) { return grower == "levelwise" || grower == "cuda_levelwise"; }

// Whether `section`.`key` changes what the model's combination grows, given
// the model's own settings as they mean them (see the header).
bool matters(std::string_view section, std::string_view key, const Config& model, const ContinuedData& data) {
  const DispatchConfig& dispatch = model.dispatch;
  if (section == "tree") {
    if (key == "max_leaves") return is_leafwise(dispatch.grower_name);
    if (key == "min_data_in_leaf") return !is_levelwise(dispatch.grower_name);
    // The model's feature_fraction is here the count of features it samples.
    if (key == "feature_seed") return model.tree.feature_fraction < static_cast<float>(data.n_features);
    return true;
  }
  if (section == "booster") {
    if (key == "learning_rate" || key == "dart_drop_rate") return true;
    if (key == "random_seed") {
      const bool samples_rows = (dispatch.sampler_name == "bernoulli" && model.sampler.subsample < 1.0f) ||
                                dispatch.sampler_name == "goss";
      return samples_rows || model.booster.dart_drop_rate > 0.0f;
    }
    return false;
  }
  if (section == "sampler") {
    if (dispatch.sampler_name == "bernoulli") return key == "subsample";
    if (dispatch.sampler_name == "goss") return key == "top_rate" || key == "other_rate";
    return false;
  }
  if (section == "objective") {
    return (key == "huber_delta" && dispatch.objective_name == "huber") ||
           (key == "quantile_alpha" && dispatch.objective_name == "quantile");
  }
  if (section == "bin_mapper") return data.model_mappers && key != "min_data_in_bin";
  return false;
}

}  // namespace

std::string settings_kept_from_model(const Config& model_config, const Config& call_config,
                                     const ContinuedData& data) {
  const Config own_meaning = meaning(model_config, data.n_features);
  const Config given_meaning = meaning(call_config, data.n_features);
  std::string text;
  config::internal::for_each_section([&](const auto& section) {
    config::internal::for_each_field(section, [&](const auto& field) {
      if (!matters(section.name, field.name, own_meaning, data)) return;
      if (own_meaning.*(section.member).*(field.member) == given_meaning.*(section.member).*(field.member)) return;
      if (!text.empty()) text += ", ";
      text.append(section.name).append(".").append(field.name).append("=");
      text += value_text(model_config.*(section.member).*(field.member)) + " (given " +
              value_text(call_config.*(section.member).*(field.member)) + ")";
    });
  });
  return text;
}

Config continued_config(const Config& model_config, const Config& call_config, const ContinuedData& data) {
  Config config = call_config;
  config.tree = model_config.tree;
  config.sampler = model_config.sampler;
  config.objective = model_config.objective;
  config.booster.learning_rate = model_config.booster.learning_rate;
  config.booster.random_seed = model_config.booster.random_seed;
  config.booster.dart_drop_rate = model_config.booster.dart_drop_rate;
  if (data.model_mappers) config.bin_mapper = model_config.bin_mapper;
  if (!data.reads_files) config.data = model_config.data;
  return config;
}

}  // namespace tavrel::cli
