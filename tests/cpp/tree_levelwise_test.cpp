#include "tree/levelwise_grower.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/feature_matrix.hpp"
#include "common/memory.hpp"
#include "config/config.hpp"
#include "data/dataset.hpp"
#include "data_test_util.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/depthwise_grower.hpp"
#include "tree/grower_steps.hpp"
#include "tree_test_util.hpp"

namespace tavrel {
namespace {

using Grower = ObliviousGrower<CpuHistogramEngine, HistogramLevelSplitFinder>;
using Depthwise = DepthwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using namespace test;  // the grower fixtures and checks
using Fixture = GrowerFixture;

// ---------------------------------------------------------------------------
// An independent level split search, in double from per-row sums, to hold the
// grower's level splits against.

double soft(double g, double l1) { return g > l1 ? g - l1 : (g < -l1 ? g + l1 : 0.0); }
// Without curvature (H + l2 <= 0) a node scores 0 and a child is refused.
double score(double g, double h, const TreeConfig& c) {
  const double t = soft(g, c.lambda_l1);
  const double denom = h + static_cast<double>(c.lambda_l2);
  return denom <= 0.0 ? 0.0 : t * t / denom;
}

struct LevelSearch {
  double best = 0.0;    // best summed gain over every feature, bin and direction
  double chosen = 0.0;  // summed gain of the split the tree took
};

// Sampled rows grouped into n_nodes nodes by node_of (indexed by row).
LevelSearch search_level(const Fixture& f, std::span<const std::uint32_t> rows,
                         const std::vector<std::uint32_t>& node_of, std::size_t n_nodes, const TreeConfig& c,
                         std::uint32_t chosen_feature, std::uint32_t chosen_bin, bool chosen_left) {
  LevelSearch out;
  std::vector<double> tg(n_nodes, 0.0), th(n_nodes, 0.0);
  for (const std::uint32_t r : rows) {
    tg[node_of[r]] += f.grad[r];
    th[node_of[r]] += f.hess[r];
  }
  double parents = 0.0;
  for (std::size_t k = 0; k < n_nodes; ++k) parents += score(tg[k], th[k], c);
  const double mch = static_cast<double>(c.min_child_hess);
  for (std::size_t feat = 0; feat < f.n_features; ++feat) {
    const std::size_t nb = f.dataset.n_bins(feat);
    if (nb < 3) continue;
    std::vector<double> cg(n_nodes * nb, 0.0), ch(n_nodes * nb, 0.0);
    for (const std::uint32_t r : rows) {
      const std::size_t cell = node_of[r] * nb + f.bin(feat, r);
      cg[cell] += f.grad[r];
      ch[cell] += f.hess[r];
    }
    for (std::size_t j = 0; j + 2 < nb; ++j) {
      for (const bool dl : {true, false}) {
        double sum = 0.0;
        for (std::size_t k = 0; k < n_nodes; ++k) {
          double gl = 0.0, hl = 0.0;
          for (std::size_t b = 0; b <= j; ++b) {
            gl += cg[k * nb + b];
            hl += ch[k * nb + b];
          }
          if (dl) {
            gl += cg[k * nb + nb - 1];
            hl += ch[k * nb + nb - 1];
          }
          const double gr = tg[k] - gl, hr = th[k] - hl;
          const double l2 = static_cast<double>(c.lambda_l2);
          const bool blocked = mch > hl || mch > hr || hl + l2 <= 0.0 || hr + l2 <= 0.0;
          sum += blocked ? score(tg[k], th[k], c) : score(gl, hl, c) + score(gr, hr, c);
        }
        const double gain = sum - parents;
        out.best = std::max(out.best, gain);
        if (feat == chosen_feature && j == chosen_bin && dl == chosen_left) out.chosen = gain;
      }
    }
  }
  return out;
}

// Everything a grown tree must satisfy, checked against the raw rows:
// per-row outputs equal a walk of the ObliviousTree on the floats, 2^depth
// leaves, covers count the sampled rows per leaf, leaf values are the
// regularised output of their sampled rows, and (when every feature was
// available) every level split is a best level split of its level and growth
// stopped early only for want of one.
void check_tree(const Fixture& f, const GrowResult<ObliviousTree>& res, std::span<const std::uint32_t> rows,
                const TreeConfig& c) {
  const ObliviousTree& tree = res.tree;
  const std::size_t depth = tree.splits.size();
  ASSERT_LE(depth, static_cast<std::size_t>(c.max_depth));
  ASSERT_EQ(tree.leaves.size(), std::size_t{1} << depth);
  ASSERT_EQ(tree.covers.size(), tree.leaves.size());
  ASSERT_EQ(tree.gains.size(), depth);
  EXPECT_EQ(tree.params.depth, depth);
  EXPECT_EQ(tree.params.n_leaves, tree.leaves.size());
  ASSERT_NO_FATAL_FAILURE(test::check_rows_follow_tree(f, res));

  std::vector<double> count(tree.leaves.size(), 0.0), g(tree.leaves.size(), 0.0), h(tree.leaves.size(), 0.0);
  for (const std::uint32_t r : rows) {
    const std::uint32_t leaf = res.row_leaves[r];
    count[leaf] += 1.0;
    g[leaf] += f.grad[r];
    h[leaf] += f.hess[r];
  }
  for (std::size_t k = 0; k < tree.leaves.size(); ++k) {
    EXPECT_EQ(tree.covers[k], static_cast<float>(count[k])) << "leaf " << k;
    const double t = soft(g[k], c.lambda_l1);
    const double denom = h[k] + static_cast<double>(c.lambda_l2);
    const double want = t == 0.0 && denom == 0.0 ? 0.0 : -t / denom;
    EXPECT_NEAR(tree.leaves[k], want, 1e-3 * (1.0 + std::abs(want))) << "leaf " << k;
  }

  for (std::size_t j = 0; j < depth; ++j) EXPECT_GT(tree.gains[j], 0.0f) << "level " << j;
  if (c.feature_fraction < 1.0f) return;

  // Level by level: the nodes are the prefixes of the leaf indices.
  double scale = 1.0;
  for (const std::uint32_t r : rows) scale += std::abs(f.grad[r]);
  const double tol = 1e-6 * scale;
  const std::size_t levels_allowed = std::min<std::size_t>(c.max_depth, kMaxObliviousLevels);
  std::vector<std::uint32_t> node_of(f.n_rows);
  for (std::size_t j = 0; j <= depth; ++j) {
    if (j == depth && depth == levels_allowed) break;
    for (std::size_t r = 0; r < f.n_rows; ++r) node_of[r] = res.row_leaves[r] >> (depth - j);
    std::uint32_t feature = 0, bin = 0;
    bool left = true;
    if (j < depth) {
      feature = tree.splits[j].feature_id;
      bin = f.dataset.mappers()[feature].transform(tree.splits[j].threshold);
      left = tree.splits[j].default_left;
    }
    const LevelSearch s = search_level(f, rows, node_of, std::size_t{1} << j, c, feature, bin, left);
    if (j < depth) {
      SCOPED_TRACE("level " + std::to_string(j));
      EXPECT_NEAR(s.chosen, tree.gains[j], tol + 1e-4 * std::abs(s.chosen));
      EXPECT_GE(s.chosen, s.best - tol);
      EXPECT_GE(s.chosen, static_cast<double>(c.min_gain_to_split) - tol);
    } else {
      // Stopped before max_depth: nothing worth splitting was left.
      EXPECT_LE(s.best, std::max(0.0, static_cast<double>(c.min_gain_to_split)) + tol);
    }
  }
}

// ---------------------------------------------------------------------------
// Hand fixtures on one feature with values 0..7 and edges 0.5 .. 6.5, so
// value v has bin v and the threshold of bin j is j + 0.5.

TEST(ObliviousGrower, StumpSplitChoiceIsExact) {
  // After the first level every leaf holds equal gradients: no second level.
  const Fixture f = eight_rows({-1, -1, -1, -1, 1, 1, 1, 1});
  const TreeConfig c = small_config();
  Grower g(c);
  const auto rows = all_rows(8);
  const auto res = grow(g, f, rows);
  const ObliviousTree& t = res.tree;
  ASSERT_EQ(t.splits.size(), 1u);
  EXPECT_EQ(t.splits[0].feature_id, 0u);
  EXPECT_EQ(t.splits[0].threshold, 3.5f);
  EXPECT_TRUE(t.splits[0].default_left);  // equal gains: missing-left wins
  EXPECT_EQ(t.leaves, (std::vector<float>{0.8f, -0.8f}));
  EXPECT_EQ(t.gains, std::vector<float>{6.4f});
  EXPECT_EQ(t.covers, (std::vector<float>{4.0f, 4.0f}));
  EXPECT_EQ(res.row_leaves, (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 1, 1, 1}));
  check_tree(f, res, rows, c);
}

TEST(ObliviousGrower, OneSplitServesTheWholeLevel) {
  // 16 rows, three binary features. Feature 0 decides the first level. Below
  // it the left node would rather split on feature 1 (gain 72 against 32),
  // the right node only gains from feature 2 (128): the level takes feature
  // 2, whose summed gain (160) beats feature 1's (72), for both nodes.
  std::vector<float> x, grad;
  for (int r = 0; r < 16; ++r) {
    const int k = r % 8;
    const float f0 = r < 8 ? 0.0f : 1.0f, f1 = k >= 4 ? 1.0f : 0.0f, f2 = k % 4 >= 2 ? 1.0f : 0.0f;
    x.insert(x.end(), {f0, f1, f2});
    const float s1 = 2.0f * f1 - 1.0f, s2 = 2.0f * f2 - 1.0f;
    grad.push_back(r < 8 ? -10.0f + 3.0f * s1 + 2.0f * s2 : 10.0f + 4.0f * s2);
  }
  const Fixture f = with_edges(3, x, {{0.5f}, {0.5f}, {0.5f}}, grad);
  TreeConfig c = small_config();
  c.max_depth = 2;
  c.lambda_l2 = 0.0f;  // so the gains are exact
  const auto rows = all_rows(16);

  Grower g(c);
  const auto res = grow(g, f, rows);
  const ObliviousTree& t = res.tree;
  ASSERT_EQ(t.splits.size(), 2u);
  EXPECT_EQ(t.splits[0].feature_id, 0u);
  EXPECT_EQ(t.splits[1].feature_id, 2u);
  EXPECT_EQ(t.splits[1].threshold, 0.5f);
  EXPECT_EQ(t.gains, (std::vector<float>{1600.0f, 160.0f}));
  EXPECT_EQ(t.leaves, (std::vector<float>{12.0f, 8.0f, -6.0f, -14.0f}));
  EXPECT_EQ(t.covers, (std::vector<float>{4.0f, 4.0f, 4.0f, 4.0f}));
  check_tree(f, res, rows, c);

  // The depthwise grower, free per node, splits the left node on feature 1.
  Depthwise d(c);
  const auto dres = grow(d, f, rows);
  ASSERT_EQ(dres.tree.nodes.size(), 7u);
  EXPECT_EQ(dres.tree.nodes[1].feature_id, 1u);
  EXPECT_EQ(dres.tree.nodes[2].feature_id, 2u);
}

TEST(ObliviousGrower, GatesAndDepthLimits) {
  // Root totals G = 4, H = 8: a lone root has value -4 / 9. With every gate
  // open the first level splits at 3.5 (gain 39.8), the second at 5.5 for
  // the right node (gain 5.9; the left node's rows all go left), and a
  // third level would only cut leaves of equal gradients.
  const Fixture f = eight_rows({-2, -2, -2, -2, 1, 1, 5, 5});
  struct Case {
    const char* name;
    std::function<void(TreeConfig&)> set;
    std::size_t depth;
  };
  const Case cases[] = {
      {"open", [](TreeConfig&) {}, 2},
      {"max_depth 0", [](TreeConfig& c) { c.max_depth = 0; }, 0},
      {"max_depth 1", [](TreeConfig& c) { c.max_depth = 1; }, 1},
      {"min_child_hess above every split", [](TreeConfig& c) { c.min_child_hess = 4.5f; }, 0},
      // 4 + 4 passes at the root; below it every split has a child under 4.
      {"min_child_hess met exactly", [](TreeConfig& c) { c.min_child_hess = 4.0f; }, 1},
      {"min_gain_to_split above every gain", [](TreeConfig& c) { c.min_gain_to_split = 100.0f; }, 0},
      {"min_gain_to_split between the levels' gains", [](TreeConfig& c) { c.min_gain_to_split = 10.0f; }, 1},
      {"min_data_in_leaf is not read", [](TreeConfig& c) { c.min_data_in_leaf = 255; }, 2},
      {"max_depth beyond the level cap", [](TreeConfig& c) { c.max_depth = 255; }, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TreeConfig c = small_config();
    k.set(c);
    Grower g(c);
    const auto rows = all_rows(8);
    const auto res = grow(g, f, rows);
    const ObliviousTree& t = res.tree;
    ASSERT_EQ(t.splits.size(), k.depth);
    if (k.depth == 0) {
      EXPECT_EQ(t.leaves, std::vector<float>{static_cast<float>(-4.0 / 9.0)});
      EXPECT_EQ(t.covers, std::vector<float>{8.0f});
      EXPECT_TRUE(t.gains.empty());
      EXPECT_EQ(res.row_leaves, std::vector<std::uint32_t>(8, 0u));
    } else {
      EXPECT_EQ(t.splits[0].threshold, 3.5f);
    }
    if (k.depth == 2) {
      EXPECT_EQ(t.splits[1].threshold, 5.5f);
      EXPECT_EQ(t.covers, (std::vector<float>{4.0f, 0.0f, 2.0f, 2.0f}));
      EXPECT_EQ(t.leaves, (std::vector<float>{1.6f, -0.0f, static_cast<float>(-2.0 / 3.0),
                                              static_cast<float>(-10.0 / 3.0)}));
      EXPECT_EQ(res.row_leaves, (std::vector<std::uint32_t>{0, 0, 0, 0, 2, 2, 3, 3}));
    }
    check_tree(f, res, rows, c);
  }
}

TEST(ObliviousGrower, NodesWithoutRowsSplitWithTheirLevel) {
  // Level 1 at 3.5; level 2 at 1.5 (ties with 5.5: the lower bin wins), which
  // sends the whole right node right, so node (1, 0) has no rows; level 3 at
  // 5.5 splits it into two empty leaves. Without lambda_l2 a child or node
  // without rows has no curvature (H + l2 = 0): the child is refused and the
  // node scores 0, as with any min_child_hess, so the same levels grow.
  const Fixture f = eight_rows({-4, -4, -1, -1, 1, 1, 4, 4});
  const float third = static_cast<float>(2.0 / 3.0), eight_thirds = static_cast<float>(8.0 / 3.0);
  const std::vector<float> regularised = {eight_thirds, 0, third, 0, 0, 0, -third, -eight_thirds};
  const std::vector<float> plain = {4, 0, 1, 0, 0, 0, -1, -4};
  struct Case {
    float lambda_l2;
    float min_child_hess;
    std::vector<float> gains;
    const std::vector<float>& leaves;
  };
  const Case cases[] = {
      {1.0f, 0.0f, {40.0f, static_cast<float>(8.0 / 3.0), static_cast<float>(8.0 / 3.0)}, regularised},
      {0.0f, 0.0f, {50.0f, 9.0f, 9.0f}, plain},
      {0.0f, 1e-9f, {50.0f, 9.0f, 9.0f}, plain},
      {0.0f, 1.0f, {50.0f, 9.0f, 9.0f}, plain},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("lambda_l2 " + std::to_string(k.lambda_l2) + ", min_child_hess " + std::to_string(k.min_child_hess));
    TreeConfig c = small_config();
    c.lambda_l2 = k.lambda_l2;
    c.min_child_hess = k.min_child_hess;
    Grower g(c);
    const auto rows = all_rows(8);
    const auto res = grow(g, f, rows);
    const ObliviousTree& t = res.tree;
    ASSERT_EQ(t.splits.size(), 3u);
    EXPECT_EQ(t.splits[0].threshold, 3.5f);
    EXPECT_EQ(t.splits[1].threshold, 1.5f);
    EXPECT_EQ(t.splits[2].threshold, 5.5f);
    EXPECT_EQ(t.gains, k.gains);
    EXPECT_EQ(res.row_leaves, (std::vector<std::uint32_t>{0, 0, 2, 2, 6, 6, 7, 7}));
    EXPECT_EQ(t.covers, (std::vector<float>{2, 0, 2, 0, 0, 0, 2, 2}));
    EXPECT_EQ(t.leaves, k.leaves);
    // An empty leaf has G = H = 0: value -0 / lambda_l2, or 0 for 0 / 0.
    for (const std::size_t empty : {1, 3, 4, 5}) EXPECT_EQ(std::signbit(t.leaves[empty]), k.lambda_l2 > 0) << empty;
    check_tree(f, res, rows, c);
  }
}

TEST(ObliviousGrower, MemoryFollowsTheRows) {
  // Few rows, many levels: most nodes of the deep levels are empty and hold
  // no histograms, so the tree takes a few hundred bytes per node instead of
  // a histogram per feature and bin (gigabytes at this depth).
  const Fixture f = random_fixture(400, 6, 255, 3);
  TreeConfig c = small_config();
  c.max_depth = 18;
  c.min_child_hess = 0.0f;
  Grower g(c);
  const auto rows = all_rows(400);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto res = grow(g, f, rows);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const ObliviousTree& tree = res.tree;
  EXPECT_GE(tree.splits.size(), 12u);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 1024L * 1024L);  // KiB: under 1 GiB
  ASSERT_EQ(tree.leaves.size(), std::size_t{1} << tree.splits.size());
  // Every row sits in the leaf its values lead to, and the covers count them.
  std::vector<float> covers(tree.leaves.size(), 0.0f);
  for (std::uint32_t r = 0; r < 400; ++r) {
    ASSERT_EQ(res.row_leaves[r], tree.leaf_for(f.X(), r));
    covers[res.row_leaves[r]] += 1.0f;
  }
  EXPECT_EQ(tree.covers, covers);
}

TEST(ObliviousGrower, LevelsThatCannotFitAreRefused) {
  using grower_detail::check_level_fits;
  const std::uint64_t gib = std::uint64_t{1} << 30;
  EXPECT_NO_THROW(check_level_fits(std::size_t{1} << 20, 20, 4 * gib));
  EXPECT_NO_THROW(check_level_fits(std::size_t{1} << 31, 31, 0));  // memory unknown
  try {
    check_level_fits(std::size_t{1} << 31, 31, 24 * gib);
    ADD_FAILURE() << "no refusal";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("tree.max_depth: a symmetric tree of 31 levels has 2147483648 leaves, "
                                          "which need ",
                                          0),
              0u)
        << e.what();
  }
  EXPECT_GT(available_memory_bytes(), 0u);
}

// The levels are checked against what the process can still get, not the
// machine's memory: under an address-space limit (ulimit -v) a level that
// would not fit is refused with the ConfigError instead of failing in an
// allocation part-way.
TEST(ObliviousGrower, LevelsAreCheckedAgainstTheProcessLimits) {
  const ThreadsGuard serial(1);  // no thread stacks or arenas under the limit
  const Fixture f = random_fixture(400, 6, 255, 3);
  TreeConfig c = small_config();
  c.max_depth = 31;
  c.min_child_hess = 0.0f;
  Grower g(c);
  const auto rows = all_rows(400);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  std::uint64_t mapped_pages = 0;
  std::ifstream("/proc/self/statm") >> mapped_pages;
  const std::uint64_t headroom = std::uint64_t{768} << 20;
  rlimit limited = saved;
  limited.rlim_cur = mapped_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE)) + headroom;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
  const std::uint64_t available = available_memory_bytes();
  std::string error;
  try {
    grow(g, f, rows);
  } catch (const std::exception& e) {
    error = e.what();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_LE(available, headroom);
  EXPECT_GT(available, headroom / 2);
  EXPECT_EQ(error.rfind("tree.max_depth: a symmetric tree of ", 0), 0u) << error;
  EXPECT_NE(error.find(" GiB more (lower tree.max_depth)"), std::string::npos) << error;
}

// Memory cgroups, v2 and v1, from a made-up hierarchy: the least that any
// group from the process's up to the root leaves, its inactive file cache
// counted as free; a group without a limit leaves any amount.
TEST(AvailableMemory, CgroupLimitsCount) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tavrel_cgroup_" + std::to_string(::getpid()));
  const auto put = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  const std::uint64_t mib = std::uint64_t{1} << 20;
  // v2: the job's group allows 600 MiB and uses 500 (100 of them inactive
  // cache); its parent allows 2 GiB and uses 1.9; the leaf has no limit.
  put(root / "job/memory.max", std::to_string(600 * mib) + "\n");
  put(root / "job/memory.current", std::to_string(500 * mib) + "\n");
  put(root / "job/memory.stat", "anon 1\ninactive_file " + std::to_string(100 * mib) + "\nactive_file 2\n");
  put(root / "job/task/memory.max", "max\n");
  put(root / "memory.max", std::to_string(2048 * mib) + "\n");
  put(root / "memory.current", std::to_string(1948 * mib) + "\n");
  EXPECT_EQ(detail::available_memory_bytes(root.string(), "0::/job/task\n"), 100 * mib);
  put(root / "memory.current", std::to_string(1748 * mib) + "\n");
  EXPECT_EQ(detail::available_memory_bytes(root.string(), "0::/job/task\n"), 200 * mib);
  // v1, in a hierarchy the process cannot see whole: the limit of the
  // nearest visible group counts; a limit near 2^63 means none.
  put(root / "memory/memory.limit_in_bytes", "9223372036854771712\n");
  put(root / "memory/box/memory.limit_in_bytes", std::to_string(300 * mib) + "\n");
  put(root / "memory/box/memory.usage_in_bytes", std::to_string(100 * mib) + "\n");
  put(root / "memory/box/memory.stat", "total_inactive_file " + std::to_string(50 * mib) + "\n");
  EXPECT_EQ(detail::available_memory_bytes(root.string(), "5:cpu:/x\n4:memory,hugetlb:/box/not/here\n"), 250 * mib);
  // Used beyond the limit: nothing left, yet a known amount.
  put(root / "memory/box/memory.usage_in_bytes", std::to_string(400 * mib) + "\n");
  EXPECT_EQ(detail::available_memory_bytes(root.string(), "4:memory:/box\n"), 1u);
  // Other controllers are not memory limits.
  EXPECT_EQ(detail::available_memory_bytes(root.string(), "3:cpuset:/\n"), detail::available_memory_bytes("", ""));
  fs::remove_all(root);
}

TEST(ObliviousGrower, UnsampledRowsMayReachAnEmptyLeaf) {
  // Feature 0 splits the first level (rows 0-3 at 0, rows 4-7 at 4..7);
  // feature 1 (0 only for rows 0 and 1 among the sampled rows) the second,
  // so leaf (1, 0) gets no sampled row. Unsampled row 8 (feature 0 at 6,
  // feature 1 at 0) lands there, row 9 (NaN, NaN) follows default_left twice.
  const std::vector<float> x = {0, 0, 0, 0, 0, 1, 0, 1, 4, 1, 5, 1, 6, 1, 7, 1, 6, 0, kNaN, kNaN};
  const std::vector<float> grad = {-4, -4, -1, -1, 2.5f, 2.5f, 2.5f, 2.5f, 100, 100};
  const Fixture f = with_edges(2, x, {{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f}, {0.5f}}, grad);
  TreeConfig c = small_config();
  c.max_depth = 2;
  Grower g(c);
  const auto rows = all_rows(8);
  const auto res = grow(g, f, rows);
  const ObliviousTree& t = res.tree;
  ASSERT_EQ(t.splits.size(), 2u);
  EXPECT_EQ(t.splits[0].feature_id, 0u);
  EXPECT_EQ(t.splits[0].threshold, 0.5f);  // bins 1 to 3 are empty: the lowest bin wins
  EXPECT_EQ(t.splits[1].feature_id, 1u);
  EXPECT_EQ(t.covers, (std::vector<float>{2, 2, 0, 4}));
  EXPECT_EQ(res.row_leaves[8], 2u);
  EXPECT_TRUE(same_bits(res.row_values[8], -0.0f));
  EXPECT_EQ(res.row_leaves[9], (t.splits[0].default_left ? 0u : 2u) + (t.splits[1].default_left ? 0u : 1u));
  check_tree(f, res, rows, c);
}

TEST(ObliviousGrower, MissingValuesFollowTheLearnedDirection) {
  // Rows 4 and 5 are NaN. When they pull like the low rows they go left,
  // like the high rows right; sampled or not, they follow default_left.
  const std::vector<float> x = {0, 1, 2, 3, kNaN, kNaN, 4, 5, 6, 7};
  struct Case {
    float nan_grad;
    bool sample_nan;
    bool default_left;
  };
  for (const Case k : {Case{-1, true, true}, Case{1, true, false}, Case{1, false, true}}) {
    SCOPED_TRACE(testing::Message() << k.nan_grad << " sampled " << k.sample_nan);
    const Fixture f = eight_rows({-1, -1, -1, -1, k.nan_grad, k.nan_grad, 1, 1, 1, 1}, x);
    TreeConfig c = small_config();
    c.max_depth = 1;
    Grower g(c);
    const std::vector<std::uint32_t> rows =
        k.sample_nan ? all_rows(10) : std::vector<std::uint32_t>{0, 1, 2, 3, 6, 7, 8, 9};
    const auto res = grow(g, f, rows);
    ASSERT_EQ(res.tree.splits.size(), 1u);
    EXPECT_EQ(res.tree.splits[0].threshold, 3.5f);
    EXPECT_EQ(res.tree.splits[0].default_left, k.default_left);
    EXPECT_EQ(res.row_leaves[4], k.default_left ? 0u : 1u);
    EXPECT_EQ(res.row_leaves[5], k.default_left ? 0u : 1u);
    check_tree(f, res, rows, c);
  }
}

TEST(ObliviousGrower, SampledRowsFitUnsampledRowsAreRouted) {
  const Fixture f = eight_rows({-4, -4, -1, -1, 1, 1, 4, 4});
  TreeConfig c = small_config();
  c.max_depth = 1;
  Grower g(c);
  // Only rows 0, 1, 6 and 7 are sampled: leaves from them alone.
  const std::vector<std::uint32_t> rows = {0, 1, 6, 7};
  const auto res = grow(g, f, rows);
  ASSERT_EQ(res.tree.splits.size(), 1u);
  // Bins 1 to 5 separate the sampled rows equally well: the lowest wins.
  EXPECT_EQ(res.tree.splits[0].threshold, 1.5f);
  EXPECT_EQ(res.tree.covers, (std::vector<float>{2.0f, 2.0f}));
  EXPECT_EQ(res.tree.leaves, (std::vector<float>{static_cast<float>(8.0 / 3.0), static_cast<float>(-8.0 / 3.0)}));
  EXPECT_EQ(res.row_leaves, (std::vector<std::uint32_t>{0, 0, 1, 1, 1, 1, 1, 1}));
  check_tree(f, res, rows, c);

  // No sampled row at all: one leaf of zero totals, every row routed to it.
  const std::vector<std::uint32_t> none;
  const auto empty = grow(g, f, none);
  ASSERT_TRUE(empty.tree.splits.empty());
  EXPECT_EQ(empty.tree.covers, std::vector<float>{0.0f});
  EXPECT_EQ(empty.tree.leaves, std::vector<float>{0.0f});
  EXPECT_EQ(empty.row_leaves, std::vector<std::uint32_t>(8, 0u));
  EXPECT_EQ(empty.row_values, std::vector<float>(8, 0.0f));
}

TEST(ObliviousGrower, FirstLevelMatchesTheDepthwiseRoot) {
  // A single node: the level split is the node split, and the two leaves
  // are the depthwise children, bit for bit.
  struct Case {
    const char* name;
    std::int32_t max_bin;
    std::size_t sample_every;
    float feature_fraction;
    float lambda_l1;
  };
  const Case cases[] = {
      {"all rows", 255, 1, 1.0f, 0.0f},
      {"sampled rows, l1", 255, 3, 1.0f, 0.5f},
      {"16-bit bins", 1000, 2, 1.0f, 0.0f},
      {"feature sampling", 64, 1, 0.5f, 0.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Fixture f = random_fixture(3000, 6, k.max_bin, 21);
    TreeConfig c;
    c.max_depth = 1;
    c.min_data_in_leaf = 0;
    c.feature_fraction = k.feature_fraction;
    c.lambda_l1 = k.lambda_l1;
    Grower g(c);
    Depthwise d(c);
    const auto rows = every_kth(f.n_rows, k.sample_every, 0);
    for (int tree = 0; tree < 3; ++tree) {  // both continue their feature sampling alike
      const auto lw = grow(g, f, rows);
      const auto dw = grow(d, f, rows);
      ASSERT_EQ(lw.tree.splits.size(), 1u);
      ASSERT_EQ(dw.tree.nodes.size(), 3u);
      const DenseTree::Node& root = dw.tree.nodes[0];
      EXPECT_EQ(lw.tree.splits[0].feature_id, root.feature_id);
      EXPECT_EQ(lw.tree.splits[0].threshold, root.threshold_or_value);
      EXPECT_EQ(lw.tree.splits[0].default_left, root.default_left);
      EXPECT_NEAR(lw.tree.gains[0], dw.tree.gains[0], 1e-4 * std::abs(dw.tree.gains[0]));
      EXPECT_TRUE(same_bits(lw.tree.leaves[0], dw.tree.nodes[1].threshold_or_value));
      EXPECT_TRUE(same_bits(lw.tree.leaves[1], dw.tree.nodes[2].threshold_or_value));
      EXPECT_EQ(lw.tree.covers[0], dw.tree.covers[1]);
      EXPECT_EQ(lw.tree.covers[1], dw.tree.covers[2]);
      for (std::size_t r = 0; r < f.n_rows; ++r) ASSERT_EQ(lw.row_leaves[r] + 1, dw.row_leaves[r]) << r;
      check_tree(f, lw, rows, c);
    }
  }
}

TEST(ObliviousGrower, RandomTreesAgreeWithRawRows) {
  struct Case {
    const char* name;
    std::size_t rows, features;
    std::int32_t max_bin;
    std::size_t sample_every;  // 1 = all rows
    std::function<void(TreeConfig&)> set;
  };
  const Case cases[] = {
      {"defaults", 3000, 5, 255, 1, [](TreeConfig&) {}},
      {"deep", 3000, 5, 64, 1,
       [](TreeConfig& c) {
         c.max_depth = 9;
         c.min_child_hess = 0.0f;
       }},
      {"sampled rows", 3000, 5, 255, 3, [](TreeConfig& c) { c.max_depth = 8; }},
      {"16-bit bins", 4000, 4, 1000, 2, [](TreeConfig& c) { c.max_depth = 7; }},
      {"l1 and l2", 3000, 5, 255, 1,
       [](TreeConfig& c) {
         c.lambda_l1 = 0.5f;
         c.lambda_l2 = 3.0f;
       }},
      {"hessian gate", 3000, 5, 255, 1,
       [](TreeConfig& c) {
         c.max_depth = 8;
         c.min_child_hess = 40.0f;
       }},
      {"feature sampling", 3000, 8, 255, 2,
       [](TreeConfig& c) {
         c.max_depth = 7;
         c.feature_fraction = 0.4f;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Fixture f = random_fixture(k.rows, k.features, k.max_bin, 11);
    ASSERT_EQ(f.dataset.u8_bins, k.max_bin <= 256);
    TreeConfig c;
    k.set(c);
    Grower g(c);
    const auto rows = every_kth(k.rows, k.sample_every, 1 % k.sample_every);
    for (int tree = 0; tree < 2; ++tree) {
      auto res = grow(g, f, rows);
      EXPECT_GE(res.tree.splits.size(), 3u);
      check_tree(f, res, rows, c);
      g.recycle(std::move(res.row_values), std::move(res.row_leaves));
    }
  }
}

TEST(ObliviousGrower, SameTreesForAnyThreadCount) {
  // Enough rows for several partition blocks per node, on 8-bit and on
  // 16-bit bins; the second tree of each grower takes the next feature sample.
  for (const std::int32_t max_bin : {255, 2000}) {
    SCOPED_TRACE(max_bin);
    const Fixture f = random_fixture(150000, 6, max_bin, 3);
    TreeConfig c;
    c.max_depth = 7;
    c.feature_fraction = 0.8f;
    const auto rows = every_kth(f.n_rows, 5, 0);
    std::vector<GrowResult<ObliviousTree>> results;
    for (const int threads : {1, 2, 8}) {
      test::ThreadsGuard guard(threads);
      Grower g(c);
      results.push_back(grow(g, f, rows));
      results.push_back(grow(g, f, all_rows(f.n_rows)));
    }
    EXPECT_EQ(results[0].tree.splits.size(), 7u);
    check_tree(f, results[0], rows, c);
    check_tree(f, results[1], all_rows(f.n_rows), c);
    for (std::size_t i = 2; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& a = results[i % 2];
      const auto& b = results[i];
      ASSERT_EQ(a.tree.splits.size(), b.tree.splits.size());
      for (std::size_t j = 0; j < a.tree.splits.size(); ++j) {
        EXPECT_EQ(a.tree.splits[j].feature_id, b.tree.splits[j].feature_id);
        EXPECT_TRUE(same_bits(a.tree.splits[j].threshold, b.tree.splits[j].threshold));
        EXPECT_EQ(a.tree.splits[j].default_left, b.tree.splits[j].default_left);
      }
      ASSERT_EQ(a.tree.leaves.size(), b.tree.leaves.size());
      EXPECT_EQ(std::memcmp(a.tree.leaves.data(), b.tree.leaves.data(), a.tree.leaves.size() * 4), 0);
      EXPECT_EQ(std::memcmp(a.tree.gains.data(), b.tree.gains.data(), a.tree.gains.size() * 4), 0);
      EXPECT_EQ(a.tree.covers, b.tree.covers);
      EXPECT_EQ(std::memcmp(a.row_values.data(), b.row_values.data(), a.row_values.size() * 4), 0);
      EXPECT_EQ(a.row_leaves, b.row_leaves);
    }
  }
}

TEST(ObliviousGrower, ConstructorRefusesConstraints) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> monotone;
    std::vector<std::string> interaction;
    const char* message;  // nullptr: accepted
  };
  const char* const kMonotone = "monotone_constraints are not supported by the levelwise grower";
  const char* const kInteraction = "interaction_constraints are not supported by the levelwise grower";
  const Case cases[] = {
      {"none", {}, {}, nullptr},
      {"zeros", {0, 0}, {}, nullptr},
      {"one non-zero", {0, 1}, {}, kMonotone},
      {"negative", {-1}, {}, kMonotone},
      {"monotone checked first", {1}, {"0,1"}, kMonotone},
      {"zeros and groups", {0, 0}, {"0,1"}, kInteraction},
      {"an empty group string", {}, {""}, kInteraction},
      {"a token that is no number", {}, {"x"}, kInteraction},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TreeConfig c;
    c.monotone_constraints = k.monotone;
    c.interaction_constraints = k.interaction;
    if (k.message == nullptr) {
      EXPECT_NO_THROW(Grower{c});
      continue;
    }
    try {
      Grower g(c);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
  }
}

TEST(ObliviousGrower, RecycledBuffersAreReused) {
  const Fixture f = random_fixture(500, 3, 16, 2);
  TreeConfig c;
  Grower g(c);
  const auto rows = all_rows(f.n_rows);
  auto first = grow(g, f, rows);
  const float* values = first.row_values.data();
  const std::uint32_t* leaves = first.row_leaves.data();
  g.recycle(std::move(first.row_values), std::move(first.row_leaves));
  const auto second = grow(g, f, rows);
  EXPECT_EQ(second.row_values.data(), values);
  EXPECT_EQ(second.row_leaves.data(), leaves);
  EXPECT_TRUE(g.recycled.row_values.empty());
  EXPECT_TRUE(g.recycled.row_leaves.empty());
  check_tree(f, second, rows, c);
}

TEST(ObliviousGrower, HostGrowerIsNeverResident) {
  const Fixture f = eight_rows({-1, -1, -1, -1, 1, 1, 1, 1});
  Grower g(small_config());
  std::vector<float> scores(8, 0.0f);
  EXPECT_FALSE(g.resident_begin(f.dataset, DeviceObjectiveKind::squared_error, scores, 0.1f));
  EXPECT_FALSE(g.resident());
  g.resident_end(scores);
  EXPECT_FALSE(g.resident());
}

TEST(ObliviousGrower, RefusesBadArguments) {
  const Fixture f = eight_rows({-1, -1, -1, -1, 1, 1, 1, 1});
  Grower g(small_config());
  const std::vector<std::vector<std::uint32_t>> bad_rows = {{0, 8}, {3, 2}, {1, 1}, {9, 0, 1}};
  for (const auto& rows : bad_rows) EXPECT_THROW(grow(g, f, rows), std::invalid_argument);
  const std::vector<float> short_grad(7, 0.0f);
  const auto rows = all_rows(8);
  EXPECT_THROW(g.grow(f.dataset, short_grad, f.hess, rows), std::invalid_argument);
  EXPECT_THROW(g.grow(f.dataset, f.grad, short_grad, rows), std::invalid_argument);
  // A refused call takes nothing: the next one grows as usual.
  const auto res = grow(g, f, rows);
  check_tree(f, res, rows, small_config());
}

}  // namespace
}  // namespace tavrel
