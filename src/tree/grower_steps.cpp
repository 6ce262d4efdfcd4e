#include "tree/grower_steps.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/numbers.hpp"
#include "common/profiler.hpp"
#include "common/random.hpp"

namespace tavrel::grower_detail {

std::size_t sampled_feature_count(std::size_t n_features, float fraction) {
  if (n_features == 0) return 0;
  // A NaN fraction would otherwise reach an undefined float-to-count
  // conversion; refuse it whatever the dataset's width.
  if (std::isnan(fraction)) {
    throw ConfigError("tree.feature_fraction must be a number (got " + format_shortest(fraction) + ")");
  }
  if (n_features == 1 || fraction >= 1.0f) return n_features;
  const float want = std::ceil(fraction * static_cast<float>(n_features));
  if (want < 0.0f) {
    throw ConfigError("tree.feature_fraction must be > -1/n_features (got " + format_shortest(fraction) +
                      " with " + std::to_string(n_features) + " features)");
  }
  const auto k = static_cast<std::size_t>(want);
  return std::clamp<std::size_t>(k, 1, n_features);
}

std::vector<std::uint32_t> sample_features(std::size_t n_features, float fraction, std::mt19937& rng) {
  std::vector<std::uint32_t> out;
  const std::size_t k = sampled_feature_count(n_features, fraction);
  out.reserve(k);
  if (n_features == 1 || fraction >= 1.0f) {
    out.resize(n_features);
    std::iota(out.begin(), out.end(), 0u);
    return out;
  }
  random::selection_sample(rng, n_features, k,
                           [&](std::size_t i) { out.push_back(static_cast<std::uint32_t>(i)); });
  return out;
}

namespace {

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Base-10 unsigned conversion with strtoul's rules (leading white space and
// a sign accepted, trailing characters ignored, a minus negating modulo
// 2^64), locale-free, then truncated to 32 bits.
std::uint32_t parse_feature_id(std::string_view token) {
  std::size_t i = 0;
  while (i < token.size() && is_c_space(token[i])) ++i;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    ++i;
  }
  if (i >= token.size() || token[i] < '0' || token[i] > '9') {
    throw std::invalid_argument("tree.interaction_constraints: '" + std::string(token) +
                                "' is not a feature id");
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(token[i] - '0');
    if (value > (UINT64_MAX - digit) / 10u) overflow = true;
    if (!overflow) value = value * 10u + digit;
  }
  if (overflow) {
    throw std::out_of_range("tree.interaction_constraints: '" + std::string(token) +
                            "' is out of range");
  }
  if (negative) value = 0u - value;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<std::uint32_t> parse_interaction_group(std::string_view text) {
  std::vector<std::uint32_t> group;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",+", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) group.push_back(parse_feature_id(text.substr(start, end - start)));
    start = end + 1;
  }
  std::sort(group.begin(), group.end());
  return group;
}

InteractionGroups parse_interaction_groups(const TreeConfig& config) {
  InteractionGroups groups;
  for (const std::string& text : config.interaction_constraints) {
    std::vector<std::uint32_t> group = parse_interaction_group(text);
    if (!group.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

void settle_row_totals(SplitInput& node) {
  if (node.sum_count == 0) {
    const HistCell totals = node_totals(node);
    node.sum_grad = totals.grad;
    node.sum_hess = totals.hess;
  }
  node.sum_count = node.rows.size();
}

void finalize_as_leaf(std::vector<DenseTree::Node>& nodes, const SplitInput& input, const TreeConfig& config,
                      std::size_t& n_leaves, std::span<float> row_values, std::span<std::uint32_t> row_leaves) {
  const SplitInput* const one[1] = {&input};
  finalize_leaves(nodes, one, config, n_leaves, row_values, row_leaves);
}

namespace {

// Rows of the outputs written by one item of write_leaf_rows.
constexpr std::size_t kLeafRangeRows = 16384;

struct LeafBlock {
  const std::uint32_t* rows;
  std::size_t count;
  float value;
  std::uint32_t id;
};

}  // namespace

void write_leaf_rows(std::span<const LeafRows> leaves, std::span<float> row_values,
                     std::span<std::uint32_t> row_leaves) {
  std::size_t total = 0;
  for (const LeafRows& leaf : leaves) total += leaf.rows.size();
  if (total == 0) return;
  float* const values = row_values.data();
  std::uint32_t* const ids = row_leaves.data();
  const std::size_t n_rows = row_values.size();
  const std::size_t ranges = (n_rows + kLeafRangeRows - 1) / kLeafRangeRows;
  // Leaves' rows interleave, so items cut by leaf would have every thread
  // write into the same cache lines. An item is a range of the outputs
  // instead, its stretch of each leaf found by binary search; with very many
  // leaves those searches would cost more than the rows, and a leaf's rows
  // are cut into blocks as they come.
  if (leaves.size() * ranges <= total / 16) {
    const LeafRows* const list = leaves.data();
    const std::size_t n_leaves = leaves.size();
    parallel::for_each_index_sized(ranges, total, [=](std::size_t k) {
      const std::size_t begin = k * kLeafRangeRows;
      const std::size_t end = std::min(n_rows, begin + kLeafRangeRows);
      for (std::size_t l = 0; l < n_leaves; ++l) {
        const std::span<const std::uint32_t> rows = list[l].rows;
        const auto first = std::lower_bound(rows.begin(), rows.end(), begin);
        const auto last = std::lower_bound(first, rows.end(), end);
        const float value = list[l].value;
        const std::uint32_t id = list[l].id;
        for (auto it = first; it != last; ++it) {
          values[*it] = value;
          ids[*it] = id;
        }
      }
    });
    return;
  }
  thread_local std::vector<LeafBlock> tl_blocks;
  std::vector<LeafBlock>& blocks = tl_blocks;
  blocks.clear();
  for (const LeafRows& leaf : leaves) {
    const std::size_t n = leaf.rows.size();
    for (std::size_t b = 0; b < n; b += kLeafRangeRows) {
      blocks.push_back(LeafBlock{leaf.rows.data() + b, std::min(kLeafRangeRows, n - b), leaf.value, leaf.id});
    }
  }
  const LeafBlock* const list = blocks.data();
  parallel::for_each_index_sized(blocks.size(), total, [=](std::size_t i) {
    const LeafBlock& block = list[i];
    for (std::size_t k = 0; k < block.count; ++k) {
      const std::uint32_t r = block.rows[k];
      values[r] = block.value;
      ids[r] = block.id;
    }
  });
}

void finalize_leaves(std::vector<DenseTree::Node>& nodes, std::span<const SplitInput* const> inputs,
                     const TreeConfig& config, std::size_t& n_leaves, std::span<float> row_values,
                     std::span<std::uint32_t> row_leaves) {
  thread_local std::vector<LeafRows> tl_leaves;
  std::vector<LeafRows>& leaves = tl_leaves;
  leaves.clear();
  for (const SplitInput* input : inputs) {
    const float value = node_leaf_value(*input, config);
    const std::uint32_t id = input->node_id;
    nodes[id] = DenseTree::Node{kLeafFeature, value, 0, 0, false};
    n_leaves += 1;
    if (!row_values.empty() && !input->rows.empty()) leaves.push_back(LeafRows{input->rows, value, id});
  }
  write_leaf_rows(leaves, row_values, row_leaves);
}

void propagate_monotone_bounds(double lower, double upper, const SplitOutput& split, const TreeConfig& config,
                               SplitInput& left, SplitInput& right) {
  left.lower_bound = lower;
  left.upper_bound = upper;
  right.lower_bound = lower;
  right.upper_bound = upper;
  const auto& mono = config.monotone_constraints;
  const std::int32_t c = split.feature < mono.size() ? mono[split.feature] : 0;
  if (c == 0) return;
  // The children's values as they will be finalised, so that a bounded
  // poisson step moves the mid-point with it.
  const HistCell lt = node_totals(left);
  const HistCell rt = node_totals(right);
  const double vl = clamp_output(node_output(lt.grad, lt.hess, config), lower, upper);
  const double vr = clamp_output(node_output(rt.grad, rt.hess, config), lower, upper);
  const double mid = (vl + vr) * 0.5;
  if (c > 0) {
    left.upper_bound = std::min(mid, left.upper_bound);
    right.lower_bound = std::max(mid, right.lower_bound);
  } else {
    left.lower_bound = std::max(mid, left.lower_bound);
    right.upper_bound = std::min(mid, right.upper_bound);
  }
}

void propagate_interaction_state(const InteractionGroups& groups, const std::vector<std::uint32_t>& parent_path,
                                 std::uint32_t feature, std::size_t n_features, SplitInput& left,
                                 SplitInput& right) {
  if (groups.empty()) return;
  std::vector<std::uint32_t> path = parent_path;
  const auto at = std::lower_bound(path.begin(), path.end(), feature);
  if (at == path.end() || *at != feature) path.insert(at, feature);

  std::vector<char> mask(n_features, 0);
  for (const std::vector<std::uint32_t>& group : groups) {
    if (group.empty()) continue;
    // Merge walk: does the ascending group hold every feature of the path?
    std::size_t g = 0;
    bool holds_all = true;
    for (const std::uint32_t p : path) {
      while (g < group.size() && group[g] < p) ++g;
      if (g == group.size() || group[g] != p) {
        holds_all = false;
        break;
      }
    }
    if (!holds_all) continue;
    for (const std::uint32_t f : group) {
      if (f < n_features) mask[f] = 1;
    }
  }
  if (path.size() == 1 && path[0] < n_features) mask[path[0]] = 1;

  left.allowed_features = mask;
  left.path_features = path;
  right.allowed_features = std::move(mask);
  right.path_features = std::move(path);
}

const std::vector<std::uint32_t>& unsampled_rows(std::size_t n_rows, std::span<const std::uint32_t> sampled) {
  thread_local std::vector<std::uint32_t> rows;
  rows.clear();
  std::size_t cursor = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (cursor < sampled.size() && sampled[cursor] == r) {
      ++cursor;
    } else {
      rows.push_back(static_cast<std::uint32_t>(r));
    }
  }
  return rows;
}

std::uint64_t commit_split_node(std::vector<DenseTree::Node>& nodes, std::vector<std::uint16_t>& node_bins,
                                std::vector<float>& gains, std::vector<float>& covers, const Dataset& dataset,
                                std::uint32_t node, const SplitOutput& split) {
  const auto left_id = static_cast<std::uint32_t>(nodes.size());
  const std::uint32_t right_id = left_id + 1;
  nodes.emplace_back();
  nodes.emplace_back();
  node_bins.resize(nodes.size(), 0);
  gains.resize(nodes.size(), 0.0f);
  covers.resize(nodes.size(), 0.0f);
  node_bins[node] = split.bin;
  gains[node] = stored_gain(split.gain);
  const float threshold = dataset.mappers()[split.feature].cuts[split.bin];
  nodes[node] = DenseTree::Node{split.feature, threshold, left_id, right_id, split.default_left};
  return (static_cast<std::uint64_t>(right_id) << 32) | left_id;
}

LevelPlan plan_level(const Dataset& dataset, const TreeConfig& config, std::vector<SplitInput>& level,
                     const std::vector<SplitOutput>& outputs, const std::vector<HistCell>& cells,
                     std::vector<DenseTree::Node>& nodes, std::size_t& n_leaves, std::span<float> row_values,
                     std::vector<std::uint16_t>& node_bins, std::vector<float>& gains, std::vector<float>& covers,
                     std::span<std::uint32_t> row_leaves) {
  detail::Stopwatch watch;
  LevelPlan plan;
  plan.splits.reserve(level.size());
  // The level's leaves are finalised together after the loop (their rows in
  // one parallel loop); the order does not matter, each writes its own rows.
  thread_local std::vector<const SplitInput*> leaves;
  leaves.clear();
  for (std::size_t i = 0; i < level.size(); ++i) {
    SplitInput& input = level[i];
    const auto position = static_cast<std::uint32_t>(i);
    if (!outputs[i].valid) {
      plan.leaves.push_back((static_cast<std::uint64_t>(input.node_id) << 32) | position);
      leaves.push_back(&input);
      continue;
    }
    const std::uint64_t ids = commit_split_node(nodes, node_bins, gains, covers, dataset, input.node_id, outputs[i]);
    DeferredSplit& d = plan.splits.emplace_back();
    d.path_features = std::move(input.path_features);
    d.lower_bound = input.lower_bound;
    d.upper_bound = input.upper_bound;
    d.parent = std::move(input);
    d.split = outputs[i];
    d.left_id = static_cast<std::uint32_t>(ids);
    d.right_id = static_cast<std::uint32_t>(ids >> 32);
    d.input_index = position;
    if (!cells.empty()) d.child_totals = {cells[2 * i], cells[2 * i + 1]};
  }
  finalize_leaves(nodes, leaves, config, n_leaves, row_values, row_leaves);
  detail::add_lap<detail::GrowProfiler>(watch, &detail::GrowProfiler::bookkeep);
  return plan;
}

void cancel_one_sided_splits(const TreeConfig& config, LevelPlan& plan, std::vector<DenseTree::Node>& nodes,
                             std::vector<float>& gains, std::size_t& n_leaves, std::span<float> row_values,
                             std::span<std::uint32_t> row_leaves, std::vector<SplitInput>* later) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < plan.splits.size(); ++i) {
    DeferredSplit& d = plan.splits[i];
    PendingSplit& c = d.children;
    const bool left_empty = c.left.rows.empty();
    const bool right_empty = c.right.rows.empty();
    if (left_empty != right_empty) {
      // All of the parent's rows went one way: the parent is a leaf after all.
      d.parent.rows = std::move(left_empty ? c.right.rows : c.left.rows);
      d.parent.histograms = std::move(c.parent_histograms);
      gains[d.parent.node_id] = 0.0f;
      if (later != nullptr) {
        later->push_back(std::move(d.parent));
      } else {
        finalize_as_leaf(nodes, d.parent, config, n_leaves, row_values, row_leaves);
      }
      continue;
    }
    if (kept != i) plan.splits[kept] = std::move(d);
    ++kept;
  }
  // Destroying the cancelled records returns their histogram blocks.
  plan.splits.erase(plan.splits.begin() + static_cast<std::ptrdiff_t>(kept), plan.splits.end());
}

void finish_split(const Dataset& dataset, PendingSplit& pending) {
  PendingSplit* const one[1] = {&pending};
  finish_splits(dataset, one);
}

namespace {

struct Subtraction {
  std::vector<Histogram>* derived;
  const std::vector<Histogram>* built;
};

}  // namespace

SplitInput& hand_over_parent_histograms(PendingSplit& pending) {
  SplitInput& derived = built_child(pending.left.rows.size(), pending.right.rows.size()) == 0 ? pending.right
                                                                                               : pending.left;
  derived.histograms = std::move(pending.parent_histograms);
  pending.parent_histograms.clear();
  return derived;
}

void subtract_histogram(Histogram& derived, const Histogram& built) {
  if (derived.empty()) return;
  HistCell* __restrict d = derived.data();
  const HistCell* __restrict c = built.data();
  const std::size_t n = std::min(derived.size(), built.size());
  for (std::size_t b = 0; b < n; ++b) {
    d[b].grad -= c[b].grad;
    d[b].hess -= c[b].hess;
  }
}

void settle_children(PendingSplit& pending) {
  for (SplitInput* child : {&pending.left, &pending.right}) {
    if (child->sum_count == 0) {
      const HistCell t = node_totals(*child);
      child->sum_grad = t.grad;
      child->sum_hess = t.hess;
    }
    child->sum_count = child->rows.size();
  }
}

void finish_splits(const Dataset& dataset, std::span<PendingSplit* const> pending) {
  // Named through references: a lambda names a thread_local directly, which
  // on a worker thread would be that worker's own (empty) copy.
  thread_local std::vector<Subtraction> tl_subs;
  thread_local std::vector<std::size_t> tl_offsets;
  std::vector<Subtraction>& subs = tl_subs;
  std::vector<std::size_t>& offsets = tl_offsets;  // first item of each split
  subs.clear();
  offsets.clear();
  std::size_t items = 0, cells = 0;
  for (PendingSplit* p : pending) {
    SplitInput& derived = hand_over_parent_histograms(*p);
    const SplitInput& built = &derived == &p->left ? p->right : p->left;
    const std::size_t n = std::min({dataset.n_features(), derived.histograms.size(), built.histograms.size()});
    subs.push_back(Subtraction{&derived.histograms, &built.histograms});
    offsets.push_back(items);
    items += n;
    for (std::size_t f = 0; f < n; ++f) cells += built.histograms[f].size();
  }
  offsets.push_back(items);

  parallel::for_each_index_sized(items, cells, [&](std::size_t u) {
    const std::size_t s =
        static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), u) - offsets.begin()) - 1;
    const std::size_t f = u - offsets[s];
    subtract_histogram((*subs[s].derived)[f], (*subs[s].built)[f]);
  });

  for (PendingSplit* p : pending) settle_children(*p);
}

namespace {

// Rows of a parent handled by one item of the partition's passes: about four
// blocks per thread, within these bounds.
constexpr std::size_t kPartitionMinBlockRows = 2048;
constexpr std::size_t kPartitionMaxBlockRows = 16384;
// Rows ahead whose bin is fetched while a row is split.
constexpr std::size_t kPartitionPrefetch = 64;

// Rows that go left at a split: the missing-value bin follows default_left,
// any other bin goes left when it is at most the split bin. Branch-free: a
// row's direction is unpredictable.
struct LeftTest {
  std::uint32_t bin;
  std::uint32_t missing;
  std::uint32_t default_left;

  std::uint32_t operator()(std::uint32_t b) const {
    const std::uint32_t is_missing = b == missing ? 1u : 0u;
    const std::uint32_t below = b <= bin ? 1u : 0u;
    return (is_missing & default_left) | ((is_missing ^ 1u) & below);
  }
};

LeftTest left_test(const Dataset& dataset, const SplitOutput& split) {
  return LeftTest{split.bin, static_cast<std::uint32_t>(dataset.n_bins(split.feature)) - 1u,
                  split.default_left ? 1u : 0u};
}

// Rows [begin, end) of `rows`: the left ones to left[0..], the right ones to
// right[0..], both in order; returns the left count. Both stores happen for
// every row, so the direction costs no branch.
template <class Bin>
std::size_t split_rows(const Bin* bins, const std::uint32_t* rows, std::size_t begin, std::size_t end,
                        LeftTest goes_left, std::uint32_t* left, std::uint32_t* right) {
  std::size_t n_left = 0;
  auto split_row = [&](std::size_t p) {
    const std::uint32_t r = rows[p];
    const std::uint32_t go = goes_left(bins[r]);
    left[n_left] = r;
    right[p - begin - n_left] = r;
    n_left += go;
  };
  // The next store's place waits on this row's bin, so without a prefetch
  // every miss on the (sparse) bins is paid in full, one after the other.
  const std::size_t stop = end > kPartitionPrefetch ? end - kPartitionPrefetch : 0;
  std::size_t p = begin;
  for (; p < stop; ++p) {
    __builtin_prefetch(bins + rows[p + kPartitionPrefetch], 0, 3);
    split_row(p);
  }
  for (; p < end; ++p) split_row(p);
  return n_left;
}

}  // namespace

RowListPool& row_lists() {
  thread_local RowListPool pool;
  return pool;
}

RowList RowListPool::take(std::size_t n) {
  std::size_t best = kept_.size();
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].capacity() >= n && (best == kept_.size() || kept_[i].capacity() < kept_[best].capacity())) best = i;
  }
  RowList out;
  if (best != kept_.size()) {
    out = std::move(kept_[best]);
    kept_[best] = std::move(kept_.back());
    kept_.pop_back();
  }
  out.resize(n);
  return out;
}

void RowListPool::give(RowList&& rows) {
  if (rows.capacity() == 0) return;
  if (kept_.size() == kMostLists) {
    const auto smallest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.capacity() < b.capacity();
    });
    if (smallest->capacity() >= rows.capacity()) {
      rows = RowList();
      return;
    }
    *smallest = std::move(rows);
  } else {
    kept_.push_back(std::move(rows));
  }
  rows = RowList();
}

void RowListPool::give_all(std::span<SplitInput> inputs) {
  for (SplitInput& input : inputs) give(std::move(input.rows));
}

RowList copy_rows(std::span<const std::uint32_t> rows) {
  RowList out = row_lists().take(rows.size());
  constexpr std::size_t kBlock = 65536;
  const std::uint32_t* const from = rows.data();
  std::uint32_t* const to = out.data();
  const std::size_t n = rows.size();
  parallel::for_each_index_sized((n + kBlock - 1) / kBlock, n, [=](std::size_t b) {
    const std::size_t begin = b * kBlock;
    std::copy(from + begin, from + std::min(n, begin + kBlock), to + begin);
  });
  return out;
}

// Worked example of RowPartition, with blocks of 4 rows (the real ones have
// thousands).
// Two jobs: parent A has rows [2 3 5 7 8 10] and sends its rows with bins
// at most 1 left; parent B has rows [0 1 4 6 9], sends bin 0 left and its
// missing values left too (rows 0 and 9 are missing).
//
//   block  job  parent positions  rows        left    right   n_left  scratch
//   0      A    [0, 4)            2 3 5 7     2 5     3 7     2       0
//   1      A    [4, 6)            8 10        8       10      1       4
//   2      B    [0, 4)            0 1 4 6     0 4     1 6     2       6
//   3      B    [4, 5)            9           9       -       1       10
//
// Pass 1 (split_block) writes each block's left rows to the left scratch
// list and its right rows to the right one, both from the block's scratch
// position on (the first block of B starts at 6, after the 6 rows of A).
// place() then sets the offsets, running sums of the counts over each job's
// blocks: block 1 writes its left rows from position 2 of A's left child
// (after block 0's two) and its right rows from position 2 of A's right
// child; block 3 writes from position 2 of B's left child. Pass 2
// (copy_block) copies the stretches there:
//   A left [2 5 8], A right [3 7 10], B left [0 4 9], B right [1 6].
// Each child keeps the parent's order, whatever the order the blocks ran in.

RowPartition& row_partition() {
  thread_local RowPartition partition;
  return partition;
}

void RowPartition::plan(const Dataset& dataset, std::span<const RowSplitJob> jobs) {
  dataset_ = &dataset;
  jobs_ = jobs;
  blocks_.clear();
  total_ = 0;
  for (const RowSplitJob& job : jobs) total_ += job.rows->size();
  const std::size_t threads = static_cast<std::size_t>(std::max(parallel::effective_threads(), 1));
  const std::size_t block_rows =
      std::clamp(total_ / (4 * threads) + 1, kPartitionMinBlockRows, kPartitionMaxBlockRows);
  std::size_t at = 0;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const std::size_t n = jobs[j].rows->size();
    for (std::size_t b = 0; b < n; b += block_rows) {
      blocks_.push_back(Block{j, b, std::min(b + block_rows, n), at + b});
    }
    at += n;
  }
  // A device-binned dataset downloads its host copy here, once, rather than
  // inside the passes.
  if (!blocks_.empty()) dataset.ensure_host_bins();
  if (scratch_size_ < total_) {
    left_.reset();
    right_.reset();
    scratch_size_ = 0;
    left_.reset(new std::uint32_t[total_]);
    right_.reset(new std::uint32_t[total_]);
    scratch_size_ = total_;
  }
}

void RowPartition::split_block(std::size_t i) {
  Block& block = blocks_[i];
  const RowSplitJob& job = jobs_[block.job];
  const LeftTest goes_left = left_test(*dataset_, *job.split);
  dataset_->visit_bins(job.split->feature, [&](auto bins) {
    block.n_left = split_rows(bins.data(), job.rows->data(), block.begin, block.end, goes_left,
                              left_.get() + block.scratch, right_.get() + block.scratch);
  });
}

void RowPartition::place() {
  // Write offsets: running counts over each job's blocks, in order. The left
  // child takes over the parent's storage (at least as long, so shrinking it
  // writes nothing).
  std::size_t i = 0;
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    const RowSplitJob& job = jobs_[j];
    std::size_t left_total = 0, right_total = 0;
    for (; i < blocks_.size() && blocks_[i].job == j; ++i) {
      Block& block = blocks_[i];
      block.left_offset = left_total;
      block.right_offset = right_total;
      left_total += block.n_left;
      right_total += (block.end - block.begin) - block.n_left;
    }
    if (job.left != job.rows) {
      *job.left = std::move(*job.rows);
      job.rows->clear();
    }
    job.left->resize(left_total);
    *job.right = row_lists().take(right_total);
  }
}

void RowPartition::pieces(std::size_t job, std::size_t side, std::size_t input,
                          std::vector<CpuHistogramEngine::RowPiece>& out) const {
  for (const Block& block : blocks_) {
    if (block.job != job) continue;
    const std::size_t n_left = block.n_left;
    if (side == 0) {
      if (n_left != 0) out.push_back({input, block.left_offset, left_.get() + block.scratch, n_left});
    } else {
      const std::size_t n_right = (block.end - block.begin) - n_left;
      if (n_right != 0) out.push_back({input, block.right_offset, right_.get() + block.scratch, n_right});
    }
  }
}

void RowPartition::copy_block(std::size_t i) {
  const Block& block = blocks_[i];
  const RowSplitJob& job = jobs_[block.job];
  const std::size_t n_right = (block.end - block.begin) - block.n_left;
  std::copy_n(left_.get() + block.scratch, block.n_left, job.left->data() + block.left_offset);
  std::copy_n(right_.get() + block.scratch, n_right, job.right->data() + block.right_offset);
}

void RowPartition::run(parallel::Team& team) {
  team.for_each_index(blocks(), [&](std::size_t i) { split_block(i); });
  team.serial([&] { place(); });
  team.for_each_index(blocks(), [&](std::size_t i) { copy_block(i); });
}

void partition_row_lists(const Dataset& dataset, std::span<const RowSplitJob> jobs) {
  RowPartition& partition = row_partition();
  partition.plan(dataset, jobs);
  parallel::in_one_team(partition.rows(), [&](parallel::Team& team) { partition.run(team); });
}

void commit_children(const Dataset& dataset, const TreeConfig& config, const InteractionGroups& groups,
                     LevelPlan& plan, std::vector<float>& covers, std::vector<SplitInput>& level,
                     std::vector<SplitInput>& scratch) {
  detail::Stopwatch watch;
  const auto count_of = [](const SplitInput& child) {
    // Children whose rows live on a device carry only their count.
    return child.rows.empty() ? static_cast<float>(static_cast<std::uint32_t>(child.sum_count))
                              : static_cast<float>(child.rows.size());
  };
  scratch.reserve(2 * plan.splits.size());
  for (DeferredSplit& d : plan.splits) {
    SplitInput& left = d.children.left;
    SplitInput& right = d.children.right;
    covers[d.left_id] = count_of(left);
    covers[d.right_id] = count_of(right);
    propagate_monotone_bounds(d.lower_bound, d.upper_bound, d.split, config, left, right);
    propagate_interaction_state(groups, d.path_features, d.split.feature, dataset.n_features(), left, right);
    scratch.push_back(std::move(left));
    scratch.push_back(std::move(right));
  }
  // The time of this step counts once, under "commit" (the level loop does
  // not time the call again).
  detail::add_lap<detail::GrowProfiler>(watch, &detail::GrowProfiler::commit);
  level.swap(scratch);
  row_lists().give_all(scratch);
  scratch.clear();
}

namespace {

// One node of the routing table of route_unsampled.
template <class Bin>
struct RouteNode {
  const Bin* column = nullptr;  // the split feature's bins; null for a leaf
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t bin = 0;
  std::uint32_t missing = 0;
  float value = 0.0f;
  bool default_left = false;
};

template <class Bin>
void route_with(const Dataset& dataset, const std::vector<DenseTree::Node>& nodes,
                const std::vector<std::uint16_t>& node_bins, std::span<const std::uint32_t> sampled,
                std::span<float> row_values, std::span<std::uint32_t> row_leaves) {
  thread_local std::vector<RouteNode<Bin>> table;
  table.assign(nodes.size(), RouteNode<Bin>{});
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const DenseTree::Node& node = nodes[n];
    RouteNode<Bin>& t = table[n];
    if (node.is_leaf()) {
      t.value = node.threshold_or_value;
      continue;
    }
    dataset.visit_bins(node.feature_id, [&](auto bins) {
      if constexpr (std::is_same_v<typename decltype(bins)::value_type, Bin>) t.column = bins.data();
    });
    t.left = node.left;
    t.right = node.right;
    t.bin = node_bins[n];
    t.missing = static_cast<std::uint32_t>(dataset.n_bins(node.feature_id)) - 1u;
    t.default_left = node.default_left;
  }
  const RouteNode<Bin>* const route = table.data();
  float* const values = row_values.data();
  std::uint32_t* const leaves = row_leaves.data();
  for_each_unsampled(dataset.n_rows(), sampled, [=](std::uint32_t row) {
    std::uint32_t n = 0;
    while (route[n].column != nullptr) {
      const RouteNode<Bin>& t = route[n];
      const std::uint32_t b = t.column[row];
      const bool left = b == t.missing ? t.default_left : b <= t.bin;
      n = left ? t.left : t.right;
    }
    values[row] = route[n].value;
    leaves[row] = n;
  });
}

// Features per block of the 8-bit row-major copy (see Dataset::row_major_bins).
constexpr std::size_t kRowMajorBlock = 2048;

// One node of route_all_rows' table. A row goes to left + 1 - go_left, with
// go_left = (bin of the row <= bin) | (bin of the row == missing_left): the
// split bin is always below the missing-value bin, and missing_left is that
// bin when missing values go left, else a value no bin has. A leaf points
// at itself (every bin is <= its bin), so every row takes the same number
// of steps. The bin of row r is at column[r * stride]: a 16-bit column
// (stride 1), or one feature's byte in the rows of the 8-bit row-major copy,
// where a row's steps all read the same few bytes and rows come in order.
//
// Worked example: node 0 splits feature 3 (9 bins, so bin 8 is missing)
// at bin 4 with missing values going left, into leaf 1 and node 2; node 2
// splits feature 1 at bin 0 with missing values going right, into leaves 3
// and 4. The table (kNever a value no bin has) and depth 2:
//   node  left  bin     missing_left
//   0     1     4       8
//   1     1     kNever  kNever        (leaf: back to itself)
//   2     3     0       kNever
//   3     3     kNever  kNever
//   4     4     kNever  kNever
// A row with feature 3 in bin 6 and feature 1 in bin 0: at node 0, 6 <= 4
// fails and 6 is not 8, so go_left = 0 and it moves to 1 + 1 - 0 = 2; at
// node 2, 0 <= 0 holds, so it moves to 3 + 1 - 1 = 3, leaf 3. A row missing
// feature 3 (bin 8) goes to node 1 on its first step and stays there on the
// second, as every bin is <= kNever.
template <class Bin>
struct StepNode {
  const Bin* column;
  std::uint32_t stride;
  std::uint32_t left;
  std::uint32_t bin;
  std::uint32_t missing_left;
};

template <class Bin>
void route_all_with(const Dataset& dataset, const std::vector<DenseTree::Node>& nodes,
                    const std::vector<std::uint16_t>& node_bins, std::span<float> row_values,
                    std::span<std::uint32_t> row_leaves) {
  constexpr std::uint32_t kNever = 0xFFFFFFFFu;
  thread_local std::vector<StepNode<Bin>> tl_table;
  thread_local std::vector<std::uint32_t> tl_depth;
  std::vector<StepNode<Bin>>& table = tl_table;
  std::vector<std::uint32_t>& depth_of = tl_depth;
  table.resize(nodes.size());
  depth_of.assign(nodes.size(), 0);
  const std::uint8_t* row_major = nullptr;
  if constexpr (std::is_same_v<Bin, std::uint8_t>) row_major = dataset.row_major_bins().data();
  const Bin* any_column = nullptr;
  std::uint32_t any_stride = 1;
  std::uint32_t depth = 0;
  // Children come after their parent in the node array, so one forward walk
  // sets every depth.
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const DenseTree::Node& node = nodes[n];
    StepNode<Bin>& t = table[n];
    const auto self = static_cast<std::uint32_t>(n);
    if (node.is_leaf()) {
      t = StepNode<Bin>{nullptr, 1, self, kNever, kNever};
      continue;
    }
    t.stride = 1;
    if constexpr (std::is_same_v<Bin, std::uint8_t>) {
      const std::size_t f = node.feature_id;
      const std::size_t base = f / kRowMajorBlock * kRowMajorBlock;
      t.column = row_major + dataset.n_rows() * base + (f - base);
      t.stride = static_cast<std::uint32_t>(std::min(dataset.n_features() - base, kRowMajorBlock));
    } else {
      dataset.visit_bins(node.feature_id, [&](auto bins) {
        if constexpr (std::is_same_v<typename decltype(bins)::value_type, Bin>) t.column = bins.data();
      });
    }
    any_column = t.column;
    any_stride = t.stride;
    // A split bin at or above the missing-value bin (never grown, but
    // possible in a hand-made table) sends every value bin left: the same
    // as the bin just below the missing one.
    const auto missing = static_cast<std::uint32_t>(dataset.n_bins(node.feature_id)) - 1u;
    t.left = node.left;
    t.bin = std::min<std::uint32_t>(node_bins[n], missing - 1u);
    t.missing_left = node.default_left ? missing : kNever;
    depth_of[node.left] = depth_of[n] + 1;
    depth_of[node.right] = depth_of[n] + 1;
    depth = std::max(depth, depth_of[n] + 1);
  }
  // 16-bit columns are read at the current row, all of the split features'
  // at once: each is fetched ahead of the walk, a cache line at a time.
  thread_local std::vector<const Bin*> tl_streams;
  std::vector<const Bin*>& streams = tl_streams;
  streams.clear();
  for (StepNode<Bin>& t : table) {
    if (t.column == nullptr) {
      t.column = any_column;
      t.stride = any_stride;
    } else if (t.stride == 1 && std::find(streams.begin(), streams.end(), t.column) == streams.end()) {
      streams.push_back(t.column);
    }
  }
  const StepNode<Bin>* const route = table.data();
  float* const values = row_values.data();
  std::uint32_t* const leaves = row_leaves.data();
  const std::size_t n_rows = dataset.n_rows();
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kLanes = 8;
  constexpr std::size_t kLineRows = 64 / sizeof(Bin);  // rows per cache line of a column
  constexpr std::size_t kAheadRows = 16 * kLineRows;
  const std::size_t blocks = (n_rows + kBlock - 1) / kBlock;
  // One stride for every node (16-bit columns, or an 8-bit dataset of at
  // most one feature block): each row's position is computed once and a step
  // reads its node's column there; otherwise a step multiplies.
  bool uniform = true;
  for (const StepNode<Bin>& t : table) uniform = uniform && t.stride == any_stride;
  const std::size_t stride = any_stride;
  const auto run = [&](auto same_stride) {
    constexpr bool kSame = decltype(same_stride)::value;
    const auto step = [route](std::uint32_t at, std::size_t row, std::size_t position) {
      const StepNode<Bin>& t = route[at];
      const std::uint32_t b = t.column[kSame ? position : row * t.stride];
      const std::uint32_t go_left =
          static_cast<std::uint32_t>(b <= t.bin) | static_cast<std::uint32_t>(b == t.missing_left);
      return t.left + 1u - go_left;
    };
    parallel::for_each_index_sized(blocks, n_rows * (depth + 1), [&](std::size_t k) {
      const std::size_t begin = k * kBlock;
      const std::size_t end = std::min(n_rows, begin + kBlock);
      std::size_t r = begin;
      // Rows side by side, so their independent walks overlap.
      for (; r + kLanes <= end; r += kLanes) {
        if (!streams.empty() && r % kLineRows == 0) {
          for (const Bin* column : streams) __builtin_prefetch(column + r + kAheadRows, 0, 1);
        }
        std::uint32_t at[kLanes] = {};
        for (std::uint32_t d = 0; d < depth; ++d) {
          for (std::size_t j = 0; j < kLanes; ++j) at[j] = step(at[j], r + j, (r + j) * stride);
        }
        for (std::size_t j = 0; j < kLanes; ++j) {
          values[r + j] = nodes[at[j]].threshold_or_value;
          leaves[r + j] = at[j];
        }
      }
      for (; r < end; ++r) {
        std::uint32_t at = 0;
        for (std::uint32_t d = 0; d < depth; ++d) at = step(at, r, r * stride);
        values[r] = nodes[at].threshold_or_value;
        leaves[r] = at;
      }
    });
  };
  if (uniform) {
    run(std::true_type{});
  } else {
    run(std::false_type{});
  }
}

}  // namespace

void route_all_rows(const Dataset& dataset, const std::vector<DenseTree::Node>& nodes,
                    const std::vector<std::uint16_t>& node_bins, std::span<float> row_values,
                    std::span<std::uint32_t> row_leaves) {
  if (dataset.n_rows() == 0) return;
  dataset.ensure_host_bins();
  // A split on a feature whose only bin is the missing one has no bin rule
  // the table can hold: such a table takes the plain walk.
  for (const DenseTree::Node& node : nodes) {
    if (!node.is_leaf() && dataset.n_bins(node.feature_id) < 2) {
      route_unsampled(dataset, nodes, node_bins, {}, row_values, row_leaves);
      return;
    }
  }
  if (dataset.u8_bins) {
    route_all_with<std::uint8_t>(dataset, nodes, node_bins, row_values, row_leaves);
  } else {
    route_all_with<std::uint16_t>(dataset, nodes, node_bins, row_values, row_leaves);
  }
}

void route_unsampled(const Dataset& dataset, const std::vector<DenseTree::Node>& nodes,
                     const std::vector<std::uint16_t>& node_bins, std::span<const std::uint32_t> sampled,
                     std::span<float> row_values, std::span<std::uint32_t> row_leaves) {
  if (dataset.n_rows() == sampled.size()) return;
  if (dataset.u8_bins) {
    route_with<std::uint8_t>(dataset, nodes, node_bins, sampled, row_values, row_leaves);
  } else {
    route_with<std::uint16_t>(dataset, nodes, node_bins, sampled, row_values, row_leaves);
  }
}

}  // namespace tavrel::grower_detail
