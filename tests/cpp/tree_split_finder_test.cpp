#include "tree/split_finder.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data_test_util.hpp"

namespace {

using tavrel::HistCell;
using tavrel::Histogram;
using tavrel::HistogramLevelSplitFinder;
using tavrel::HistogramNodeSplitFinder;
using tavrel::SplitInput;
using tavrel::SplitOutput;
using tavrel::TreeConfig;
using tavrel::test::ThreadsGuard;

Histogram hist(const std::vector<HistCell>& cells) {
  Histogram h(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) h[i] = cells[i];
  return h;
}

// A node whose features have the given cells ({} = not sampled), with
// `n_rows` placeholder rows and totals from its first histogram.
SplitInput node(const std::vector<std::vector<HistCell>>& features, std::size_t n_rows = 100) {
  SplitInput in;
  for (const auto& cells : features) in.histograms.push_back(hist(cells));
  in.rows.resize(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) in.rows[i] = static_cast<std::uint32_t>(i);
  return in;
}

TreeConfig plain_config() {
  TreeConfig c;
  c.min_child_hess = 0.0f;
  c.min_gain_to_split = 0.0f;
  c.lambda_l2 = 1.0f;
  c.lambda_l1 = 0.0f;
  c.min_data_in_leaf = 0;
  return c;
}

void expect_split(const SplitOutput& s, double gain, std::uint32_t feature, std::uint16_t bin, bool default_left) {
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.gain, gain);
  EXPECT_EQ(s.feature, feature);
  EXPECT_EQ(s.bin, bin);
  EXPECT_EQ(s.default_left, default_left);
}

void expect_no_split(const SplitOutput& s) {
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(s.gain, 0.0);
  EXPECT_EQ(s.feature, 0u);
  EXPECT_EQ(s.bin, 0u);
  EXPECT_TRUE(s.default_left);
}

// Two value bins with opposite gradients and an empty third value bin and
// missing bin: the best split is bin 0 with gain 16/3 + 16/3 (parent 0).
const std::vector<HistCell> kOpposite = {{-4, 2}, {4, 2}, {0, 0}, {0, 0}};

TEST(SplitArithmetic, SoftThresholdScoreAndOutput) {
  EXPECT_EQ(tavrel::soft_threshold(1.5, 2.0), 0.0);
  EXPECT_EQ(tavrel::soft_threshold(-1.5, 2.0), 0.0);
  EXPECT_EQ(tavrel::soft_threshold(3.0, 2.0), 1.0);
  EXPECT_EQ(tavrel::soft_threshold(-3.0, 2.0), -1.0);
  EXPECT_EQ(tavrel::split_score(1.5, 1.0, 2.0, 1.0), 0.0);
  EXPECT_EQ(tavrel::split_score(3.0, 1.0, 2.0, 1.0), 0.5);
  // No curvature (H + l2 <= 0): 0, not the inf of a residue over 0 or 0/0.
  EXPECT_EQ(tavrel::split_score(1.2e-7, 0.0, 0.0, 0.0), 0.0);
  EXPECT_EQ(tavrel::split_score(0.0, 0.0, 0.0, 0.0), 0.0);
  EXPECT_EQ(tavrel::split_score(3.0, -1.0, 0.0, 0.5), 0.0);
  EXPECT_TRUE(std::isnan(tavrel::split_score(1.0, std::nan(""), 0.0, 1.0)));
  EXPECT_EQ(tavrel::leaf_output(1.5, 1.0, 2.0, 1.0), 0.0);
  EXPECT_EQ(tavrel::leaf_output(3.0, 1.0, 2.0, 1.0), -0.5);
  EXPECT_EQ(tavrel::leaf_output(-4.0, 3.0, 0.0, 1.0), 1.0);
  // Nothing to fit and no curvature: 0, not NaN.
  EXPECT_EQ(tavrel::leaf_output(0.0, 0.0, 0.0, 0.0), 0.0);
  EXPECT_EQ(tavrel::leaf_output(1.0, -1.0, 2.0, 1.0), 0.0);
  // A NaN value survives the clamp; others are clamped.
  EXPECT_TRUE(std::isnan(tavrel::clamp_output(std::nan(""), 0.0, 1.0)));
  EXPECT_EQ(tavrel::clamp_output(-1.0, 0.0, 0.5), 0.0);
  EXPECT_EQ(tavrel::clamp_output(2.0, 0.0, 0.5), 0.5);
}

// A stored gain is the double rounded to float, held at the largest
// float's magnitude where rounding would give infinity.
TEST(SplitArithmetic, StoredGainSaturates) {
  const double largest = std::numeric_limits<float>::max();
  // Half a float ulp above the largest float, less one double ulp: rounds down.
  const double last_rounding_down = largest + std::ldexp(1.0, 103) - std::ldexp(1.0, 75);
  const struct {
    double gain;
    float stored;
  } cases[] = {
      {2.5, 2.5f},
      {0.1, 0.1f},
      {largest, FLT_MAX},
      {last_rounding_down, FLT_MAX},
      {1e39, FLT_MAX},
      {4e300, FLT_MAX},
      {std::numeric_limits<double>::infinity(), FLT_MAX},
      {-1e39, -FLT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    EXPECT_EQ(tavrel::stored_gain(c.gain), c.stored);
  }
}

TEST(SplitArithmetic, NodeTotalsRule) {
  SplitInput in = node({{}, {{1.0f, 2.0f}, {0.5f, 0.25f}, {0.125f, 0.0f}}, {{9, 9}, {9, 9}, {9, 9}}});
  HistCell t = tavrel::node_totals(in);
  EXPECT_EQ(t.grad, 1.625f);  // first non-empty histogram, feature 1
  EXPECT_EQ(t.hess, 2.25f);
  in.sum_grad = -3.0f;
  in.sum_hess = 7.0f;
  in.sum_count = 5;
  t = tavrel::node_totals(in);
  EXPECT_EQ(t.grad, -3.0f);
  EXPECT_EQ(t.hess, 7.0f);
  const SplitInput none = node({{}, {}});
  t = tavrel::node_totals(none);
  EXPECT_EQ(t.grad, 0.0f);
  EXPECT_EQ(t.hess, 0.0f);
}

TEST(NodeSplitFinder, ExactGainOnHandFixture) {
  const SplitInput in = node({kOpposite});
  // Missing-left and missing-right tie at bin 0: missing-left wins.
  expect_split(HistogramNodeSplitFinder::find(in, plain_config()), 16.0 / 3.0 + 16.0 / 3.0, 0, 0, true);
}

TEST(NodeSplitFinder, NoSplitCases) {
  TreeConfig cfg = plain_config();
  expect_no_split(HistogramNodeSplitFinder::find(SplitInput{}, cfg));  // no histograms

  cfg.min_data_in_leaf = 3;
  expect_no_split(HistogramNodeSplitFinder::find(node({kOpposite}, 5), cfg));  // 5 < 2 * 3
  expect_split(HistogramNodeSplitFinder::find(node({kOpposite}, 6), cfg), 32.0 / 3.0, 0, 0, true);

  // With min_data_in_leaf 0 a node without rows is scanned, and finds nothing.
  cfg.min_data_in_leaf = 0;
  expect_no_split(HistogramNodeSplitFinder::find(node({{{0, 0}, {0, 0}, {0, 0}}}, 0), cfg));

  // A single value bin (two cells), an unsampled feature and a masked one never split.
  SplitInput masked = node({{}, {{-4, 2}, {4, 2}}, kOpposite});
  masked.allowed_features = {1, 1, 0};
  expect_no_split(HistogramNodeSplitFinder::find(masked, cfg));
  masked.allowed_features = {0, 0, 1};
  expect_split(HistogramNodeSplitFinder::find(masked, cfg), 32.0 / 3.0, 2, 0, true);

  // min_gain_to_split above every gain; and all gains <= 0.
  cfg.min_gain_to_split = 11.0f;
  expect_no_split(HistogramNodeSplitFinder::find(node({kOpposite}), cfg));
  cfg.min_gain_to_split = -100.0f;
  expect_no_split(HistogramNodeSplitFinder::find(node({{{1, 1}, {1, 1}, {1, 1}, {0, 0}}}), cfg));
}

TEST(NodeSplitFinder, MinGainIsInclusive) {
  TreeConfig cfg = plain_config();
  // A gain that is exactly a float: parent (G=0) 0, children 4/1 + 4/1 = 8 with l2 = 0.
  cfg.lambda_l2 = 0.0f;
  const SplitInput in = node({{{-2, 1}, {2, 1}, {0, 0}, {0, 0}}});
  cfg.min_gain_to_split = 8.0f;
  expect_split(HistogramNodeSplitFinder::find(in, cfg), 8.0, 0, 0, true);
  cfg.min_gain_to_split = 8.0001f;
  expect_no_split(HistogramNodeSplitFinder::find(in, cfg));
}

TEST(NodeSplitFinder, TieBreaks) {
  const TreeConfig cfg = plain_config();
  // Same best gain on features 1 and 2: the lower feature wins.
  expect_split(HistogramNodeSplitFinder::find(node({{}, kOpposite, kOpposite}), cfg), 32.0 / 3.0, 1, 0, true);
  // Within a feature, equal gains at bins 0 and 2 (mirror image): the lower bin wins.
  const std::vector<HistCell> mirror = {{-4, 2}, {0, 0}, {4, 2}, {0, 0}, {0, 0}};
  // bin 0: left (-4,2) right (4,2); bin 1 the same; bin 2: right empty, gain 0.
  expect_split(HistogramNodeSplitFinder::find(node({mirror}), cfg), 32.0 / 3.0, 0, 0, true);
  // A missing bin that helps on the right makes missing-right strictly better.
  const std::vector<HistCell> miss_right = {{-4, 2}, {2, 1}, {0, 0}, {2, 1}};
  const SplitOutput s = HistogramNodeSplitFinder::find(node({miss_right}), cfg);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.bin, 0u);
  EXPECT_FALSE(s.default_left);
  EXPECT_EQ(s.gain, 16.0 / 3.0 + 16.0 / 3.0);
}

TEST(NodeSplitFinder, MinChildHessBoundary) {
  TreeConfig cfg = plain_config();
  cfg.min_child_hess = 1.0f;
  // Left child hessian exactly 1.0 passes...
  SplitInput ok = node({{{-4, 1.0f}, {4, 3}, {0, 0}, {0, 0}}});
  EXPECT_TRUE(HistogramNodeSplitFinder::find(ok, cfg).valid);
  // ... 0.999 does not (bin 0 is the only candidate with a non-empty right).
  SplitInput low = node({{{-4, 0.999f}, {4, 3}, {0, 0}, {0, 0}}});
  expect_no_split(HistogramNodeSplitFinder::find(low, cfg));
}

TEST(NodeSplitFinder, L1ThresholdInGain) {
  TreeConfig cfg = plain_config();
  cfg.lambda_l1 = 2.0f;
  // Children gradients -3 and 3 (T = -1 and 1), hessians 1: 1/2 + 1/2; parent 0.
  expect_split(HistogramNodeSplitFinder::find(node({{{-3, 1}, {3, 1}, {0, 0}, {0, 0}}}), cfg), 1.0, 0, 0, true);
  // Children gradients -1.5 and 1.5: both soft-thresholded to 0, no gain.
  expect_no_split(HistogramNodeSplitFinder::find(node({{{-1.5f, 1}, {1.5f, 1}, {0, 0}, {0, 0}}}), cfg));
}

TEST(NodeSplitFinder, MonotoneConstraint) {
  TreeConfig cfg = plain_config();
  // Feature 0: best split puts negative gradients (positive outputs) left,
  // so outputs decrease left to right. Feature 1: a weaker increasing split.
  const std::vector<HistCell> decreasing = {{-4, 2}, {4, 2}, {0, 0}, {0, 0}};
  const std::vector<HistCell> increasing = {{1, 2}, {-1, 2}, {0, 0}, {0, 0}};
  expect_split(HistogramNodeSplitFinder::find(node({decreasing, increasing}), cfg), 32.0 / 3.0, 0, 0, true);
  cfg.monotone_constraints = {1, 1};
  const SplitOutput s = HistogramNodeSplitFinder::find(node({decreasing, increasing}), cfg);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.feature, 1u);
  EXPECT_EQ(s.gain, 1.0 / 3.0 + 1.0 / 3.0);
  // With bounds [0, 0] both outputs clamp to 0 and every candidate passes.
  SplitInput bounded = node({decreasing, increasing});
  bounded.lower_bound = 0.0;
  bounded.upper_bound = 0.0;
  expect_split(HistogramNodeSplitFinder::find(bounded, cfg), 32.0 / 3.0, 0, 0, true);
  // -1 admits the decreasing split again; a list shorter than the features means 0.
  cfg.monotone_constraints = {-1};
  expect_split(HistogramNodeSplitFinder::find(node({decreasing, increasing}), cfg), 32.0 / 3.0, 0, 0, true);
}

TEST(LevelSplitFinder, SumsGainsOverNodes) {
  TreeConfig cfg = plain_config();
  expect_no_split(HistogramLevelSplitFinder::find({}, cfg));

  cfg.min_child_hess = 1.0f;
  // Node 0 splits well at bin 0; node 1's children fail the hessian test at
  // every candidate and contribute their parent score, i.e. no gain.
  std::vector<SplitInput> level;
  level.push_back(node({kOpposite}));
  level.push_back(node({{{-1, 0.5f}, {1, 0.25f}, {0, 0}, {0, 0}}}));
  expect_split(HistogramLevelSplitFinder::find(level, cfg), 32.0 / 3.0, 0, 0, true);

  // Ignores row counts, masks and monotone constraints.
  cfg.min_child_hess = 0.0f;
  cfg.min_data_in_leaf = 200;
  cfg.monotone_constraints = {1};
  level[0].allowed_features = {0};
  level[1] = node({kOpposite});
  expect_split(HistogramLevelSplitFinder::find(level, cfg), 64.0 / 3.0, 0, 0, true);
}

TEST(SplitFinders, ChildrenWithoutCurvatureAreRefused) {
  // lambda_l2 = 0. Bin 2 holds rows without hessian (G 3, H 0): at bin 1 the
  // child of bin 2 has no curvature, and its score 9/0 would win. Refused,
  // as by any positive min_child_hess, bin 0 wins: 8 + 49/2 - 9/4.
  TreeConfig cfg = plain_config();
  cfg.lambda_l2 = 0.0f;
  const std::vector<HistCell> cells = {{-4, 2}, {4, 2}, {3, 0}, {0, 0}};
  // A node whose rows have no hessian at all scores 0 and cannot split.
  const std::vector<HistCell> flat = {{2, 0}, {-1, 0}, {0, 0}, {0, 0}};
  for (const float mch : {0.0f, 1e-9f}) {
    SCOPED_TRACE(mch);
    cfg.min_child_hess = mch;
    expect_split(HistogramNodeSplitFinder::find(node({cells}), cfg), 30.25, 0, 0, true);
    expect_no_split(HistogramNodeSplitFinder::find(node({flat}), cfg));
    // The level adds nothing for the node without curvature and for one
    // without rows (no histograms, its score 0 rather than 0/0).
    std::vector<SplitInput> level;
    level.push_back(node({cells}));
    level.push_back(node({flat}));
    level.push_back(SplitInput{});
    expect_split(HistogramLevelSplitFinder::find(level, cfg), 30.25, 0, 0, true);
  }
}

TEST(LevelSplitFinder, PrefixSumsRoundedToFloat) {
  // Cells whose double prefix is not a float: the level finder rounds the
  // prefix to float, the node finder does not, so their gains differ.
  TreeConfig cfg = plain_config();
  const std::vector<HistCell> cells = {{1.0f, 1.0f}, {1e-9f, 1.0f}, {-3.0f, 1.0f}, {0, 0}, {0, 0}};
  std::vector<SplitInput> level;
  level.push_back(node({cells}));
  const SplitOutput lv = HistogramLevelSplitFinder::find(level, cfg);
  const SplitOutput nd = HistogramNodeSplitFinder::find(level[0], cfg);
  ASSERT_TRUE(lv.valid);
  ASSERT_TRUE(nd.valid);
  EXPECT_EQ(lv.bin, 1u);
  EXPECT_EQ(nd.bin, 1u);
  // Level: GL = float(1 + 1e-9) = 1 exactly.
  const double G = static_cast<float>(1.0 + static_cast<double>(1e-9f) - 3.0);
  const double parent = G * G / (3.0 + 1.0);
  const double gnm = G;
  const double lvl = (gnm - 1.0) * (gnm - 1.0) / (1.0 + 1.0) + 1.0 * 1.0 / (2.0 + 1.0) - parent;
  EXPECT_EQ(lv.gain, lvl);
  EXPECT_NE(lv.gain, nd.gain);
}

// ---- Reference implementations written straight from the rules, scalar ----

double ref_t(double g, double l1) { return g > l1 ? g - l1 : (g < -l1 ? g + l1 : 0.0); }
// Without curvature (H + l2 <= 0) a node scores 0 and a child is refused.
double ref_score(double g, double h, double l1, double l2) {
  return h + l2 <= 0.0 ? 0.0 : ref_t(g, l1) * ref_t(g, l1) / (h + l2);
}
bool ref_refused(double lh, double rh, double mch, double l2) {
  return mch > lh || mch > rh || lh + l2 <= 0.0 || rh + l2 <= 0.0;
}
double ref_out(double g, double h, double l1, double l2) {
  const double t = ref_t(g, l1), d = h + l2;
  if (t == 0.0 && d == 0.0) return 0.0;
  return -t / d;
}
double ref_clamp(double v, double lo, double hi) { return v < lo ? lo : (hi < v ? hi : v); }

SplitOutput ref_node(const SplitInput& in, const TreeConfig& c) {
  SplitOutput best;
  if (in.histograms.empty() || in.rows.size() < 2u * c.min_data_in_leaf) return best;
  const HistCell tot = tavrel::node_totals(in);
  const double l1 = c.lambda_l1, l2 = c.lambda_l2, mch = c.min_child_hess, mg = c.min_gain_to_split;
  const double parent = ref_score(tot.grad, tot.hess, l1, l2);
  for (std::size_t f = 0; f < in.histograms.size(); ++f) {
    const Histogram& h = in.histograms[f];
    if (h.size() < 3) continue;
    if (!in.allowed_features.empty() && !in.allowed_features[f]) continue;
    const int cons = f < c.monotone_constraints.size() ? c.monotone_constraints[f] : 0;
    const std::size_t n = h.size();
    const double gm = h[n - 1].grad, hm = h[n - 1].hess;
    const double gnm = static_cast<float>(tot.grad - h[n - 1].grad);
    const double hnm = static_cast<float>(tot.hess - h[n - 1].hess);
    SplitOutput slot;
    double GL = 0, HL = 0;
    for (std::size_t j = 0; j + 2 < n; ++j) {
      GL += h[j].grad;
      HL += h[j].hess;
      for (int side = 0; side < 2; ++side) {
        const double lg = side == 0 ? GL + gm : GL, lh = side == 0 ? HL + hm : HL;
        const double rg = side == 0 ? gnm - GL : gnm - GL + gm, rh = side == 0 ? hnm - HL : hnm - HL + hm;
        if (ref_refused(lh, rh, mch, l2)) continue;
        if (cons != 0) {
          const double vl = ref_clamp(ref_out(lg, lh, l1, l2), in.lower_bound, in.upper_bound);
          const double vr = ref_clamp(ref_out(rg, rh, l1, l2), in.lower_bound, in.upper_bound);
          if ((vr - vl) * cons < 0) continue;
        }
        const double gain = ref_score(rg, rh, l1, l2) + ref_score(lg, lh, l1, l2) - parent;
        if (gain > slot.gain && gain >= mg) {
          slot = SplitOutput{gain, static_cast<std::uint32_t>(f), static_cast<std::uint16_t>(j), side == 0, true};
        }
      }
    }
    if (slot.valid && slot.gain > best.gain) best = slot;
  }
  return best;
}

SplitOutput ref_level(const std::vector<SplitInput>& level, const TreeConfig& c) {
  SplitOutput best;
  if (level.empty()) return best;
  const double l1 = c.lambda_l1, l2 = c.lambda_l2, mch = c.min_child_hess, mg = c.min_gain_to_split;
  for (std::size_t f = 0; f < level[0].histograms.size(); ++f) {
    const std::size_t n = level[0].histograms[f].size();
    if (n < 3) continue;
    const Histogram zeros(n);  // the cells of a node without rows
    SplitOutput slot;
    for (std::size_t j = 0; j + 2 < n; ++j) {
      for (int side = 0; side < 2; ++side) {
        double S = 0, P = 0;
        for (const SplitInput& in : level) {
          const HistCell tot = tavrel::node_totals(in);
          const Histogram& h = in.histograms.empty() ? zeros : in.histograms[f];
          double g = 0, s = 0;
          for (std::size_t i = 0; i <= j; ++i) {
            g += h[i].grad;
            s += h[i].hess;
          }
          const double GL = static_cast<float>(g), HL = static_cast<float>(s);
          const double gm = h[n - 1].grad, hm = h[n - 1].hess;
          const double gnm = static_cast<float>(tot.grad - h[n - 1].grad);
          const double hnm = static_cast<float>(tot.hess - h[n - 1].hess);
          const double parent = ref_score(tot.grad, tot.hess, l1, l2);
          P += parent;
          const double lg = side == 0 ? GL + gm : GL, lh = side == 0 ? HL + hm : HL;
          const double rg = side == 0 ? gnm - GL : gnm - GL + gm, rh = side == 0 ? hnm - HL : hnm - HL + hm;
          S += ref_refused(lh, rh, mch, l2) ? parent : ref_score(rg, rh, l1, l2) + ref_score(lg, lh, l1, l2);
        }
        const double gain = S - P;
        if (gain > slot.gain && gain >= mg) {
          slot = SplitOutput{gain, static_cast<std::uint32_t>(f), static_cast<std::uint16_t>(j), side == 0, true};
        }
      }
    }
    if (slot.valid && slot.gain > best.gain) best = slot;
  }
  return best;
}

// Random nodes: mixed bin counts (odd and even candidate counts), unsampled
// features, sparse bins and gradients on a coarse grid so that ties occur.
SplitInput random_node(std::mt19937& rng, const std::vector<std::size_t>& bins) {
  SplitInput in;
  std::uniform_int_distribution<int> grad(-6, 6), hess(0, 4), empty(0, 3);
  for (std::size_t n : bins) {
    std::vector<HistCell> cells(n);
    if (n > 0) {
      for (HistCell& c : cells) {
        if (empty(rng) == 0) continue;
        c = HistCell{0.5f * static_cast<float>(grad(rng)), 0.25f * static_cast<float>(hess(rng))};
      }
    }
    in.histograms.push_back(hist(cells));
  }
  in.rows.resize(50);
  return in;
}

TEST(NodeSplitFinder, MatchesScalarReference) {
  std::mt19937 rng(12345);
  const std::vector<std::size_t> bins = {0, 3, 4, 7, 2, 12, 33, 0, 256, 5};
  std::uniform_int_distribution<int> mono(-1, 1);
  int valid = 0;
  for (int trial = 0; trial < 300; ++trial) {
    TreeConfig cfg = plain_config();
    cfg.lambda_l1 = (trial % 3 == 0) ? 0.75f : 0.0f;
    cfg.lambda_l2 = (trial % 4 == 0) ? 0.0f : 1.0f;
    cfg.min_child_hess = (trial % 5 == 0) ? 0.5f : 0.0f;
    cfg.min_gain_to_split = (trial % 7 == 0) ? 2.0f : 0.0f;
    if (trial % 2 == 1) {
      for (std::size_t f = 0; f < 8; ++f) cfg.monotone_constraints.push_back(mono(rng));
    }
    SplitInput in = random_node(rng, bins);
    if (trial % 6 == 1) {
      in.lower_bound = -0.5;
      in.upper_bound = 0.75;
    }
    if (trial % 9 == 2) in.allowed_features = {1, 0, 1, 1, 0, 1, 1, 1, 1, 0};
    if (trial % 2 == 0) {
      in.sum_grad = 1.5f;
      in.sum_hess = 40.0f;
      in.sum_count = 50;
    }
    const SplitOutput want = ref_node(in, cfg);
    valid += want.valid;
    for (int threads : {1, 3, 8}) {
      ThreadsGuard s(threads);
      const SplitOutput got = HistogramNodeSplitFinder::find(in, cfg);
      ASSERT_EQ(got.valid, want.valid) << trial;
      ASSERT_EQ(got.gain, want.gain) << trial;
      ASSERT_EQ(got.feature, want.feature) << trial;
      ASSERT_EQ(got.bin, want.bin) << trial;
      ASSERT_EQ(got.default_left, want.default_left) << trial;
    }
  }
  EXPECT_GT(valid, 100);
}

TEST(LevelSplitFinder, MatchesScalarReference) {
  std::mt19937 rng(777);
  const std::vector<std::size_t> bins = {3, 0, 6, 2, 17, 40};
  int valid = 0;
  for (int trial = 0; trial < 150; ++trial) {
    TreeConfig cfg = plain_config();
    cfg.lambda_l1 = (trial % 3 == 0) ? 0.5f : 0.0f;
    cfg.min_child_hess = (trial % 4 == 0) ? 0.75f : 0.0f;
    cfg.min_gain_to_split = (trial % 5 == 0) ? 1.0f : 0.0f;
    cfg.lambda_l2 = (trial % 6 < 2) ? 0.0f : 1.0f;
    std::vector<SplitInput> level;
    const int n_nodes = 1 + trial % 5;
    for (int k = 0; k < n_nodes; ++k) level.push_back(random_node(rng, bins));
    // Some levels hold nodes without rows (no histograms, no totals).
    if (trial % 7 < 3) level.insert(level.begin() + 1, SplitInput{});
    const SplitOutput want = ref_level(level, cfg);
    valid += want.valid;
    for (int threads : {1, 8}) {
      ThreadsGuard s(threads);
      const SplitOutput got = HistogramLevelSplitFinder::find(level, cfg);
      ASSERT_EQ(got.valid, want.valid) << trial;
      ASSERT_EQ(got.gain, want.gain) << trial;
      ASSERT_EQ(got.feature, want.feature) << trial;
      ASSERT_EQ(got.bin, want.bin) << trial;
      ASSERT_EQ(got.default_left, want.default_left) << trial;
    }
  }
  EXPECT_GT(valid, 50);
}

}  // namespace
