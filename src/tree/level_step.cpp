#include "tree/level_step.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/parallel.hpp"
#include "common/profiler.hpp"

namespace tavrel::grower_detail {

namespace {

// The partition jobs of a level plan, in the calling thread's memory.
std::vector<RowSplitJob>& partition_jobs(LevelPlan& plan) {
  thread_local std::vector<RowSplitJob> jobs;
  jobs.clear();
  for (DeferredSplit& d : plan.splits) {
    jobs.push_back(RowSplitJob{&d.parent.rows, &d.split, &d.children.left.rows, &d.children.right.rows});
  }
  return jobs;
}

// After the partition: the children take their node ids, the parent's
// histograms move to parent_histograms and its row list is released.
void after_partition(LevelPlan& plan) {
  for (DeferredSplit& d : plan.splits) {
    d.children.left.node_id = d.left_id;
    d.children.right.node_id = d.right_id;
    d.children.parent_histograms = std::move(d.parent.histograms);
    d.parent.histograms.clear();
    RowList().swap(d.parent.rows);
  }
}

// The built children of a plan and the children derived from them, once the
// parents' histograms are handed over.
void hand_over(LevelPlan& plan, std::vector<std::reference_wrapper<SplitInput>>& built,
               std::vector<SplitInput*>& derived) {
  built.clear();
  derived.clear();
  for (DeferredSplit& d : plan.splits) {
    SplitInput& other = hand_over_parent_histograms(d.children);
    derived.push_back(&other);
    built.push_back(&other == &d.children.left ? std::ref(d.children.right) : std::ref(d.children.left));
  }
}

// Totals and sum_count of every child; after the last level only the totals
// are right (the derived children's other histograms are still the parent's),
// so the histograms go.
void settle_plan(LevelPlan& plan, bool totals_only) {
  for (DeferredSplit& d : plan.splits) {
    settle_children(d.children);
    if (totals_only) {
      d.children.left.histograms.clear();
      d.children.right.histograms.clear();
    }
  }
}

}  // namespace

void LevelStepHost::host_partition(const Dataset& dataset, LevelPlan& plan) {
  partition_row_lists(dataset, partition_jobs(plan));
  after_partition(plan);
}

void LevelStepHost::apply_and_build_in_one_team(const CpuHistogramEngine& engine, const Dataset& dataset,
                                                std::span<const float> grad, std::span<const float> hess,
                                                std::span<const std::uint32_t> features, LevelPlan& plan,
                                                bool totals_only, BetweenSteps between) {
  using detail::GrowProfiler;
  detail::Stopwatch watch;
  RowPartition& partition = row_partition();
  partition.plan(dataset, partition_jobs(plan));
  // Made here, outside the team, when missing (each is made once per dataset).
  if (dataset.u8_bins && !features.empty()) dataset.row_major_bins();
  thread_local std::vector<std::reference_wrapper<SplitInput>> tl_built;
  thread_local std::vector<SplitInput*> tl_derived;
  std::vector<std::reference_wrapper<SplitInput>>& built = tl_built;
  std::vector<SplitInput*>& derived = tl_derived;
  CpuHistogramEngine::Plan* fill = nullptr;
  auto subtract = [&](std::size_t k, std::uint32_t feature) {
    subtract_histogram(derived[k]->histograms[feature], built[k].get().histograms[feature]);
  };
  const CpuHistogramEngine::FeatureDone done = CpuHistogramEngine::feature_done(subtract);
  // The built children have at most half the rows.
  const std::size_t rows = partition.rows();
  const std::size_t work = rows + rows / 2 * (totals_only ? 1 : features.size());
  parallel::in_one_team(work, [&](parallel::Team& team) {
    partition.run(team);
    team.serial([&] {
      after_partition(plan);
      detail::add_lap<GrowProfiler>(watch, &GrowProfiler::partition);
      between.call(between.context, plan);
      detail::add_lap<GrowProfiler>(watch, &GrowProfiler::commit);
      hand_over(plan, built, derived);
      // The children's rows come from their parents', which were checked.
      if (!built.empty()) {
        fill = &engine.plan_many(dataset, grad, hess, std::span<const std::reference_wrapper<SplitInput>>(built),
                                 features, totals_only, false);
      }
    });
    if (fill != nullptr) CpuHistogramEngine::fill_planned(*fill, team, done);
  });
  settle_plan(plan, totals_only);
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::populate);
}

}  // namespace tavrel::grower_detail
