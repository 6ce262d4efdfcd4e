#pragma once
// The training entry: `params` and `config` resolved into one Config, a
// model optionally continued, the fit loop run with the lock released, and
// the result wrapped as a Model.

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "cli/records.hpp"
#include "config/config.hpp"
#include "python/arrays.hpp"
#include "python/dataset.hpp"
#include "python/model.hpp"

namespace tavrel::python {

using Params = std::vector<std::pair<std::string, std::string>>;
using EvalSet = std::tuple<HostMatrix, HostVector>;

// On a prebuilt Dataset: its bins are read in place; bin_mapper.* settings
// (in params or in the config file) are refused.
Model train_on_dataset(const Params& params, const Dataset& dataset, const std::optional<EvalSet>& eval_set,
                       const std::optional<std::string>& init_model, const std::optional<std::string>& config);

// On arrays: X, y and the weights imported, mappers fitted (or taken from
// init_model) and the rows binned for this call.
Model train_on_arrays(const Params& params, nb::handle X, nb::handle y, const std::optional<EvalSet>& eval_set,
                      const std::optional<std::string>& init_model, const std::optional<std::string>& config,
                      nb::handle sample_weight);

// The overrides applied in order over the file (or the defaults without one);
// `given`, when not null, gets every "<section>.<key>" the file or a param
// sets (the file is read once).
Config config_from_params(const Params& params, const std::optional<std::string>& config,
                          std::vector<std::string>* given = nullptr);

// The validation rows, never binned: Xv borrowed, yv copied.
cli::LabeledData eval_set_data(const HostMatrix& Xv, const HostVector& yv);

}  // namespace tavrel::python
