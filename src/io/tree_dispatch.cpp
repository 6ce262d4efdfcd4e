/*
 * Moves trees and initial scores between concrete booster objects and a JSON model document. A
 * constant table pairs each objective, grower and sampler name triple with a save and a restore
 * function instantiated for one booster class. The two entry points look the triple up, call
 * through the row found and report the outcome in two flags. Saving edits the caller's document in
 * place, while restoring gathers and checks everything in locals before it touches the booster.
 */
#include "io/tree_dispatch.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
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

// Picks the tree format at compile time; a type other than DenseTree takes the oblivious path.
template <class T>
constexpr bool is_dense_v = std::is_same_v<T, DenseTree>;

// Writes a key for Huber and quantile only. For other objectives the body compiles to nothing and
// the section keeps what the configuration put there.
template <class O>
void save_objective_parameter(const O& objective, json& section) {
  if constexpr (std::is_same_v<O, HuberObjective>) section["huber_delta"] = static_cast<double>(objective.delta);
  if constexpr (std::is_same_v<O, QuantileObjective>) {
    section["quantile_alpha"] = static_cast<double>(objective.alpha);
  }
}

// Fills `out` in place, so that the caller's document owns every part (see
// release in model_json.hpp).
template <class Tree>
void trees_to_json(json& out, const std::vector<Tree>& trees) {
  // Set before the loop so that a booster without trees is written as [] and not as null.
  out = json::array();
  for (const Tree& tree : trees) {
    // The reference points into the array and may dangle after the next append, so each tree is
    // filled before another is added.
    json& t = out.emplace_back();
    if constexpr (is_dense_v<Tree>) {
      dense_tree_to_json(t, tree);
    } else {
      oblivious_tree_to_json(t, tree);
    }
  }
}

// Every stored tree, read (kinds and number ranges only).
template <class Tree>
std::vector<Tree> trees_from_json(const json& document) {
  // A missing key throws here, before the caller has changed its booster.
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
  return trees;
}

// The shape of every tree, and its features against the model's count.
template <class Tree>
void check_trees(const std::vector<Tree>& trees, std::size_t n_features) {
  for (std::size_t i = 0; i < trees.size(); ++i) check_tree(trees[i], i, n_features);
}

// Where the document carries a "config" map, the booster's own settings
// replace the call's: a booster continued under another configuration keeps
// what it was built with, and the file must reproduce it.
json* booster_section(json& root) {
  const auto config = root.find("config");
  if (config == root.end() || !config->is_object()) return nullptr;
  // The subscript inserts a null entry when the section is absent; the caller's first keyed write
  // turns it into an object. The pointer refers into `root`, which must outlive it.
  return &(*config)["booster_config"];
}

// The typeid test demands exactly B, not a class derived from it, which is what makes the
// static_cast valid. On a mismatch it returns false with `root` unchanged.
template <class B>
bool save_arm(const IBooster& booster, json& root) {
  if (typeid(booster) != typeid(B)) return false;
  const B& b = static_cast<const B&>(booster);
  // Widening float to double is exact, so the stored number carries no extra rounding.
  root["init_score"] = static_cast<double>(b.init_score);
  trees_to_json(root["trees"], b.trees);
  if (json* section = booster_section(root)) {
    (*section)["learning_rate"] = static_cast<double>(b.config.learning_rate);
    (*section)["dart_drop_rate"] = static_cast<double>(b.config.dart_drop_rate);
    // A non-null section means that "config" is an object, so this subscript finds it and cannot
    // create one.
    save_objective_parameter(b.objective, root["config"]["objective"]);
  }
  return true;
}

template <class B>
bool save_softmax_arm(const IBooster& booster, json& root) {
  if (typeid(booster) != typeid(B)) return false;
  const B& b = static_cast<const B&>(booster);
  json& init = root["init_scores"];
  // An empty score list must still be an array, since restoring reads it as a list and accepts
  // zero entries.
  init = json::array();
  for (const float v : b.init_scores) init.push_back(static_cast<double>(v));
  trees_to_json(root["trees"], b.trees);
  if (json* section = booster_section(root)) {
    (*section)["learning_rate"] = static_cast<double>(b.config.learning_rate);
    (*section)["dart_drop_rate"] = static_cast<double>(b.config.dart_drop_rate);
    // The class count belongs to the objective section, unlike the two rates above.
    root["config"]["objective"]["n_classes"] = static_cast<std::uint64_t>(b.n_classes);
  }
  return true;
}

template <class B>
bool restore_arm(IBooster& booster, const json& document, std::size_t n_features) {
  if (typeid(booster) != typeid(B)) return false;
  std::vector<typename B::Tree> trees = trees_from_json<typename B::Tree>(document);
  const float init_score = read_number<float>(document.at("init_score"), "init_score");
  check_trees(trees, n_features);
  // Logloss labels all 0 (or all 1) start from minus (plus) infinity.
  using O = std::remove_cvref_t<decltype(std::declval<B&>().objective)>;
  check_initial_score(init_score, "init_score", std::is_same_v<O, LogLossObjective>);

  // Everything that can throw is behind this point; what remains are moves and plain assignments,
  // so the booster is never left half restored.
  B& b = static_cast<B&>(booster);
  b.trees = std::move(trees);
  b.init_score = init_score;
  b.has_start = true;  // even of 0 rounds: a continuation keeps it
  return true;
}

// The class count comes from the booster, not from the document, so the booster must already be
// built for the right number of classes.
template <class B>
bool restore_softmax_arm(IBooster& booster, const json& document, std::size_t n_features) {
  if (typeid(booster) != typeid(B)) return false;
  B& b = static_cast<B&>(booster);
  std::vector<typename B::Tree> trees = trees_from_json<typename B::Tree>(document);
  std::vector<float> init_scores = read_number_list<float>(document.at("init_scores"), "init_scores");
  check_trees(trees, n_features);
  for (std::size_t k = 0; k < init_scores.size(); ++k) {
    check_initial_score(init_scores[k], "init_scores[" + std::to_string(k) + "]", false);
  }
  // Every operation reads one initial score per class and whole rounds of
  // one tree per class.
  const std::size_t k = b.n_classes;
  if (!init_scores.empty() && init_scores.size() != k) {
    throw std::runtime_error("model: 'init_scores' holds " + std::to_string(init_scores.size()) +
                             " values for " + std::to_string(k) + " classes (expected 0 or " + std::to_string(k) +
                             ")");
  }
  // With 3 classes, 6 trees pass as two rounds, 7 leave a remainder of 1 and throw, and 0 trees
  // pass.
  if (trees.size() % k != 0) {
    throw std::runtime_error("model: " + std::to_string(trees.size()) + " trees do not make whole rounds of " +
                             std::to_string(k) + " classes");
  }
  b.trees = std::move(trees);
  b.init_scores = std::move(init_scores);
  b.has_start = true;
  return true;
}

// The signatures mention only IBooster, which lets rows for unrelated booster classes share one
// array.
struct Arm {
  std::string_view objective;
  std::string_view grower;
  std::string_view sampler;
  bool (*save)(const IBooster&, json&);
  bool (*restore)(IBooster&, const json&, std::size_t);
};

// Every combination this build carries, from the combination lists; found
// by name.
constexpr Arm kArms[] = {
#define TAVREL_ARM(unit, O, G, S, objective, grower, sampler) \
  {objective, grower, sampler, &save_arm<Booster<O, G, S>>, &restore_arm<Booster<O, G, S>>},
    TAVREL_CPU_SINGLE_OUTPUT_BOOSTERS(TAVREL_ARM)
    TAVREL_CUDA_SINGLE_OUTPUT_BOOSTERS(TAVREL_ARM)
#undef TAVREL_ARM
#define TAVREL_SOFTMAX_ARM(unit, G, S, grower, sampler) \
  {"softmax", grower, sampler, &save_softmax_arm<MulticlassBooster<G, S>>, \
   &restore_softmax_arm<MulticlassBooster<G, S>>},
    TAVREL_CPU_SOFTMAX_BOOSTERS(TAVREL_SOFTMAX_ARM)
    TAVREL_CUDA_SOFTMAX_BOOSTERS(TAVREL_SOFTMAX_ARM)
#undef TAVREL_SOFTMAX_ARM
};

// A linear scan in table order that needs all three names to match exactly. The result points into
// the static table, or is null when no row fits.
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

// On return, `done` still false means no row has these names; `done` true with `matched` false
// means the booster is of another class. If the arm throws, both flags keep their old values and
// `root` may be partly written.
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
  // A step already done is skipped entirely, leaving `matched` as the earlier call set it.
  if (done) return;
  const Arm* arm = find_arm(dispatch);
  if (arm == nullptr) return;
  // The pointer is dereferenced as soon as a row is found, so it must not be null.
  const bool ok = arm->restore(*booster, document, n_features);
  matched = ok;
  done = true;
}

}  // namespace tavrel::io::internal
