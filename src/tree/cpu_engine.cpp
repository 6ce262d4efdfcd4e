#include "tree/cpu_engine.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/parallel.hpp"
#include "common/profiler.hpp"

namespace tavrel {
namespace {

constexpr std::size_t kFeatureBlock = 2048;     // features per range of the row-major copy
// Rows ahead, into the outer caches (a prefetch into the first-level cache
// only is evicted by the histograms before the row is reached).
constexpr std::size_t kPrefetchDistance = 32;
constexpr std::size_t kDirect = ~std::size_t{0};  // task slot: write into the input's own histograms
// Rows gathered by one item of the column path's gather loop.
constexpr std::size_t kGatherRows = 8192;
// A task's features are shared out among several loop items when the tasks
// alone would leave threads idle, but no item gets fewer features than this:
// each item reads every row of its task.
constexpr std::size_t kMinGroupFeatures = 4;

// One unit of row-major work: positions [begin, end) of an input's rows.
// slot is the index of the task's private partial histograms, or kDirect.
struct RowTask {
  SplitInput* input;
  std::size_t index;  // the input's position in the plan
  std::size_t begin;
  std::size_t end;
  std::size_t slot;
};

// An input whose rows were split over `parts` consecutive slots.
struct SplitParts {
  std::size_t first_slot;
  std::size_t parts;  // 0: the input's tasks write its histograms directly
};

// The sampled features that lie in one 2048-feature range of the row-major copy.
struct FeatureBlock {
  std::size_t first;        // positions [first, end) in the active list
  std::size_t end;
  std::size_t byte_offset;  // n_rows * base
  std::size_t width;        // bytes per row in this range
  std::size_t cell_offset;  // cell offset of the block's first feature
  std::size_t cell_count;   // cells of the block's features
  std::size_t base;         // first feature id of the range
  std::size_t groups;       // loop items per task (feature groups)
};

// The column path's gathering of one input's (grad, hess) pairs in row order.
struct GatherBlock {
  std::size_t input;
  std::size_t begin;  // positions [begin, end) of the input's rows
  std::size_t end;
};

[[noreturn]] void bad_argument(const std::string& what) {
  throw std::invalid_argument("CpuHistogramEngine::populate_many: " + what);
}

}  // namespace

// Working memory of the planning thread; only ever grown.
struct CpuHistogramEngine::Plan {
  const Dataset* dataset = nullptr;
  const float* grad = nullptr;
  const float* hess = nullptr;
  std::vector<SplitInput*> inputs;          // every input, in call order
  std::vector<std::size_t> filled_inputs;   // the inputs with rows
  std::vector<std::uint32_t> active;        // the filled features (sampled, with cells)
  std::size_t work = 0;                     // cell additions
  bool row_major = false;
  // Column path.
  std::vector<HistCell> gathered;           // (grad, hess) of the inputs' rows, input after input
  std::vector<std::size_t> gather_offset;   // per input: its first entry in gathered; kDirect: not gathered
  std::vector<GatherBlock> gather_blocks;
  // Row-major path.
  const std::uint8_t* row_major_bins = nullptr;
  std::vector<std::uint32_t> row_byte;      // per active feature: its byte within a row of its range
  std::vector<std::size_t> cell_offsets;    // per active feature: cells of the features before it
  std::vector<RowTask> tasks;
  std::vector<SplitParts> parts;            // per input
  std::vector<std::size_t> parted_inputs;   // the inputs with parts
  std::vector<RowPiece> pieces;             // where inputs' rows are read while being written
  std::vector<std::size_t> piece_begin;     // per input and one more: its first entry in pieces
  std::vector<FeatureBlock> blocks;
  // Per block being filled: where each (slot, feature group) item left its
  // partials (the cells of its group's features, from the group's first).
  std::vector<HistCell*> partials;
  std::uint64_t first_fill = 0;             // fill id of the first block
};

namespace {

// Partial histograms live in memory of the thread that fills them, reused
// by that thread fill after fill: its cells stay in that processor's caches
// (a partial area shared by every thread would be written on each fill by
// whichever thread drew the task, fetching lines another processor holds).
// Areas are handed out in order within one fill and never move during it.
// A thread keeps about twice the areas its last fill took, so that a fill
// in which it happened to draw many items does not hold memory for good.
class ThreadPartials {
 public:
  HistCell* take(std::uint64_t fill, std::size_t cells) {
    if (fill != fill_) {
      if (areas_.size() > 2 * used_ + 2) areas_.resize(2 * used_ + 2);
      fill_ = fill;
      used_ = 0;
    }
    if (used_ == areas_.size()) areas_.emplace_back();
    Area& area = areas_[used_++];
    if (area.size < cells) {
      area.cells.reset();
      area.size = 0;
      area.cells.reset(new HistCell[cells]);
      area.size = cells;
    }
    return area.cells.get();
  }

 private:
  struct Area {
    std::unique_ptr<HistCell[]> cells;
    std::size_t size = 0;
  };
  std::vector<Area> areas_;
  std::uint64_t fill_ = 0;
  std::size_t used_ = 0;
};

ThreadPartials& thread_partials() {
  thread_local ThreadPartials partials;
  return partials;
}

// Every block fill of every plan gets its own id (0 is never one).
std::atomic<std::uint64_t> next_fill_id{1};

// The feature group of position j among `positions` shared by `groups`
// (group g holds [g * positions / groups, (g + 1) * positions / groups)).
std::size_t group_of(std::size_t j, std::size_t positions, std::size_t groups) {
  std::size_t g = j * groups / positions;
  while ((g + 1) * positions / groups <= j) ++g;
  while (g * positions / groups > j) --g;
  return g;
}

CpuHistogramEngine::Plan& plan_memory() {
  thread_local CpuHistogramEngine::Plan plan;
  return plan;
}

// One cell update: (grad, hess) added in float, both lanes in one operation
// where SSE2 is there (the same two roundings as two scalar additions).
#if defined(__SSE2__)
using Pair = __m128;
inline Pair cell_pair(float g, float h) { return _mm_unpacklo_ps(_mm_set_ss(g), _mm_set_ss(h)); }
inline Pair load_pair(const HistCell* c) {
  return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(c)));
}
inline void add_pair(HistCell* cell, Pair gh) {
  const __m128 sum = _mm_add_ps(load_pair(cell), gh);
  _mm_store_sd(reinterpret_cast<double*>(cell), _mm_castps_pd(sum));
}
#else
using Pair = HistCell;
inline Pair cell_pair(float g, float h) { return HistCell{g, h}; }
inline Pair load_pair(const HistCell* c) { return *c; }
inline void add_pair(HistCell* cell, Pair gh) {
  cell->grad += gh.grad;
  cell->hess += gh.hess;
}
#endif

// Everything is checked before any input is touched, so a refused call
// leaves the inputs as they were.
void check_arguments(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                     std::span<const std::reference_wrapper<SplitInput>> inputs,
                     std::span<const std::uint32_t> features, bool check_rows) {
  const std::size_t n_features = dataset.n_features();
  for (std::size_t k = 0; k < features.size(); ++k) {
    if (features[k] >= n_features) {
      bad_argument("feature " + std::to_string(features[k]) + " is not below n_features " +
                   std::to_string(n_features));
    }
    if (k > 0 && features[k] <= features[k - 1]) bad_argument("features must be ascending and distinct");
  }
  if (features.empty()) return;  // nothing is read then
  const std::size_t n_rows = dataset.n_rows();
  if (grad.size() < n_rows || hess.size() < n_rows) {
    bad_argument("grad and hess need one value per dataset row (" + std::to_string(n_rows) + " rows, got " +
                 std::to_string(grad.size()) + " and " + std::to_string(hess.size()) + ")");
  }
  for (const SplitInput& input : inputs) {
    if (input.rows.size() > n_rows || (check_rows && !input.rows.empty() && input.rows.back() >= n_rows)) {
      bad_argument("a node's rows must be ascending, distinct and below n_rows " + std::to_string(n_rows));
    }
  }
}

// Column path, one item: input k's histogram of one feature from its column.
void fill_column(const CpuHistogramEngine::Plan& plan, std::size_t k, std::uint32_t feature) {
  SplitInput& input = *plan.inputs[k];
  const std::size_t n = input.rows.size();
  Histogram& hist = input.histograms[feature];
  std::fill(hist.begin(), hist.end(), HistCell{});
  HistCell* const cells = hist.data();
  plan.dataset->visit_bins(feature, [&](auto bins) {
    const auto* const b = bins.data();
    if (plan.gather_offset[k] == kDirect) {
      // Every training row, in order: no gather, row i is position i.
      const float* const g = plan.grad;
      const float* const h = plan.hess;
      for (std::size_t i = 0; i < n; ++i) add_pair(cells + b[i], cell_pair(g[i], h[i]));
      return;
    }
    const std::uint32_t* const rows = input.rows.data();
    const HistCell* const gathered = plan.gathered.data() + plan.gather_offset[k];
    for (std::size_t i = 0; i < n; ++i) add_pair(cells + b[rows[i]], load_pair(gathered + i));
  });
}

// The rows [begin, end) of one task over one block of features: each row's
// bytes in the block are read once and its (grad, hess) added to every
// target at the row's bin.
void run_rows(const std::uint32_t* rows, std::size_t begin, std::size_t end, const FeatureBlock& block,
              std::size_t positions, HistCell* const* targets, const std::uint32_t* row_byte, const std::uint8_t* bins,
              const float* grad, const float* hess) {
  const std::size_t width = block.width;
  const std::size_t stop = end > kPrefetchDistance ? end - kPrefetchDistance : 0;

  // Sampled features that form one run of bytes (every feature, as at the
  // root without feature sampling) are read eight bytes at a time.
  const std::size_t first_byte = row_byte[0];
  const bool contiguous = row_byte[positions - 1] - first_byte == positions - 1;

  auto add_row = [&](std::uint32_t r) {
    const std::uint8_t* const row = bins + static_cast<std::size_t>(r) * width;
    const Pair gh = cell_pair(grad[r], hess[r]);
    std::size_t j = 0;
    if (contiguous) {
      const std::uint8_t* const run = row + first_byte;
      for (; j + 8 <= positions; j += 8) {
        std::uint64_t w;
        std::memcpy(&w, run + j, sizeof w);
        for (std::size_t k = 0; k < 8; ++k) add_pair(targets[j + k] + ((w >> (8 * k)) & 0xFF), gh);
      }
      for (; j < positions; ++j) add_pair(targets[j] + run[j], gh);
      return;
    }
    for (; j + 4 <= positions; j += 4) {
      add_pair(targets[j] + row[row_byte[j]], gh);
      add_pair(targets[j + 1] + row[row_byte[j + 1]], gh);
      add_pair(targets[j + 2] + row[row_byte[j + 2]], gh);
      add_pair(targets[j + 3] + row[row_byte[j + 3]], gh);
    }
    for (; j < positions; ++j) add_pair(targets[j] + row[row_byte[j]], gh);
  };

  std::size_t i = begin;
  for (; i < stop; ++i) {
    const std::uint32_t ahead = rows[i + kPrefetchDistance];
    const std::uint8_t* const next = bins + static_cast<std::size_t>(ahead) * width;
    __builtin_prefetch(next, 0, 1);
    __builtin_prefetch(next + 64, 0, 1);
    __builtin_prefetch(grad + ahead, 0, 1);
    __builtin_prefetch(hess + ahead, 0, 1);
    add_row(rows[i]);
  }
  for (; i < end; ++i) add_row(rows[i]);
}

// 8-bit datasets: the plan of one pass over each input's rows per
// 2048-feature block of the row-major copy. Large inputs are cut into parts
// with private partials that are then added in part order, so the sums do not
// depend on scheduling; a task's features may be shared out among several
// items, which changes no sum (each cell still adds its rows in order).
void plan_row_major(CpuHistogramEngine::Plan& plan, std::size_t n_sampled, std::size_t plan_cells) {
  const Dataset& dataset = *plan.dataset;
  const std::size_t n_active = plan.active.size();

  // 1. Cell offsets.
  plan.cell_offsets.resize(n_active);
  plan.row_byte.resize(n_active);
  std::size_t total_cells = 0;
  for (std::size_t k = 0; k < n_active; ++k) {
    plan.cell_offsets[k] = total_cells;
    plan.row_byte[k] = static_cast<std::uint32_t>(plan.active[k] % kFeatureBlock);
    total_cells += dataset.n_bins(plan.active[k]);
  }

  // 2. Tasks. The part count is bounded by a constant rather than by the
  // thread count, so that the float sums (and so the trees) are the same for
  // every thread setting; 32 parts keep up to 8 threads at four parts each.
  // The cells of every sampled feature decide the parts, also when fewer
  // features are filled, so that a filled histogram has the same sums.
  constexpr std::size_t kMaxRowParts = 32;
  const std::size_t split_work = 16 * plan_cells;
  plan.tasks.clear();
  plan.parts.assign(plan.inputs.size(), SplitParts{0, 0});
  plan.parted_inputs.clear();
  std::size_t slots = 0;
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    SplitInput& input = *plan.inputs[i];
    const std::size_t n = input.rows.size();
    if (n == 0) continue;
    const std::size_t work = n * n_sampled;
    const std::size_t k = std::min(work / split_work, kMaxRowParts);
    if (work < split_work || k == 1) {
      plan.tasks.push_back(RowTask{&input, i, 0, n, kDirect});
      continue;
    }
    plan.parts[i] = SplitParts{slots, k};
    plan.parted_inputs.push_back(i);
    for (std::size_t j = 0; j < k; ++j) {
      plan.tasks.push_back(RowTask{&input, i, j * n / k, (j + 1) * n / k, slots});
      ++slots;
    }
  }

  // 3. Blocks, and the items per task: one per thread at least when the
  // tasks are fewer than the threads (an item reads every row of its task,
  // so a task is shared out only when threads would be idle otherwise).
  plan.blocks.clear();
  const std::size_t n_rows = dataset.n_rows();
  const std::size_t n_features = dataset.n_features();
  const std::size_t threads = static_cast<std::size_t>(std::max(parallel::effective_threads(), 1));
  for (std::size_t i = 0; i < n_active;) {
    const std::size_t base = plan.active[i] / kFeatureBlock * kFeatureBlock;
    std::size_t end = i + 1;
    while (end < n_active && plan.active[end] < base + kFeatureBlock) ++end;
    const std::size_t cell_end = end < n_active ? plan.cell_offsets[end] : total_cells;
    const std::size_t positions = end - i;
    std::size_t groups = 1;
    if (!plan.tasks.empty() && threads > 1) {
      groups = (threads + plan.tasks.size() - 1) / plan.tasks.size();
      groups = std::min(groups, std::max<std::size_t>(positions / kMinGroupFeatures, 1));
    }
    plan.blocks.push_back(FeatureBlock{i, end, n_rows * base, std::min(n_features - base, kFeatureBlock),
                                       plan.cell_offsets[i], cell_end - plan.cell_offsets[i], base, groups});
    i = end;
  }

  std::size_t most_groups = 0;
  for (const FeatureBlock& block : plan.blocks) most_groups = std::max(most_groups, block.groups);
  plan.partials.assign(slots * most_groups, nullptr);
  plan.first_fill = next_fill_id.fetch_add(plan.blocks.size(), std::memory_order_relaxed);
}

// 16-bit datasets: each feature's column scanned on its own, after the
// inputs' (grad, hess) pairs were gathered in row order.
void plan_columns(CpuHistogramEngine::Plan& plan) {
  const std::size_t n_rows = plan.dataset->n_rows();
  plan.gather_offset.assign(plan.inputs.size(), kDirect);
  plan.gather_blocks.clear();
  std::size_t total = 0;
  for (const std::size_t k : plan.filled_inputs) {
    const std::size_t n = plan.inputs[k]->rows.size();
    if (n == n_rows) continue;
    plan.gather_offset[k] = total;
    for (std::size_t b = 0; b < n; b += kGatherRows) {
      plan.gather_blocks.push_back(GatherBlock{k, b, std::min(b + kGatherRows, n)});
    }
    total += n;
  }
  if (plan.gathered.size() < total) plan.gathered.resize(total);
}

}  // namespace

CpuHistogramEngine::Plan& CpuHistogramEngine::plan_many(const Dataset& dataset, std::span<const float> grad,
                                                        std::span<const float> hess,
                                                        std::span<const std::reference_wrapper<SplitInput>> inputs,
                                                        std::span<const std::uint32_t> features, bool totals_only,
                                                        bool check_rows, std::span<const RowPiece> pieces) const {
  check_arguments(dataset, grad, hess, inputs, features, check_rows);

  Plan& plan = plan_memory();
  plan.dataset = &dataset;
  plan.grad = grad.data();
  plan.hess = hess.data();
  plan.inputs.clear();
  plan.filled_inputs.clear();
  plan.work = 0;
  plan.tasks.clear();
  plan.gather_blocks.clear();
  plan.parted_inputs.clear();
  plan.pieces.assign(pieces.begin(), pieces.end());
  plan.piece_begin.assign(inputs.size() + 1, 0);
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].input >= inputs.size() || (k > 0 && pieces[k].input < pieces[k - 1].input)) {
      bad_argument("row pieces must name the inputs in ascending order");
    }
    ++plan.piece_begin[pieces[k].input + 1];
  }
  for (std::size_t k = 0; k < inputs.size(); ++k) plan.piece_begin[k + 1] += plan.piece_begin[k];
  plan.row_major_bins = nullptr;
  plan.row_major = dataset.u8_bins;
  for (SplitInput& input : inputs) plan.inputs.push_back(&input);

  // The sampled features that have cells; with totals_only only the first
  // of them is filled (the histogram node_totals reads).
  plan.active.clear();
  for (const std::uint32_t f : features) {
    if (dataset.n_bins(f) > 0) plan.active.push_back(f);
  }
  const std::size_t filled = totals_only ? std::min<std::size_t>(plan.active.size(), 1) : plan.active.size();

  // 1. One histogram per dataset feature; cells only for the filled ones.
  // The fill writes every cell, so the cells are not zeroed here: each is
  // zeroed or set by the loop item that fills it, on its own thread.
  const std::size_t n_features = dataset.n_features();
  for (SplitInput& input : inputs) {
    input.histograms.clear();
    // A node without rows has nothing to count: no cells at all, so that
    // memory follows the rows (a symmetric tree's deep levels are mostly
    // empty nodes).
    if (input.rows.empty()) continue;
    input.histograms.reserve(n_features);
    std::size_t cursor = 0;
    for (std::size_t f = 0; f < n_features; ++f) {
      if (totals_only) {
        input.histograms.push_back(Histogram::unset(filled != 0 && f == plan.active[0] ? dataset.n_bins(f) : 0));
      } else if (cursor < features.size() && features[cursor] == f) {
        input.histograms.push_back(Histogram::unset(dataset.n_bins(f)));
        ++cursor;
      } else {
        input.histograms.emplace_back();
      }
    }
  }

  // 2. Nothing sampled, nothing to fill.
  if (features.empty()) {
    plan.active.clear();
    return plan;
  }

  // 3. Cell additions, whether or not the report is on.
  double adds = 0.0;
  const std::size_t per_row = totals_only ? filled : features.size();
  for (const SplitInput& input : inputs) {
    adds += static_cast<double>(input.rows.size()) * static_cast<double>(per_row);
  }
  detail::Profiler<detail::GrowProfiler>::instance().add(&detail::GrowProfiler::adds, adds);

  // A feature without bins has an empty histogram and nothing to receive;
  // leaving it out keeps the loops from writing into a neighbour's cells.
  if (plan.active.empty()) return plan;
  std::size_t plan_cells = 0;
  for (const std::uint32_t f : plan.active) plan_cells += dataset.n_bins(f);
  plan.active.resize(filled);
  for (std::size_t k = 0; k < plan.inputs.size(); ++k) {
    if (!plan.inputs[k]->rows.empty()) plan.filled_inputs.push_back(k);
    plan.work += plan.inputs[k]->rows.size() * filled;
  }

  // 4. The path follows the bin width.
  if (plan.row_major) {
    plan_row_major(plan, features.size(), plan_cells);
    if (!plan.tasks.empty()) plan.row_major_bins = dataset.row_major_bins().data();
  } else {
    dataset.ensure_host_bins();
    plan_columns(plan);
  }
  return plan;
}

std::size_t CpuHistogramEngine::planned_work(const Plan& plan) noexcept { return plan.work; }

void CpuHistogramEngine::fill_planned(Plan& plan, parallel::Team& team, FeatureDone done, ExtraItems extra) {
  if (plan.active.empty() || plan.filled_inputs.empty()) {
    team.for_each_index(extra.count, [&](std::size_t i) { extra.call(extra.context, i); });
    return;
  }
  const std::size_t n_filled = plan.filled_inputs.size();
  const std::size_t* const filled = plan.filled_inputs.data();
  const std::uint32_t* const all_active = plan.active.data();

  if (!plan.row_major) {
    // Gather, then one item per (input, feature).
    const GatherBlock* const gathers = plan.gather_blocks.data();
    const std::size_t n_gathers = plan.gather_blocks.size();
    team.for_each_index(n_gathers + extra.count, [&](std::size_t u) {
      if (u >= n_gathers) {
        extra.call(extra.context, u - n_gathers);
        return;
      }
      const GatherBlock& block = gathers[u];
      const std::uint32_t* const rows = plan.inputs[block.input]->rows.data();
      HistCell* const out = plan.gathered.data() + plan.gather_offset[block.input];
      for (std::size_t p = block.begin; p < block.end; ++p) {
        const std::uint32_t r = rows[p];
        out[p] = HistCell{plan.grad[r], plan.hess[r]};
      }
    });
    const std::size_t n_active = plan.active.size();
    team.for_each_index(n_filled * n_active, [&](std::size_t u) {
      const std::size_t k = filled[u / n_active];
      const std::uint32_t feature = all_active[u % n_active];
      fill_column(plan, k, feature);
      if (done.call != nullptr) done.call(done.context, k, feature);
    });
    return;
  }

  detail::Stopwatch watch;
  const std::uint8_t* const row_major = plan.row_major_bins;
  const float* const g = plan.grad;
  const float* const h = plan.hess;
  std::size_t extra_count = extra.count;  // the first block's loop runs them
  for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
    const FeatureBlock& block = plan.blocks[b];
    const std::uint64_t fill_id = plan.first_fill + b;
    const std::size_t positions = block.end - block.first;
    HistCell** const partials = plan.partials.data();
    const std::uint32_t* const active = all_active + block.first;
    const std::size_t* const offsets = plan.cell_offsets.data() + block.first;
    const std::uint32_t* const row_byte = plan.row_byte.data() + block.first;
    const std::uint8_t* const bins = row_major + block.byte_offset;
    const RowTask* const tasks = plan.tasks.data();
    const std::size_t groups = block.groups;
    const RowPiece* const all_pieces = plan.pieces.data();
    const std::size_t* const piece_begin = plan.piece_begin.data();

    // a. Rows: one item per task and group of features, then the caller's
    // items, which fill the threads that the last row items leave idle.
    const std::size_t n_items = plan.tasks.size() * groups;
    team.for_each_index(n_items + extra_count, [&](std::size_t item) {
      if (item >= n_items) {
        extra.call(extra.context, item - n_items);
        return;
      }
      thread_local std::vector<HistCell*> targets;
      if (targets.size() < positions) targets.resize(positions);
      HistCell** const tg = targets.data();
      const RowTask& task = tasks[item / groups];
      const std::size_t group = item % groups;
      const std::size_t from = group * positions / groups;
      const std::size_t to = (group + 1) * positions / groups;
      if (task.slot == kDirect) {
        std::vector<Histogram>& hists = task.input->histograms;
        for (std::size_t j = from; j < to; ++j) {
          Histogram& hist = hists[active[j]];
          std::fill(hist.begin(), hist.end(), HistCell{});
          tg[j] = hist.data();
        }
      } else {
        const std::size_t cell_to = to < positions ? offsets[to] : block.cell_offset + block.cell_count;
        HistCell* const area = thread_partials().take(fill_id, cell_to - offsets[from]);
        std::fill(area, area + (cell_to - offsets[from]), HistCell{});
        for (std::size_t j = from; j < to; ++j) tg[j] = area + (offsets[j] - offsets[from]);
        partials[task.slot * groups + group] = area;
      }
      const std::span<const RowPiece> pieces(all_pieces + piece_begin[task.index],
                                             all_pieces + piece_begin[task.index + 1]);
      if (pieces.empty()) {
        run_rows(task.input->rows.data(), task.begin, task.end, block, to - from, tg + from, row_byte + from, bins, g,
                 h);
      } else {
        // Rows still being written to their list: read from where they come.
        std::size_t p = static_cast<std::size_t>(
                            std::upper_bound(pieces.begin(), pieces.end(), task.begin,
                                             [](std::size_t at, const RowPiece& piece) { return at < piece.first; }) -
                            pieces.begin()) -
                        1;
        for (std::size_t at = task.begin; at < task.end; ++p) {
          const RowPiece& piece = pieces[p];
          const std::size_t stop = std::min(task.end, piece.first + piece.count);
          if (stop > at) {
            run_rows(piece.rows, at - piece.first, stop - piece.first, block, to - from, tg + from, row_byte + from,
                     bins, g, h);
            at = stop;
          }
        }
      }
      // A task that writes its input's histograms directly is the input's
      // only one: its features are complete.
      if (task.slot == kDirect && done.call != nullptr) {
        for (std::size_t j = from; j < to; ++j) done.call(done.context, task.index, active[j]);
      }
    });
    extra_count = 0;

    // b. Partials of split inputs into their histograms, in part order; then
    // the histogram is complete. The first partial is copied rather than
    // added to zero: the same bits, as a partial (a float sum from +0) is
    // never -0.
    const SplitParts* const parts = plan.parts.data();
    const std::size_t* const parted = plan.parted_inputs.data();
    team.for_each_index(positions * plan.parted_inputs.size(), [&](std::size_t u) {
      const std::size_t k = parted[u / positions];
      const std::size_t j = u % positions;
      const SplitParts& split = parts[k];
      Histogram& hist = plan.inputs[k]->histograms[active[j]];
      if (!hist.empty()) {
        HistCell* __restrict const dst = hist.data();
        const std::size_t n_cells = hist.size();
        const std::size_t g = group_of(j, positions, groups);
        const std::size_t at = offsets[j] - offsets[g * positions / groups];
        std::copy_n(partials[split.first_slot * groups + g] + at, n_cells, dst);
        for (std::size_t p = 1; p < split.parts; ++p) {
          const HistCell* __restrict const src = partials[(split.first_slot + p) * groups + g] + at;
          for (std::size_t c = 0; c < n_cells; ++c) {
            dst[c].grad += src[c].grad;
            dst[c].hess += src[c].hess;
          }
        }
      }
      if (done.call != nullptr) done.call(done.context, k, active[j]);
    });
  }
  // Time of the row-major path (the opener's view: after the last loop every
  // item is done).
  if (team.opener()) detail::add_lap<detail::GrowProfiler>(watch, &detail::GrowProfiler::row_s);
}

namespace {

void populate_impl(const CpuHistogramEngine& engine, const Dataset& dataset, std::span<const float> grad,
                   std::span<const float> hess, std::span<const std::reference_wrapper<SplitInput>> inputs,
                   std::span<const std::uint32_t> features, bool totals_only) {
  CpuHistogramEngine::Plan& plan = engine.plan_many(dataset, grad, hess, inputs, features, totals_only, true);
  parallel::in_one_team(CpuHistogramEngine::planned_work(plan),
                        [&](parallel::Team& team) { CpuHistogramEngine::fill_planned(plan, team); });
}

}  // namespace

void CpuHistogramEngine::populate_many(const Dataset& dataset, std::span<const float> grad,
                                       std::span<const float> hess,
                                       std::span<const std::reference_wrapper<SplitInput>> inputs,
                                       std::span<const std::uint32_t> features) const {
  populate_impl(*this, dataset, grad, hess, inputs, features, false);
}

void CpuHistogramEngine::populate_totals_many(const Dataset& dataset, std::span<const float> grad,
                                              std::span<const float> hess,
                                              std::span<const std::reference_wrapper<SplitInput>> inputs,
                                              std::span<const std::uint32_t> features) const {
  populate_impl(*this, dataset, grad, hess, inputs, features, true);
}

void CpuHistogramEngine::populate(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                                  SplitInput& input, std::span<const std::uint32_t> features) const {
  const std::reference_wrapper<SplitInput> one[1] = {std::ref(input)};
  populate_many(dataset, grad, hess, one, features);
}

}  // namespace tavrel
