#pragma once
// Non-template helpers of the single-output round: configuration and dataset
// checks, the all-rows id fill and the residency switch.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/config.hpp"

namespace tavrel::internal {

// The booster's copy of its section. A drop rate above 0 re-weights trees by
// 1 / (learning_rate + k), which needs a finite learning rate of at least 0:
// anything else throws ConfigError.
BoosterConfig checked_booster_config(const BoosterConfig& config);

// Refuses, with std::invalid_argument and before any state changes, a round
// whose dataset cannot be the one the booster trains on: no rows at the first
// round (trained_rows 0), another row count than the first round's, or labels
// or weights (when present) of another length than the rows.
void check_round_dataset(std::size_t trained_rows, std::size_t n_rows, std::size_t n_labels,
                         std::size_t n_weights);

// Makes ids hold 0 .. n_rows - 1, writing only when its size differs.
void fill_all_row_ids(std::vector<std::uint32_t>& ids, std::size_t n_rows);

// True when TAVREL_HOST_OBJECTIVE is present (any value), read on every call.
bool host_objective_forced();

}  // namespace tavrel::internal
