#include "tree/grower_steps.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/numbers.hpp"
#include "common/random.hpp"

namespace tavrel::grower_detail {

std::vector<std::uint32_t> sample_features(std::size_t n_features, float fraction, std::mt19937& rng) {
  std::vector<std::uint32_t> out;
  if (n_features == 0) return out;
  // A NaN fraction would otherwise reach an undefined float-to-count
  // conversion; refuse it whatever the dataset's width.
  if (std::isnan(fraction)) {
    throw ConfigError("tree.feature_fraction must be a number (got " + format_shortest(fraction) + ")");
  }
  if (n_features == 1 || fraction >= 1.0f) {
    out.resize(n_features);
    std::iota(out.begin(), out.end(), 0u);
    return out;
  }
  const float want = std::ceil(fraction * static_cast<float>(n_features));
  if (want < 0.0f) {
    throw ConfigError("tree.feature_fraction must be > -1/n_features (got " + format_shortest(fraction) +
                      " with " + std::to_string(n_features) + " features)");
  }
  std::size_t k = static_cast<std::size_t>(want);
  if (k < 1) k = 1;
  out.reserve(std::min(k, n_features));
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

InteractionGroups parse_interaction_groups(const TreeConfig& config) {
  InteractionGroups groups;
  for (const std::string& text : config.interaction_constraints) {
    std::vector<std::uint32_t> group;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find_first_of(",+", start);
      if (end == std::string::npos) end = text.size();
      if (end > start) group.push_back(parse_feature_id(std::string_view(text).substr(start, end - start)));
      start = end + 1;
    }
    if (group.empty()) continue;
    std::sort(group.begin(), group.end());
    groups.push_back(std::move(group));
  }
  return groups;
}

void finalize_as_leaf(std::vector<DenseTree::Node>& nodes, const SplitInput& input, const TreeConfig& config,
                      std::size_t& n_leaves, std::span<float> row_values, std::span<std::uint32_t> row_leaves) {
  const float value = node_leaf_value(input, config);
  const std::uint32_t id = input.node_id;
  nodes[id] = DenseTree::Node{kLeafFeature, value, 0, 0, false};
  const std::uint32_t* rows = input.rows.data();
  float* values = row_values.data();
  std::uint32_t* leaves = row_leaves.data();
  parallel::for_each_index(input.rows.size(), [&](std::size_t i) {
    const std::uint32_t r = rows[i];
    values[r] = value;
    leaves[r] = id;
  });
  n_leaves += 1;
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
  const double l1 = config.lambda_l1, l2 = config.lambda_l2;
  const HistCell lt = node_totals(left);
  const HistCell rt = node_totals(right);
  const double vl = clamp_output(leaf_output(lt.grad, lt.hess, l1, l2), lower, upper);
  const double vr = clamp_output(leaf_output(rt.grad, rt.hess, l1, l2), lower, upper);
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

}  // namespace tavrel::grower_detail
