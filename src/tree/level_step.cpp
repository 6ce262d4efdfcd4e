#include "tree/level_step.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel::grower_detail {

void LevelStepHost::host_partition(const Dataset& dataset, LevelPlan& plan) {
  thread_local std::vector<RowSplitJob> jobs;
  jobs.clear();
  for (DeferredSplit& d : plan.splits) {
    jobs.push_back(RowSplitJob{&d.parent.rows, &d.split, &d.children.left.rows, &d.children.right.rows});
  }
  partition_row_lists(dataset, jobs);

  for (DeferredSplit& d : plan.splits) {
    d.children.left.node_id = d.left_id;
    d.children.right.node_id = d.right_id;
    d.children.parent_histograms = std::move(d.parent.histograms);
    d.parent.histograms.clear();
    std::vector<std::uint32_t>().swap(d.parent.rows);
  }
}

}  // namespace tavrel::grower_detail
