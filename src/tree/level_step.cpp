#include "tree/level_step.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/parallel.hpp"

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

void LevelStepHost::build_children_in_one_team(const CpuHistogramEngine& engine, const Dataset& dataset,
                                               std::span<const float> grad, std::span<const float> hess,
                                               std::span<const std::uint32_t> features, LevelPlan& plan,
                                               bool totals_only) {
  thread_local std::vector<std::reference_wrapper<SplitInput>> tl_built;
  thread_local std::vector<SplitInput*> tl_derived;
  std::vector<std::reference_wrapper<SplitInput>>& built = tl_built;
  std::vector<SplitInput*>& derived = tl_derived;
  built.clear();
  derived.clear();
  for (DeferredSplit& d : plan.splits) {
    SplitInput& other = hand_over_parent_histograms(d.children);
    derived.push_back(&other);
    built.push_back(&other == &d.children.left ? std::ref(d.children.right) : std::ref(d.children.left));
  }
  if (!built.empty()) {
    CpuHistogramEngine::Plan& fill = engine.plan_many(
        dataset, grad, hess, std::span<const std::reference_wrapper<SplitInput>>(built), features, totals_only, true);
    auto subtract = [&](std::size_t k, std::uint32_t feature) {
      subtract_histogram(derived[k]->histograms[feature], built[k].get().histograms[feature]);
    };
    const CpuHistogramEngine::FeatureDone done = CpuHistogramEngine::feature_done(subtract);
    parallel::in_one_team(CpuHistogramEngine::planned_work(fill), [&](parallel::Team& team) {
      CpuHistogramEngine::fill_planned(fill, team, done);
    });
  }
  for (DeferredSplit& d : plan.splits) {
    settle_children(d.children);
    // Only the totals are right: the other child's histograms other than
    // the totals' one are still the parent's.
    if (totals_only) {
      d.children.left.histograms.clear();
      d.children.right.histograms.clear();
    }
  }
}

}  // namespace tavrel::grower_detail
