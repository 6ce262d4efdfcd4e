#include "booster/round_support.hpp"

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <string>

#include "common/numbers.hpp"

namespace tavrel::internal {

BoosterConfig checked_booster_config(const BoosterConfig& config) {
  const float lr = config.learning_rate;
  if (config.dart_drop_rate > 0.0f && !(std::isfinite(lr) && lr >= 0.0f)) {
    throw ConfigError("booster.learning_rate must be finite and >= 0 when booster.dart_drop_rate > 0 (got " +
                      format_shortest(lr) + ")");
  }
  return config;
}

void check_round_dataset(std::size_t trained_rows, std::size_t n_rows, std::size_t n_labels,
                         std::size_t n_weights) {
  if (trained_rows == 0 && n_rows == 0) {
    throw std::invalid_argument("update_one_iter: the training set has no rows");
  }
  if (trained_rows != 0 && n_rows != trained_rows) {
    throw std::invalid_argument("update_one_iter: the dataset has " + std::to_string(n_rows) +
                                " rows, but the booster trains on " + std::to_string(trained_rows) + " rows");
  }
  if (n_labels != n_rows) {
    throw std::invalid_argument("update_one_iter: the dataset has " + std::to_string(n_labels) + " labels for " +
                                std::to_string(n_rows) + " rows");
  }
  if (n_weights != 0 && n_weights != n_rows) {
    throw std::invalid_argument("update_one_iter: the dataset has " + std::to_string(n_weights) +
                                " weights for " + std::to_string(n_rows) + " rows");
  }
}

void fill_all_row_ids(std::vector<std::uint32_t>& ids, std::size_t n_rows) {
  if (ids.size() == n_rows) return;
  ids.resize(n_rows);
  std::iota(ids.begin(), ids.end(), std::uint32_t{0});
}

bool host_objective_forced() { return std::getenv("TAVREL_HOST_OBJECTIVE") != nullptr; }

}  // namespace tavrel::internal
