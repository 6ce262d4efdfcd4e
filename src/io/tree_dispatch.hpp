#pragma once
// Trees and initial scores live in the concrete booster classes, which the
// model file code holds only as IBooster. These two steps find the class by
// the configuration's name triple: one arm per combination, in registry
// order, each bound to its class at build time. An arm whose names match
// sets `done`, and `matched` tells whether the booster is exactly of that
// arm's class (only then is anything written or read). Neither step reports
// the flags itself; the caller turns them into its error.

#include <cstddef>

#include <nlohmann/json_fwd.hpp>

#include "booster/ibooster.hpp"
#include "config/config.hpp"

namespace tavrel::io::internal {

// Sets "init_score" (single-output) or "init_scores" (softmax) and "trees" of
// `root`. Where `root` carries a "config" map, the booster's own learning
// rate, drop rate and objective parameter or class count replace the
// configuration's: a booster continued under another configuration keeps what
// it was built with, and the file must reproduce it.
void save_trees_dispatch(bool& done, const DispatchConfig& dispatch, bool& matched, const IBooster& booster,
                         nlohmann::json& root);

// Reads "trees" and "init_score" or "init_scores" of `document` into the
// booster, replacing what it held. Every tree is read and checked against
// `n_features` (the model's bin mapper count), and a softmax model's initial
// scores (none or one per class) and tree count (whole rounds) against its
// class count, before the booster changes, so a failure leaves it as it was.
void restore_trees_dispatch(bool& done, const DispatchConfig& dispatch, bool& matched, IBooster* booster,
                            const nlohmann::json& document, std::size_t n_features);

}  // namespace tavrel::io::internal
