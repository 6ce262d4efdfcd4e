#include "booster/prediction.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "booster/contributions.hpp"
#include "booster/ibooster.hpp"
#include "booster/leaf_indices.hpp"
#include "common/interruption.hpp"
#include "common/parallel.hpp"

namespace {

using tavrel::DenseTree;
using tavrel::FeatureMatrix;
using tavrel::ObliviousTree;
using tavrel::internal::predict_raw;
using tavrel::internal::predict_staged_raw;
using tavrel::internal::required_columns;
using Node = DenseTree::Node;
using Split = ObliviousTree::LevelSplit;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint32_t kLeaf = tavrel::kLeafFeature;
constexpr float kSentinel = -12345.5f;

class ThreadSetting {
 public:
  explicit ThreadSetting(std::int32_t n) : saved_(tavrel::parallel::requested_threads.load()) {
    tavrel::parallel::requested_threads.store(n);
  }
  ~ThreadSetting() { tavrel::parallel::requested_threads.store(saved_); }

 private:
  std::int32_t saved_;
};

// Five rows over three features: a value equal to a threshold (row 0) and
// NaN in each feature (rows 1, 3, 4).
const std::vector<float> kX = {
    0.5f, 7.0f,  1.0f,  //
    kNaN, 0.0f,  3.0f,  //
    2.0f, -1.0f, 2.0f,  //
    -1.0f, kNaN, 5.0f,  //
    3.0f, 3.0f,  kNaN,
};
FeatureMatrix x5() { return FeatureMatrix(kX.data(), 5, 3); }

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Per tree kind: hand-built trees with their exact scores, and generators.
template <class Tree>
struct Kind;

template <>
struct Kind<DenseTree> {
  static DenseTree constant(float v) { return DenseTree({Node{kLeaf, v, 0, 0, false}}, {0, 1}, {0.0f}, {}); }
  static DenseTree stump(std::uint32_t f, float thr, bool default_left, float left, float right) {
    return DenseTree({Node{f, thr, 1, 2, default_left}, Node{kLeaf, left, 0, 0, false},
                      Node{kLeaf, right, 0, 0, false}},
                     {1, 2}, {1.0f, 0.0f, 0.0f}, {});
  }
  // A: f0 <= 0.5 (NaN left) ? 1 : (f2 <= 2 (NaN right) ? 2 : 4)   -> {1, 1, 2, 1, 4}
  // B: a root leaf 0.25                                            -> 0.25 everywhere
  // C: f1 <= 0 (NaN right) ? -0.5 : 8                              -> {8, -0.5, -0.5, 8, 8}
  static std::vector<DenseTree> hand_trees() {
    DenseTree a({Node{0, 0.5f, 1, 2, true}, Node{kLeaf, 1.0f, 0, 0, false}, Node{2, 2.0f, 3, 4, false},
                 Node{kLeaf, 2.0f, 0, 0, false}, Node{kLeaf, 4.0f, 0, 0, false}},
                {2, 3}, {1.0f, 0.0f, 1.0f, 0.0f, 0.0f}, {});
    return {a, constant(0.25f), stump(1, 0.0f, false, -0.5f, 8.0f)};
  }
  static constexpr float kRate = 0.5f;
  static constexpr float kInit = 1.0f;
  // expected[k]: scores over the first k trees.
  static std::vector<std::vector<float>> expected() {
    return {{1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
            {1.5f, 1.5f, 2.0f, 1.5f, 3.0f},
            {1.625f, 1.625f, 2.125f, 1.625f, 3.125f},
            {5.625f, 1.375f, 1.875f, 5.625f, 7.125f}};
  }
  // A complete tree of the given depth.
  static DenseTree random(std::mt19937& rng, int depth, std::uint32_t n_features) {
    std::uniform_int_distribution<std::uint32_t> feature(0, n_features - 1);
    std::normal_distribution<float> value;
    const std::size_t n = (std::size_t{2} << depth) - 1;
    std::vector<Node> nodes(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (2 * i + 1 < n) {
        nodes[i] = Node{feature(rng), value(rng), static_cast<std::uint32_t>(2 * i + 1),
                        static_cast<std::uint32_t>(2 * i + 2), (rng() & 1u) != 0};
      } else {
        nodes[i] = Node{kLeaf, value(rng), 0, 0, false};
      }
    }
    return DenseTree(std::move(nodes), {static_cast<std::size_t>(depth), n / 2 + 1}, std::vector<float>(n), {});
  }
};

template <>
struct Kind<ObliviousTree> {
  static ObliviousTree constant(float v) { return ObliviousTree({}, {v}, {}, {}); }
  static ObliviousTree stump(std::uint32_t f, float thr, bool default_left, float left, float right) {
    return ObliviousTree({Split{f, thr, default_left}}, {left, right}, {1.0f}, {});
  }
  // A: levels f0 <= 0.5 (NaN left), f1 <= 0 (NaN right); leaves {10, 20, 30, 40}  -> {20, 10, 30, 20, 40}
  // B: no level, leaf -2                                                          -> -2 everywhere
  // C: f2 <= 2 (NaN left); leaves {1, 3}                                          -> {1, 3, 1, 3, 1}
  static std::vector<ObliviousTree> hand_trees() {
    ObliviousTree a({Split{0, 0.5f, true}, Split{1, 0.0f, false}}, {10.0f, 20.0f, 30.0f, 40.0f}, {1.0f, 1.0f},
                    {});
    return {a, constant(-2.0f), stump(2, 2.0f, true, 1.0f, 3.0f)};
  }
  static constexpr float kRate = 0.25f;
  static constexpr float kInit = -1.0f;
  static std::vector<std::vector<float>> expected() {
    return {{-1.0f, -1.0f, -1.0f, -1.0f, -1.0f},
            {4.0f, 1.5f, 6.5f, 4.0f, 9.0f},
            {3.5f, 1.0f, 6.0f, 3.5f, 8.5f},
            {3.75f, 1.75f, 6.25f, 4.25f, 8.75f}};
  }
  static ObliviousTree random(std::mt19937& rng, int depth, std::uint32_t n_features) {
    std::uniform_int_distribution<std::uint32_t> feature(0, n_features - 1);
    std::normal_distribution<float> value;
    const std::size_t levels = static_cast<std::size_t>(depth);
    std::vector<Split> splits(levels);
    for (Split& s : splits) s = Split{feature(rng), value(rng), (rng() & 1u) != 0};
    std::vector<float> leaves(std::size_t{1} << depth);
    for (float& v : leaves) v = value(rng);
    return ObliviousTree(std::move(splits), std::move(leaves), std::vector<float>(levels), {});
  }
};

template <class Tree>
class Prediction : public ::testing::Test {
 protected:
  using K = Kind<Tree>;
  using Trees = std::vector<Tree>;

  static void predict(const Trees& trees, float init, float lr, FeatureMatrix X, std::span<float> out,
                      std::size_t n_iters = 0) {
    predict_raw<Tree>(trees, init, lr, X, out, n_iters);
  }
  static void staged(const Trees& trees, float init, float lr, FeatureMatrix X, std::span<float> out) {
    predict_staged_raw<Tree>(trees, init, lr, X, out);
  }

  // Random trees over `cols` features and a random matrix with some NaN.
  static Trees random_trees(std::size_t n, int depth, std::uint32_t cols, unsigned seed) {
    std::mt19937 rng(seed);
    Trees trees;
    for (std::size_t i = 0; i < n; ++i) trees.push_back(K::random(rng, depth, cols));
    return trees;
  }
  static std::vector<float> random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> value;
    std::vector<float> x(rows * cols);
    for (float& v : x) v = (rng() % 20 == 0) ? kNaN : value(rng);
    return x;
  }
};

using TreeKinds = ::testing::Types<DenseTree, ObliviousTree>;
TYPED_TEST_SUITE(Prediction, TreeKinds);

TYPED_TEST(Prediction, HandBuiltTreesGiveExactScores) {
  using K = Kind<TypeParam>;
  const auto trees = K::hand_trees();
  const auto expected = K::expected();
  struct Case {
    std::size_t n_iters;
    std::size_t k;  // trees used
  };
  // 0 and anything above the trees held mean all of them.
  const Case cases[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {1000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_iters);
    std::vector<float> out(5, kNaN);  // what the span held is discarded
    this->predict(trees, K::kInit, K::kRate, x5(), out, c.n_iters);
    EXPECT_EQ(out, expected[c.k]);
    this->predict(trees, K::kInit, K::kRate, x5(), out, c.n_iters);  // again into the same span
    EXPECT_EQ(out, expected[c.k]);
  }
}

TYPED_TEST(Prediction, NoTreesGiveInitScore) {
  using K = Kind<TypeParam>;
  const std::vector<TypeParam> none;
  for (std::size_t n_iters : {0, 1, 5}) {
    std::vector<float> out(5, kNaN);
    this->predict(none, K::kInit, K::kRate, x5(), out, n_iters);
    EXPECT_EQ(out, K::expected()[0]);
  }
}

TYPED_TEST(Prediction, ShortSpanScoresLeadingRowsOnly) {
  using K = Kind<TypeParam>;
  std::vector<float> buf(4, kSentinel);
  this->predict(K::hand_trees(), K::kInit, K::kRate, x5(), std::span<float>(buf).first(2));
  const std::vector<float> all = K::expected()[3];
  EXPECT_EQ(buf, (std::vector<float>{all[0], all[1], kSentinel, kSentinel}));
}

// The sum is a float sum in tree order, scaled once with two roundings.
TYPED_TEST(Prediction, FloatSumInTreeOrderThenTwoRoundings) {
  using K = Kind<TypeParam>;
  // In order 1 is lost against 1e8; a wider or reordered sum keeps it.
  const std::vector<TypeParam> order = {K::constant(1.0f), K::constant(1e8f), K::constant(-1e8f)};
  // 0.33333334f * 3 rounds to 1 before -1 is added; fused it would not.
  const std::vector<TypeParam> third = {K::constant(0.33333334f)};
  ASSERT_NE(std::fma(0.33333334f, 3.0f, -1.0f), 0.0f);

  std::vector<float> out(5), stages(15);
  this->predict(order, 0.5f, 1.0f, x5(), out);
  EXPECT_EQ(out, std::vector<float>(5, 0.5f));
  this->staged(order, 0.5f, 1.0f, x5(), stages);
  EXPECT_EQ(std::vector<float>(stages.begin() + 10, stages.end()), std::vector<float>(5, 0.5f));
  EXPECT_EQ(stages[0], 1.5f);
  EXPECT_EQ(stages[5], 1e8f);  // 1 + 1e8 + 0.5 in float

  this->predict(third, -1.0f, 3.0f, x5(), out);
  EXPECT_EQ(out, std::vector<float>(5, 0.0f));
  this->staged(third, -1.0f, 3.0f, x5(), std::span<float>(stages).first(5));
  EXPECT_EQ(std::vector<float>(stages.begin(), stages.begin() + 5), std::vector<float>(5, 0.0f));
}

TYPED_TEST(Prediction, StagedHandBuiltBlocks) {
  using K = Kind<TypeParam>;
  const auto expected = K::expected();
  std::vector<float> out(3 * 5 + 4, kSentinel);  // a longer span keeps its tail
  this->staged(K::hand_trees(), K::kInit, K::kRate, x5(), out);
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(std::vector<float>(out.begin() + t * 5, out.begin() + t * 5 + 5), expected[t + 1]) << t;
  }
  EXPECT_EQ(std::vector<float>(out.begin() + 15, out.end()), std::vector<float>(4, kSentinel));
}

TYPED_TEST(Prediction, StagedWritesNothingWithoutTreesOrRows) {
  using K = Kind<TypeParam>;
  std::vector<float> out(6, kSentinel);
  this->staged({}, K::kInit, K::kRate, x5(), out);
  EXPECT_EQ(out, std::vector<float>(6, kSentinel));
  // No rows: nothing read or written, whatever the columns.
  this->staged(K::hand_trees(), K::kInit, K::kRate, FeatureMatrix(kX.data(), 0, 0), out);
  EXPECT_EQ(out, std::vector<float>(6, kSentinel));
}

// Stage t equals the first t + 1 rounds, and the last stage the whole model,
// bit for bit and for 1, 2 and 8 threads alike.
TYPED_TEST(Prediction, StagesMatchPredictAtForEveryThreadCount) {
  constexpr std::size_t kRows = 2000, kCols = 6, kTrees = 25;
  const auto trees = this->random_trees(kTrees, 5, kCols, 7);
  const auto xs = this->random_matrix(kRows, kCols, 11);
  const FeatureMatrix X(xs.data(), kRows, kCols);
  const float init = 0.3f, lr = 0.1f;

  std::vector<float> first_full, first_stages;
  for (std::int32_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    ThreadSetting setting(threads);
    std::vector<float> full(kRows), stages(kTrees * kRows), at(kRows);
    this->predict(trees, init, lr, X, full);
    this->staged(trees, init, lr, X, stages);
    for (std::size_t t = 0; t < kTrees; ++t) {
      this->predict(trees, init, lr, X, at, t + 1);
      ASSERT_TRUE(same_bits(std::span<const float>(stages).subspan(t * kRows, kRows), at)) << "stage " << t;
    }
    EXPECT_TRUE(same_bits(std::span<const float>(stages).last(kRows), full));
    if (first_full.empty()) {
      first_full = full;
      first_stages = stages;
    } else {
      EXPECT_TRUE(same_bits(full, first_full));
      EXPECT_TRUE(same_bits(stages, first_stages));
    }
  }
}

// A check installed on the calling thread ends each long row loop by its
// exception at its first look. Without one, or with one installed on
// another thread, every loop runs to its end. (On a team the calling thread
// looks only between the blocks it takes itself, which a short loop may
// leave to the others: the Python tests interrupt long ones.)
TYPED_TEST(Prediction, AnInstalledCheckEndsTheRowLoops) {
  constexpr std::size_t kRows = 2000, kCols = 6, kTrees = 10;
  auto trees = this->random_trees(kTrees, 4, kCols, 3);
  for (TypeParam& tree : trees) {  // contributions need covers: a row per leaf
    if constexpr (std::is_same_v<TypeParam, DenseTree>) {
      tree.covers.assign(tree.nodes.size(), 1.0f);
      for (std::size_t i = tree.nodes.size(); i-- > 0;) {
        const Node& node = tree.nodes[i];
        if (!node.is_leaf()) tree.covers[i] = tree.covers[node.left] + tree.covers[node.right];
      }
    } else {
      tree.covers.assign(tree.leaves.size(), 1.0f);
    }
  }
  const auto xs = this->random_matrix(kRows, kCols, 5);
  const FeatureMatrix X(xs.data(), kRows, kCols);
  std::vector<float> scores(kRows), stages(kTrees * kRows);
  std::vector<std::uint32_t> leaves(kRows * kTrees);
  std::vector<double> contribs(kRows * (kCols + 1));
  const std::span<const TypeParam> held(trees);
  const std::pair<const char*, std::function<void()>> loops[] = {
      {"predict_raw", [&] { predict_raw(held, 0.5f, 0.1f, X, scores); }},
      {"predict_staged_raw", [&] { predict_staged_raw(held, 0.5f, 0.1f, X, stages); }},
      {"predict_leaf", [&] { tavrel::internal::predict_leaf(held, X, leaves); }},
      {"pred_contribs", [&] { tavrel::internal::pred_contribs(held, 0.1f, 0.5f, X, contribs, kCols); }},
  };
  struct Stopped {};
  const ThreadSetting setting(1);
  for (const auto& loop : loops) {
    SCOPED_TRACE(loop.first);
    const auto& run = loop.second;
    int looks = 0;
    const tavrel::interruption::Check stop = [&looks] {
      ++looks;
      throw Stopped{};
    };
    EXPECT_NO_THROW(run());
    {
      const tavrel::interruption::Installed installed(stop);
      EXPECT_THROW(run(), Stopped);
      std::thread([&] { EXPECT_NO_THROW(run()); }).join();
    }
    EXPECT_EQ(looks, 1);
    EXPECT_NO_THROW(run());
  }
}

// Inputs that would make the trees read outside X or write outside out are
// refused before anything is written.
TYPED_TEST(Prediction, RefusesInputsNarrowerThanTheModel) {
  using K = Kind<TypeParam>;
  const auto trees = K::hand_trees();  // splits on features 0, 1 and 2
  ASSERT_EQ(required_columns<TypeParam>(trees), 3u);
  const FeatureMatrix narrow(kX.data(), 5, 2);
  // More rows than the data behind it; refused before any row is read.
  const FeatureMatrix huge(kX.data(), std::size_t{1} << 32, 3);

  struct Case {
    const char* name;
    bool staged;
    FeatureMatrix X;
    std::size_t out_size;
    const char* message;
  };
  const Case cases[] = {
      {"narrow X", false, narrow, 5, "predict: X has 2 columns but the trees split on feature id 2"},
      {"long out", false, x5(), 6, "predict: output has 6 elements but X has only 5 rows"},
      {"staged narrow X", true, narrow, 15, "predict_staged: X has 2 columns but the trees split on feature id 2"},
      {"staged short out", true, x5(), 14, "predict_staged: output holds 14 values, fewer than 3 stages x 5 rows"},
      {"staged 2^32 rows", true, huge, 16,
       "predict_staged: 4294967296 rows to score; at most 4294967295 are supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out(c.out_size, kSentinel);
    try {
      if (c.staged) {
        this->staged(trees, K::kInit, K::kRate, c.X, out);
      } else {
        this->predict(trees, K::kInit, K::kRate, c.X, out);
      }
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(out, std::vector<float>(c.out_size, kSentinel));
  }
}

// Only the trees used and only a read that would happen count.
TYPED_TEST(Prediction, ColumnCheckFollowsTheTreesUsed) {
  using K = Kind<TypeParam>;
  const std::vector<TypeParam> trees = {K::stump(0, 0.0f, false, 1.0f, 2.0f), K::stump(4, 0.0f, false, 4.0f, 8.0f)};
  const std::vector<float> xs = {-1.0f, 1.0f};
  const FeatureMatrix one_col(xs.data(), 2, 1);

  std::vector<float> out(2, kNaN);
  this->predict(trees, 0.0f, 1.0f, one_col, out, 1);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_THROW(this->predict(trees, 0.0f, 1.0f, one_col, out, 2), std::invalid_argument);
  EXPECT_THROW(this->predict(trees, 0.0f, 1.0f, one_col, out, 0), std::invalid_argument);
  // An empty span scores nothing and reads nothing, so nothing is refused.
  EXPECT_NO_THROW(this->predict(trees, 0.0f, 1.0f, one_col, {}, 0));
  EXPECT_NO_THROW(this->predict(trees, 0.0f, 1.0f, FeatureMatrix(), {}, 0));
}

// The interface's default, which single-output boosters keep.
class NoProbaBooster final : public tavrel::IBooster {
 public:
  void update_one_iter(const tavrel::Dataset&) override {}
  float eval(FeatureMatrix, std::span<const float>) const override { return 0.0f; }
  void predict(FeatureMatrix, std::span<float>) const override {}
  std::size_t n_iters() const override { return 0; }
  std::size_t n_trees() const override { return 0; }
  std::vector<double> feature_importance(tavrel::ImportanceType) const override { return {}; }
  void predict_at(FeatureMatrix, std::span<float>, std::size_t) const override {}
  void predict_staged(FeatureMatrix, std::span<float>) const override {}
  void predict_leaf(FeatureMatrix, std::span<std::uint32_t>) const override {}
  std::string dump(std::span<const std::string>) const override { return {}; }
  void pred_contribs(FeatureMatrix, std::span<double>, std::size_t) const override {}
  void seed_valid_scores(FeatureMatrix, std::span<float>, std::size_t) const override {}
  void accumulate_last_round(FeatureMatrix, std::span<float>) const override {}
  float valid_loss(std::span<const float>, std::span<const float>) const override { return 0.0f; }
  void truncate(std::size_t) override {}
};

TEST(PredictProba, DefaultRefusesAndLeavesOutAlone) {
  const NoProbaBooster booster;
  std::vector<double> out(5, 7.0);
  try {
    booster.predict_proba(x5(), out);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "predict_proba: per-class probabilities are only available for the multiclass (softmax) "
                 "objective; width-1 objectives expose P via predict()");
  }
  EXPECT_EQ(out, std::vector<double>(5, 7.0));
}

}  // namespace
