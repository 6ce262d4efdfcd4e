// The device backend the library links (the CUDA runtime, or none in a build
// without CUDA) on a machine without a usable device. Skipped where a device
// exists.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "cuda/device.hpp"
#include "cuda/ingest.hpp"
#include "cuda_test_util.hpp"
#include "data/bin_mapper.hpp"

namespace tavrel {
namespace {

TEST(CudaLinkedBackend, NoDeviceMeansNoDeviceWork) {
#ifdef TAVREL_TEST_NO_CUDA_BUILD
  ASSERT_FALSE(cuda_available()) << "a build without CUDA has no device";
#endif
  if (cuda_available()) GTEST_SKIP() << "a CUDA device is present";

  EXPECT_NO_THROW(select_device(0));
  EXPECT_EQ(test::thrown_message<ConfigError>([] { select_device(1); }),
            "parallel.device_id 1 is out of range: 0 CUDA device(s) visible");

  // The host entry points of the GPU ingest decline, so callers bin on the host.
  const std::vector<float> x = {1.0f, 2.0f};
  const BinMappers mappers({BinMapper::from_edges({1.5f})}, {"a"});
  EXPECT_EQ(cuda_detail::ingest_rows(FeatureMatrix(x.data(), 2, 1), mappers), nullptr);

  // Device memory cannot be had; the failure reads as every CUDA failure does.
  cuda_detail::DeviceBuffer<float> buffer;
  const std::string message = test::thrown_message<std::runtime_error>([&] { buffer.reserve(4); });
  EXPECT_EQ(message.rfind("cuda: malloc: ", 0), 0u) << message;
  EXPECT_EQ(buffer.ptr, nullptr);
}

}  // namespace
}  // namespace tavrel
