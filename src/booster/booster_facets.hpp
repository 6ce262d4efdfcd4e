#pragma once
// The IBooster operations of Booster<O, G, S> other than the round
// (prediction, validation, inspection, leaf indices, contributions). Each
// forwards to a free function of its facet; an operation whose facet is not
// built yet throws std::logic_error("not implemented yet"). Included by booster_impl.hpp.

#include "booster/booster.hpp"
#include "booster/prediction.hpp"
#include "booster/round_support.hpp"

namespace tavrel {

template <class O, class G, class S>
float Booster<O, G, S>::eval(FeatureMatrix, std::span<const float>) const {
  internal::not_implemented_yet();
}

template <class O, class G, class S>
void Booster<O, G, S>::predict(FeatureMatrix X, std::span<float> out) const {
  internal::predict_raw<Tree>(trees, init_score, config.learning_rate, X, out);
}

template <class O, class G, class S>
std::vector<double> Booster<O, G, S>::feature_importance(ImportanceType) const {
  internal::not_implemented_yet();
}

template <class O, class G, class S>
void Booster<O, G, S>::predict_at(FeatureMatrix X, std::span<float> out, std::size_t n_iters) const {
  internal::predict_raw<Tree>(trees, init_score, config.learning_rate, X, out, n_iters);
}

template <class O, class G, class S>
void Booster<O, G, S>::predict_staged(FeatureMatrix X, std::span<float> out) const {
  internal::predict_staged_raw<Tree>(trees, init_score, config.learning_rate, X, out);
}

template <class O, class G, class S>
void Booster<O, G, S>::predict_leaf(FeatureMatrix, std::span<std::uint32_t>) const {
  internal::not_implemented_yet();
}

template <class O, class G, class S>
std::string Booster<O, G, S>::dump(std::span<const std::string>) const {
  internal::not_implemented_yet();
}

template <class O, class G, class S>
void Booster<O, G, S>::pred_contribs(FeatureMatrix, std::span<double>, std::size_t) const {
  internal::not_implemented_yet();
}

template <class O, class G, class S>
void Booster<O, G, S>::seed_valid_scores(FeatureMatrix, std::span<float>, std::size_t) const {
  internal::not_implemented_yet();
}

template <class O, class G, class S>
void Booster<O, G, S>::accumulate_last_round(FeatureMatrix, std::span<float>) const {
  internal::not_implemented_yet();
}

template <class O, class G, class S>
float Booster<O, G, S>::valid_loss(std::span<const float>, std::span<const float>) const {
  internal::not_implemented_yet();
}

template <class O, class G, class S>
void Booster<O, G, S>::truncate(std::size_t) {
  internal::not_implemented_yet();
}

}  // namespace tavrel
