#pragma once
// What a call that continues a model file is told about the settings it
// gives, and the configuration the continued model is saved with: the
// model's booster is built from the file's own configuration, so the call's
// values of the keys it reads are not used.

#include <cstddef>
#include <string>

#include "config/config.hpp"

namespace tavrel::cli {

// How a continuation trains: on rows of `n_features` features, binned with
// the model's own bin mappers (fit, Python arrays) or with others (a Python
// Dataset's).
struct ContinuedData {
  std::size_t n_features = 0;
  bool model_mappers = true;
  // Whether the call read its rows from files by its data section (fit);
  // Python's rows come from arrays, so its data section reads nothing.
  bool reads_files = true;
};

// The keys whose value in the call's resolved configuration means another
// model than the file's, which the continued booster keeps. Only keys that
// change what the model's combination grows are named: booster.learning_rate
// and booster.dart_drop_rate; booster.random_seed where the model draws
// (DART, bernoulli below a subsample of 1, goss); the tree.* keys its grower
// reads (tree.max_leaves only for the leafwise growers, tree.min_data_in_leaf
// not for the levelwise ones, tree.feature_seed only where the model samples
// features); the sampler.* keys its sampler reads and the objective.*
// parameter its objective reads; and, where the model's mappers bin the data,
// bin_mapper.max_bin, n_samples and seed (the mappers keep their cuts).
// Values are compared as the settings mean them: interaction groups as sets
// of features (order, separators, repeats, empty, single-feature and
// contained groups do not count), monotone constraints by sign with missing
// entries 0, tree.min_gain_to_split and tree.min_child_hess at or below 0 as
// 0, tree.feature_fraction by the count of features it samples,
// sampler.subsample from 1 up as 1, bin_mapper.max_bin below 2 as one
// setting and bin_mapper.seed by the 32 bits the sampling reads.
// Each key as "<section>.<key>=<model's value> (given <call's value>)", in
// schema order, joined by ", "; empty when nothing differs. Numbers print in
// their shortest form, lists in brackets, text quoted and escaped as
// messages are. The call's configuration is compared as resolved (file, then
// overrides, defaults for the rest): a key the call leaves at a default with
// another meaning than the model's value is named too.
std::string settings_kept_from_model(const Config& model_config, const Config& call_config,
                                     const ContinuedData& data);

// The configuration a continued model trains and is saved with: the call's,
// with every setting the model's booster is built from taken from the file
// (booster.learning_rate, random_seed and dart_drop_rate, the tree, sampler
// and objective sections) and, where the model's mappers bin the data, its
// bin_mapper section; where the call reads no files, also its data section,
// the reader settings its feature names were read by. So the saved model
// names the settings its trees were grown with, and a further continuation,
// or a scored file's header, is told the truth.
Config continued_config(const Config& model_config, const Config& call_config, const ContinuedData& data);

}  // namespace tavrel::cli
