#pragma once
// The host histogram engine: per node and sampled feature, the gradient and
// hessian sums of the node's rows per bin. 16-bit datasets are scanned column
// by column; 8-bit datasets are read row by row from their row-major copy, so
// one pass over a node's rows fills every sampled feature at once.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/parallel.hpp"
#include "data/dataset.hpp"
#include "tree/split_types.hpp"

namespace tavrel {

// What the growers and their shared steps need of an engine: histograms of one
// node built from its rows for the listed features. The device engine offers
// the same operation as its host fallback.
template <class E>
concept HistogramEngine = requires(E& engine, const Dataset& dataset, std::span<const float> grad,
                                   std::span<const float> hess, SplitInput& input,
                                   std::span<const std::uint32_t> features) {
  { engine.populate(dataset, grad, hess, input, features) } -> std::same_as<void>;
};

// Optional batch operations of an engine: the histograms (or only the totals
// histogram) of several nodes in one call.
template <class E>
concept PopulatesMany = requires(E& engine, const Dataset& dataset, std::span<const float> grad,
                                 std::span<const float> hess, std::span<const std::reference_wrapper<SplitInput>> many,
                                 std::span<const std::uint32_t> features) {
  engine.populate_many(dataset, grad, hess, many, features);
};
template <class E>
concept PopulatesTotalsMany = requires(E& engine, const Dataset& dataset, std::span<const float> grad,
                                       std::span<const float> hess,
                                       std::span<const std::reference_wrapper<SplitInput>> many,
                                       std::span<const std::uint32_t> features) {
  engine.populate_totals_many(dataset, grad, hess, many, features);
};

// Stateless: all working memory is thread-local to the calling thread (and to
// the worker threads of its parallel loops), kept between calls and only ever
// grown, so steady-state growing allocates nothing but pool blocks.
class CpuHistogramEngine {
 public:
  // Gives every input one histogram per dataset feature (n_bins cells, zeroed,
  // for each feature in `features`; empty for the others) and fills them from
  // the input's rows. `features`: ascending, distinct, below n_features.
  // `grad`/`hess`: one entry per dataset row. Rows of an input: ascending,
  // distinct, below n_rows. Histograms an input already holds are replaced.
  // Throws std::invalid_argument for a feature list or gradient spans that
  // break these rules, or an input whose last row is not below n_rows, before
  // touching any input. Must not be called from inside a parallel region.
  void populate_many(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                     std::span<const std::reference_wrapper<SplitInput>> inputs,
                     std::span<const std::uint32_t> features) const;

  // populate_many for nodes that only need their totals (the children of a
  // tree's last level): only the first sampled feature with bins gets cells,
  // the histogram node_totals reads, with exactly the sums populate_many
  // gives it; every other histogram is empty. Same checks and rules.
  void populate_totals_many(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                            std::span<const std::reference_wrapper<SplitInput>> inputs,
                            std::span<const std::uint32_t> features) const;

  // populate_many with the single input.
  void populate(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                SplitInput& input, std::span<const std::uint32_t> features) const;

  // The plan of one build, in the planning thread's working memory.
  struct Plan;

  // Positions [first, first + count) of the row list of the call's input
  // number `input`, read from `rows`.
  struct RowPiece {
    std::size_t input;
    std::size_t first;
    const std::uint32_t* rows;
    std::size_t count;
  };

  // Told that one input's histogram of one feature is complete.
  struct FeatureDone {
    void (*call)(void* context, std::size_t input, std::uint32_t feature);
    void* context;
  };
  template <class F>
  static FeatureDone feature_done(F& f) {
    return {[](void* c, std::size_t input, std::uint32_t feature) { (*static_cast<F*>(c))(input, feature); }, &f};
  }

  // Items of the caller's own that run in the first loop of a fill, after
  // its own items, so that they fill the loop's last round (they must
  // neither need nor touch what that loop writes): call(context, i) for i in
  // [0, count).
  struct ExtraItems {
    std::size_t count;
    void (*call)(void* context, std::size_t item);
    void* context;
  };
  template <class F>
  static ExtraItems extra_items(std::size_t count, F& f) {
    return {count, [](void* c, std::size_t item) { (*static_cast<F*>(c))(item); }, &f};
  }

  // populate_many (populate_totals_many with totals_only) in two halves, for
  // callers that fill the histograms among loops of their own in one
  // parallel::Team. plan_many runs on the thread that opened the team,
  // outside its loops: the same checks (the inputs' rows only when
  // check_rows; a caller that made them from checked rows may skip reading
  // them), each input's histograms (their cells set by fill_planned), and
  // the plan. It makes the dataset's host bins and row-major copy on first
  // use (parallel loops), so a caller planning inside a team makes them
  // first. fill_planned then runs on every thread of the team; its loops
  // fill the cells with exactly the sums populate_many gives. done, when
  // set, is called once for every input with rows and every filled feature,
  // inside the team's loops, after that histogram's last addition. Neither
  // done nor the extra items may fill histograms themselves (a fill keeps
  // its partial sums in memory of the threads running it). A plan is valid
  // until its thread plans again.
  //
  // `pieces` (ascending by input, then by position; an input's pieces
  // cover its list) name where the rows of inputs are read from while their
  // own lists are still being written, in a loop that runs beside the
  // filling; an input without pieces is read from its list. Only 8-bit
  // datasets take them; the caller of a 16-bit dataset passes none and
  // writes the lists first.
  Plan& plan_many(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                  std::span<const std::reference_wrapper<SplitInput>> inputs, std::span<const std::uint32_t> features,
                  bool totals_only, bool check_rows, std::span<const RowPiece> pieces = {}) const;
  static void fill_planned(Plan& plan, parallel::Team& team, FeatureDone done = FeatureDone{nullptr, nullptr},
                           ExtraItems extra = ExtraItems{0, nullptr, nullptr});
  // The cell additions of a plan: the work of its team (parallel::in_one_team).
  static std::size_t planned_work(const Plan& plan) noexcept;
};

// An engine whose builds can run among the loops of a caller's team.
template <class E>
concept PlansInTeams = requires(E& engine, const Dataset& dataset, std::span<const float> grad,
                                std::span<const float> hess, std::span<const std::reference_wrapper<SplitInput>> many,
                                std::span<const std::uint32_t> features, parallel::Team& team) {
  { engine.plan_many(dataset, grad, hess, many, features, false, false) } -> std::same_as<typename E::Plan&>;
  E::fill_planned(engine.plan_many(dataset, grad, hess, many, features, false, false), team);
};

static_assert(HistogramEngine<CpuHistogramEngine> && PopulatesMany<CpuHistogramEngine> &&
              PopulatesTotalsMany<CpuHistogramEngine> && PlansInTeams<CpuHistogramEngine>);

}  // namespace tavrel
