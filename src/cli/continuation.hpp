#pragma once
// What a call that continues a model file is told about the settings it
// gives: the model's booster is built from the file's own configuration, so
// the call's values of the keys it reads are not used.

#include <string>

#include "config/config.hpp"

namespace tavrel::cli {

// The keys whose value in the call's resolved configuration differs from the
// model file's, which the continued booster keeps: booster.learning_rate,
// booster.random_seed, booster.dart_drop_rate, every tree.* key, the
// sampler.* keys the model's sampler reads (subsample for bernoulli,
// top_rate and other_rate for goss) and the objective.* parameter its
// objective reads (huber_delta, quantile_alpha). Each as
// "<section>.<key>=<model's value> (given <call's value>)", in schema order,
// joined by ", "; empty when they agree. Numbers print in their shortest
// form, lists in brackets, text quoted and escaped as messages are. The
// call's configuration is compared as resolved (file, then overrides,
// defaults for the rest): a key the call leaves at a default other than the
// model's value is named too.
std::string settings_kept_from_model(const Config& model_config, const Config& call_config);

}  // namespace tavrel::cli
