#include "io/tree_dispatch.hpp"

#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "booster/combinations.hpp"
#include "io/model_checks.hpp"
#include "io/model_json.hpp"

namespace tavrel::io::internal {
namespace {

using nlohmann::json;

template <class T>
constexpr bool is_dense_v = std::is_same_v<T, DenseTree>;

template <class O>
void save_objective_parameter(const O& objective, json& section) {
  if constexpr (std::is_same_v<O, HuberObjective>) section["huber_delta"] = static_cast<double>(objective.delta);
  if constexpr (std::is_same_v<O, QuantileObjective>) {
    section["quantile_alpha"] = static_cast<double>(objective.alpha);
  }
}

template <class B>
bool save_arm(const IBooster& booster, json& root) {
  if (typeid(booster) != typeid(B)) return false;
  const B& b = static_cast<const B&>(booster);
  root["init_score"] = static_cast<double>(b.init_score);
  json trees = json::array();
  for (const typename B::Tree& tree : b.trees) {
    json t;
    if constexpr (is_dense_v<typename B::Tree>) {
      dense_tree_to_json(t, tree);
    } else {
      oblivious_tree_to_json(t, tree);
    }
    trees.push_back(std::move(t));
  }
  root["trees"] = std::move(trees);
  if (const auto config = root.find("config"); config != root.end() && config->is_object()) {
    json& booster_section = (*config)["booster_config"];
    booster_section["learning_rate"] = static_cast<double>(b.config.learning_rate);
    booster_section["dart_drop_rate"] = static_cast<double>(b.config.dart_drop_rate);
    save_objective_parameter(b.objective, (*config)["objective"]);
  }
  return true;
}

template <class B>
bool restore_arm(IBooster& booster, const json& document, std::size_t n_features) {
  if (typeid(booster) != typeid(B)) return false;
  using Tree = typename B::Tree;
  const json& stored = document.at("trees");
  std::vector<Tree> trees;
  trees.reserve(stored.size());
  // Arrays give their elements, maps their values, nil nothing, any other
  // value itself (which the tree reader then refuses).
  for (const json& element : stored) {
    if constexpr (is_dense_v<Tree>) {
      trees.push_back(dense_tree_from_json(element));
    } else {
      trees.push_back(oblivious_tree_from_json(element));
    }
  }
  const float init_score = read_number<float>(document.at("init_score"), "init_score");
  for (std::size_t i = 0; i < trees.size(); ++i) check_tree(trees[i], i, n_features);

  B& b = static_cast<B&>(booster);
  b.trees = std::move(trees);
  b.init_score = init_score;
  return true;
}

struct Arm {
  std::string_view objective;
  std::string_view grower;
  std::string_view sampler;
  bool (*save)(const IBooster&, json&);
  bool (*restore)(IBooster&, const json&, std::size_t);
};

// Every combination this build carries, in registry order, from the one list.
constexpr Arm kArms[] = {
#define TAVREL_ARM(unit, O, G, S, objective, grower, sampler) \
  {objective, grower, sampler, &save_arm<Booster<O, G, S>>, &restore_arm<Booster<O, G, S>>},
    TAVREL_CPU_SINGLE_OUTPUT_BOOSTERS(TAVREL_ARM)
#undef TAVREL_ARM
};

const Arm* find_arm(const DispatchConfig& dispatch) {
  for (const Arm& arm : kArms) {
    if (arm.objective == dispatch.objective_name && arm.grower == dispatch.grower_name &&
        arm.sampler == dispatch.sampler_name) {
      return &arm;
    }
  }
  return nullptr;
}

}  // namespace

void save_trees_dispatch(bool& done, const DispatchConfig& dispatch, bool& matched, const IBooster& booster,
                         json& root) {
  if (done) return;
  const Arm* arm = find_arm(dispatch);
  if (arm == nullptr) return;
  const bool ok = arm->save(booster, root);
  matched = ok;
  done = true;
}

void restore_trees_dispatch(bool& done, const DispatchConfig& dispatch, bool& matched, IBooster* booster,
                            const json& document, std::size_t n_features) {
  if (done) return;
  const Arm* arm = find_arm(dispatch);
  if (arm == nullptr) return;
  const bool ok = arm->restore(*booster, document, n_features);
  matched = ok;
  done = true;
}

}  // namespace tavrel::io::internal
