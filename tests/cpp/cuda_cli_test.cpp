// The command line's device selection on the fake device: a cuda grower
// trains on parallel.device_id (made current, the rounds resident), bench
// bins its rows on the GPU, a model trained on the device is predicted by the
// commands like any other, and an unusable device id fails the command.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/front_end.hpp"
#include "cli_test_util.hpp"
#include "common/numbers.hpp"
#include "fake_cuda/fake_cuda.hpp"
#include "io/model_file.hpp"

namespace tavrel {
namespace {

using Result = test::CliResult;
using test::tavrel_cli;

std::string table(std::size_t rows) {
  std::string text = "y,x0,x1\n";
  for (std::size_t r = 0; r < rows; ++r) {
    const float x0 = static_cast<float>(r % 17) * 0.25f;
    const float x1 = static_cast<float>((r * 7) % 11) - 5.0f;
    text += format_shortest(x0 - 0.5f * x1) + "," + format_shortest(x0) + "," +
            (r % 13 == 4 ? std::string("nan") : format_shortest(x1)) + "\n";
  }
  return text;
}

int launches_of(const std::string& prefix) {
  int n = 0;
  for (const auto& l : fake_cuda::launches()) n += l.kernel.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

class CudaCli : public fake_cuda::FakeDeviceTest {
 protected:
  void SetUp() override {
    fake_cuda::Machine two;
    two.devices = 2;
    fake_cuda::reset(two);
  }
  test::ScratchDir dir;
  std::string train = dir.write("train.csv", table(200));
  std::string model = dir.file("model.tvl");
};

TEST_F(CudaCli, FitTrainsOnTheConfiguredDevice) {
  for (const char* grower : {"cuda_depthwise", "cuda_levelwise", "cuda_leafwise"}) {
    SCOPED_TRACE(grower);
    fake_cuda::clear_logs();
    const Result r = tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=3", "--set",
                                 std::string("dispatch.grower_name=") + grower, "--set", "parallel.device_id=1",
                                 "--set", "tree.min_data_in_leaf=5", "--model-out", model});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(fake_cuda::current_device(), 1);
    EXPECT_EQ(launches_of("gh_from_scores_kernel<1, false>"), 3);  // every round resident
    EXPECT_EQ(launches_of("route_add_kernel"), 3);

    // The saved model predicts like a CPU model of the same trees; predicting
    // needs no device.
    const Result p = tavrel_cli({"predict", "--model", model, "--data", train});
    ASSERT_EQ(p.code, 0) << p.err;
    const io::LoadedBooster loaded = io::load_booster(model);
    EXPECT_EQ(loaded.booster->n_iters(), 3u);
    EXPECT_EQ(loaded.config.dispatch.grower_name, grower);
    EXPECT_EQ(p.out.rfind("prediction\n", 0), 0u);
  }
}

TEST_F(CudaCli, BenchBinsOnTheDevice) {
  const Result r = tavrel_cli({"bench", "--set", "data.train=" + train, "--set", "data.test=" + train, "--set",
                               "booster.n_iters=2", "--set", "dispatch.grower_name=cuda_depthwise", "--set",
                               "dispatch.objective_name=poisson", "--set", "parallel.device_id=1"});
  ASSERT_EQ(r.code, 1) << r.out;  // poisson refuses the table's negative labels
  EXPECT_NE(r.err.find("poisson objective requires non-negative labels"), std::string::npos) << r.err;
  const Result ok = tavrel_cli({"bench", "--set", "data.train=" + train, "--set", "data.test=" + train, "--set",
                                "booster.n_iters=2", "--set", "dispatch.grower_name=cuda_depthwise", "--set",
                                "parallel.device_id=1"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(fake_cuda::current_device(), 1);
  EXPECT_GT(launches_of("bin_col_kernel"), 0);
  EXPECT_EQ(launches_of("gh_from_scores_kernel<1, false>"), 2);
}

TEST_F(CudaCli, UnusableDeviceIdFails) {
  const Result r = tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2", "--set",
                               "dispatch.grower_name=cuda_leafwise", "--set", "parallel.device_id=2"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: parallel.device_id 2 is out of range: 2 CUDA device(s) visible"), std::string::npos)
      << r.err;
  EXPECT_EQ(launches_of(""), 0);
}

}  // namespace
}  // namespace tavrel
