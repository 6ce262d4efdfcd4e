/*
 * Supplies the defaults a booster may inherit: class probabilities are refused, the root probe
 * answers false, and setting a start value does nothing.
 */
#include "booster/ibooster.hpp"

#include <stdexcept>

namespace tavrel {

void IBooster::predict_proba(FeatureMatrix, std::span<double>) const {
  throw std::logic_error(
      "predict_proba: per-class probabilities are only available for the multiclass (softmax) objective; "
      "width-1 objectives expose P via predict()");
}

bool IBooster::first_root_splits(const Config&, const Dataset&, std::size_t) const { return false; }

void IBooster::set_start(const Dataset&) {}

}  // namespace tavrel
