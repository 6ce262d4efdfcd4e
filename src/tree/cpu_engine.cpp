#include "tree/cpu_engine.hpp"

#include <algorithm>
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

// One unit of row-major work: positions [begin, end) of the input's rows.
// slot is a multiple of total_cells (slot / total_cells = index of the task's
// private partial histograms) or kDirect.
struct RowTask {
  SplitInput* input;
  std::size_t begin;
  std::size_t end;
  std::size_t slot;
};

// An input whose rows were split over `parts` consecutive slots.
struct SplitParts {
  SplitInput* input;
  std::size_t first_slot;
  std::size_t parts;
};

// The sampled features that lie in one 2048-feature range of the row-major copy.
struct FeatureBlock {
  std::size_t first;        // positions [first, end) in the sampled list
  std::size_t end;
  std::size_t byte_offset;  // n_rows * base
  std::size_t width;        // bytes per row in this range
  std::size_t cell_offset;  // cell offset of the block's first feature
  std::size_t cell_count;   // cells of the block's features
  std::size_t base;         // first feature id of the range
};

// Working memory of the calling thread; only ever grown.
struct Workspace {
  std::vector<HistCell> gathered;           // (grad, hess) of the node's rows, column path
  std::vector<std::uint32_t> active;        // sampled features that have cells
  std::vector<std::uint32_t> row_byte;      // per active feature: its byte within a row of its range
  std::vector<std::size_t> cell_offsets;    // per active feature: cells of the features before it
  std::vector<RowTask> tasks;
  std::vector<SplitParts> splits;
  std::size_t slot_counter = 0;
  std::vector<FeatureBlock> blocks;
  std::unique_ptr<HistCell[]> scratch;      // private partial histograms of split inputs
  std::size_t scratch_len = 0;
};

Workspace& workspace() {
  thread_local Workspace ws;
  return ws;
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

[[noreturn]] void bad_argument(const std::string& what) {
  throw std::invalid_argument("CpuHistogramEngine::populate_many: " + what);
}

// Everything is checked before any input is touched, so a refused call
// leaves the inputs as they were.
void check_arguments(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                     std::span<const std::reference_wrapper<SplitInput>> inputs,
                     std::span<const std::uint32_t> features) {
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
    if (input.rows.size() > n_rows || (!input.rows.empty() && input.rows.back() >= n_rows)) {
      bad_argument("a node's rows must be ascending, distinct and below n_rows " + std::to_string(n_rows));
    }
  }
}

// 16-bit datasets: each feature's column scanned on its own, features in
// parallel, inputs one after another.
void column_path(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                 std::span<const std::reference_wrapper<SplitInput>> inputs, Workspace& ws) {
  const std::uint32_t* const active = ws.active.data();
  const std::size_t n_active = ws.active.size();
  for (SplitInput& input : inputs) {
    const std::size_t n = input.rows.size();
    if (n == 0) continue;
    const std::uint32_t* const rows = input.rows.data();
    std::vector<Histogram>& hists = input.histograms;

    if (n == dataset.n_rows()) {
      // Every training row, in order: no gather, row i is position i.
      const float* const g = grad.data();
      const float* const h = hess.data();
      parallel::for_each_index(n_active, [&](std::size_t k) {
        HistCell* const cells = hists[active[k]].data();
        dataset.visit_bins(active[k], [&](auto bins) {
          const auto* const b = bins.data();
          for (std::size_t i = 0; i < n; ++i) add_pair(cells + b[i], cell_pair(g[i], h[i]));
        });
      });
      continue;
    }

    if (ws.gathered.size() < n) ws.gathered.resize(n);
    HistCell* const gathered = ws.gathered.data();
    const float* const g = grad.data();
    const float* const h = hess.data();
    parallel::for_each_index(n, [&](std::size_t i) {
      const std::uint32_t r = rows[i];
      gathered[i] = HistCell{g[r], h[r]};
    });
    parallel::for_each_index(n_active, [&](std::size_t k) {
      HistCell* const cells = hists[active[k]].data();
      dataset.visit_bins(active[k], [&](auto bins) {
        const auto* const b = bins.data();
        for (std::size_t i = 0; i < n; ++i) add_pair(cells + b[rows[i]], load_pair(gathered + i));
      });
    });
  }
}

// The rows [begin, end) of one task over one block of features: each row's
// bytes in the block are read once and its (grad, hess) added to every
// target at the row's bin.
void run_rows(const RowTask& task, const FeatureBlock& block, std::size_t positions, HistCell* const* targets,
              const std::uint32_t* row_byte, const std::uint8_t* bins, const float* grad, const float* hess) {
  const std::uint32_t* const rows = task.input->rows.data();
  const std::size_t width = block.width;
  const std::size_t end = task.end;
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

  std::size_t i = task.begin;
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

// 8-bit datasets: one pass over each node's rows per 2048-feature block of the
// row-major copy; large nodes are cut into parts with private partials that
// are then added in part order, so the sums do not depend on scheduling.
void row_major_path(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                    std::span<const std::reference_wrapper<SplitInput>> inputs, std::size_t n_sampled,
                    std::size_t plan_cells, Workspace& ws) {
  const std::size_t n_active = ws.active.size();

  // 1. Cell offsets.
  ws.cell_offsets.resize(n_active);
  ws.row_byte.resize(n_active);
  std::size_t total_cells = 0;
  for (std::size_t k = 0; k < n_active; ++k) {
    ws.cell_offsets[k] = total_cells;
    ws.row_byte[k] = static_cast<std::uint32_t>(ws.active[k] % kFeatureBlock);
    total_cells += dataset.n_bins(ws.active[k]);
  }
  detail::Stopwatch watch;

  // 2. Plan.
  ws.tasks.clear();
  ws.splits.clear();
  ws.slot_counter = 0;
  // The part count is bounded by a constant rather than by the thread count,
  // so that the float sums (and so the trees) are the same for every thread
  // setting; 32 parts keep up to 8 threads at four parts each.
  // The cells of every sampled feature decide the parts, also when fewer
  // features are filled, so that a filled histogram has the same sums.
  constexpr std::size_t kMaxRowParts = 32;
  const std::size_t split_work = 16 * plan_cells;
  for (SplitInput& input : inputs) {
    const std::size_t n = input.rows.size();
    if (n == 0) continue;
    const std::size_t work = n * n_sampled;
    const std::size_t k = std::min(work / split_work, kMaxRowParts);
    if (work < split_work || k == 1) {
      ws.tasks.push_back(RowTask{&input, 0, n, kDirect});
      continue;
    }
    ws.splits.push_back(SplitParts{&input, ws.slot_counter, k});
    for (std::size_t j = 0; j < k; ++j) {
      ws.tasks.push_back(RowTask{&input, j * n / k, (j + 1) * n / k, ws.slot_counter});
      ws.slot_counter += total_cells;
    }
  }
  const std::size_t n_slots = ws.slot_counter / total_cells;

  // 3. Blocks.
  ws.blocks.clear();
  const std::size_t n_rows = dataset.n_rows();
  const std::size_t n_features = dataset.n_features();
  for (std::size_t i = 0; i < n_active;) {
    const std::size_t base = ws.active[i] / kFeatureBlock * kFeatureBlock;
    std::size_t end = i + 1;
    while (end < n_active && ws.active[end] < base + kFeatureBlock) ++end;
    const std::size_t cell_end = end < n_active ? ws.cell_offsets[end] : total_cells;
    ws.blocks.push_back(FeatureBlock{i, end, n_rows * base, std::min(n_features - base, kFeatureBlock),
                                     ws.cell_offsets[i], cell_end - ws.cell_offsets[i], base});
    i = end;
  }

  // 4. Fill, block by block.
  const std::uint8_t* const row_major = ws.tasks.empty() ? nullptr : dataset.row_major_bins().data();
  const float* const g = grad.data();
  const float* const h = hess.data();
  for (const FeatureBlock& block : ws.blocks) {
    if (ws.tasks.empty()) break;
    const std::size_t positions = block.end - block.first;

    // a. Scratch for every slot's partials of this block.
    const std::size_t needed = block.cell_count * n_slots;
    if (ws.scratch_len < needed) {
      ws.scratch.reset();
      ws.scratch_len = 0;
      ws.scratch.reset(new HistCell[needed]());
      ws.scratch_len = needed;
    }
    HistCell* const scratch = ws.scratch.get();
    const std::uint32_t* const active = ws.active.data() + block.first;
    const std::size_t* const offsets = ws.cell_offsets.data() + block.first;
    const std::uint32_t* const row_byte = ws.row_byte.data() + block.first;
    const std::uint8_t* const bins = row_major + block.byte_offset;
    const RowTask* const tasks = ws.tasks.data();

    // b. Rows, one loop item per task.
    parallel::for_each_index(ws.tasks.size(), [&](std::size_t t) {
      thread_local std::vector<HistCell*> targets;
      if (targets.size() < positions) targets.resize(positions);
      HistCell** const tg = targets.data();
      const RowTask& task = tasks[t];
      if (task.slot == kDirect) {
        std::vector<Histogram>& hists = task.input->histograms;
        for (std::size_t j = 0; j < positions; ++j) tg[j] = hists[active[j]].data();
      } else {
        HistCell* const region = scratch + task.slot / total_cells * block.cell_count;
        std::fill_n(region, block.cell_count, HistCell{});
        for (std::size_t j = 0; j < positions; ++j) tg[j] = region + (offsets[j] - block.cell_offset);
      }
      run_rows(task, block, positions, tg, row_byte, bins, g, h);
    });

    // c. Partials of split inputs into their histograms, in part order.
    const SplitParts* const splits = ws.splits.data();
    parallel::for_each_index(positions * ws.splits.size(), [&](std::size_t u) {
      const SplitParts& split = splits[u / positions];
      const std::size_t j = u % positions;
      Histogram& hist = split.input->histograms[active[j]];
      if (hist.empty()) return;
      HistCell* __restrict const dst = hist.data();
      const std::size_t n_cells = hist.size();
      for (std::size_t p = 0; p < split.parts; ++p) {
        const HistCell* __restrict const src = scratch + (split.first_slot / total_cells + p) * block.cell_count +
                                               (offsets[j] - block.cell_offset);
        for (std::size_t c = 0; c < n_cells; ++c) {
          dst[c].grad += src[c].grad;
          dst[c].hess += src[c].hess;
        }
      }
    });
  }

  // 5. Time of the row-major path.
  detail::add_lap<detail::GrowProfiler>(watch, &detail::GrowProfiler::row_s);
}

}  // namespace

namespace {

void populate_impl(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                   std::span<const std::reference_wrapper<SplitInput>> inputs, std::span<const std::uint32_t> features,
                   bool totals_only) {
  check_arguments(dataset, grad, hess, inputs, features);

  // The sampled features that have cells; with totals_only only the first
  // of them is filled (the histogram node_totals reads).
  Workspace& ws = workspace();
  ws.active.clear();
  for (const std::uint32_t f : features) {
    if (dataset.n_bins(f) > 0) ws.active.push_back(f);
  }
  const std::size_t filled = totals_only ? std::min<std::size_t>(ws.active.size(), 1) : ws.active.size();

  // 1. One histogram per dataset feature; cells only for the filled ones.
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
        input.histograms.emplace_back(filled != 0 && f == ws.active[0] ? dataset.n_bins(f) : 0);
      } else if (cursor < features.size() && features[cursor] == f) {
        input.histograms.emplace_back(dataset.n_bins(f));
        ++cursor;
      } else {
        input.histograms.emplace_back();
      }
    }
  }

  // 2. Nothing sampled, nothing to fill.
  if (features.empty()) return;

  // 3. Cell additions, whether or not the report is on.
  double adds = 0.0;
  const std::size_t per_row = totals_only ? filled : features.size();
  for (const SplitInput& input : inputs) {
    adds += static_cast<double>(input.rows.size()) * static_cast<double>(per_row);
  }
  detail::Profiler<detail::GrowProfiler>::instance().add(&detail::GrowProfiler::adds, adds);

  // A feature without bins has an empty histogram and nothing to receive;
  // leaving it out keeps the loops from writing into a neighbour's cells.
  if (ws.active.empty()) return;
  std::size_t plan_cells = 0;
  for (const std::uint32_t f : ws.active) plan_cells += dataset.n_bins(f);
  ws.active.resize(filled);

  // 4. The path follows the bin width.
  if (dataset.u8_bins) {
    row_major_path(dataset, grad, hess, inputs, features.size(), plan_cells, ws);
  } else {
    column_path(dataset, grad, hess, inputs, ws);
  }
}

}  // namespace

void CpuHistogramEngine::populate_many(const Dataset& dataset, std::span<const float> grad,
                                       std::span<const float> hess,
                                       std::span<const std::reference_wrapper<SplitInput>> inputs,
                                       std::span<const std::uint32_t> features) const {
  populate_impl(dataset, grad, hess, inputs, features, false);
}

void CpuHistogramEngine::populate_totals_many(const Dataset& dataset, std::span<const float> grad,
                                              std::span<const float> hess,
                                              std::span<const std::reference_wrapper<SplitInput>> inputs,
                                              std::span<const std::uint32_t> features) const {
  populate_impl(dataset, grad, hess, inputs, features, true);
}

void CpuHistogramEngine::populate(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                                  SplitInput& input, std::span<const std::uint32_t> features) const {
  const std::reference_wrapper<SplitInput> one[1] = {std::ref(input)};
  populate_many(dataset, grad, hess, one, features);
}

}  // namespace tavrel
