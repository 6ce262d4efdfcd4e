#include "tree/grower_common.hpp"

#include <stdexcept>
#include <string>

namespace tavrel::grower_detail {

void check_grow_arguments(std::string_view grower, std::size_t n_rows, std::span<const std::uint32_t> rows,
                          std::span<const float> grad, std::span<const float> hess, bool resident) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= n_rows || (i > 0 && rows[i] <= rows[i - 1])) {
      throw std::invalid_argument(std::string(grower) + "::grow: sampled rows must be ascending, distinct and below " +
                                  std::to_string(n_rows));
    }
  }
  if (!resident && (grad.size() < n_rows || hess.size() < n_rows)) {
    throw std::invalid_argument(std::string(grower) + "::grow: grad and hess need one value per dataset row");
  }
}

}  // namespace tavrel::grower_detail
