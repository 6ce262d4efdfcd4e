/*
 * Prepares a tree's data and its root for either path. root_input runs before the engine is asked,
 * and host_root only after it declined, completing the same SplitInput with rows, histograms and
 * totals.
 */
#include "cuda/cuda_steps.hpp"

#include <stdexcept>

#include "tree/grower_steps.hpp"

namespace tavrel::grower_detail {

using detail::GrowProfiler;

void no_resident_trees() {
  throw std::logic_error("cuda grower: device-resident trees are not supported by this build");
}

void CudaStepCommon::begin_tree() { engine.begin_tree(dataset, grad, hess); }

SplitInput CudaStepCommon::root_input(std::span<const std::uint32_t> rows, detail::Stopwatch& watch) const {
  SplitInput root;
  if (rows.size() == dataset.n_rows()) {
    root.sum_count = rows.size();
  } else {
    root.rows.assign(rows.begin(), rows.end());
  }
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::assign);
  return root;
}

void CudaStepCommon::host_root(std::span<const std::uint32_t> rows, SplitInput& root, detail::Stopwatch& watch) {
  // The same size test as in root_input, so the list is copied only if it was left out there. The
  // provisional row count is reset before settle_row_totals runs.
  if (rows.size() == dataset.n_rows()) {
    root.rows.assign(rows.begin(), rows.end());
    root.sum_count = 0;
    detail::add_lap<GrowProfiler>(watch, &GrowProfiler::assign);
  }
  engine.populate(dataset, grad, hess, root, features);
  settle_row_totals(root);
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::populate);
}

}  // namespace tavrel::grower_detail
