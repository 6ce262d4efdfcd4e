// The test fixture of the fake device, apart from the device itself so that
// the device links without GoogleTest (the Python tests load it too).

#include "fake_cuda/fake_cuda.hpp"

namespace tavrel::fake_cuda {

void FakeDeviceTest::TearDown() {
  for (const std::string& v : violations()) ADD_FAILURE() << "fake device violation: " << v;
  EXPECT_EQ(live_device_blocks(), 0u) << "device memory left allocated";
  EXPECT_EQ(live_host_blocks(), 0u) << "pinned host memory left allocated";
  release_all();
  reset();
}

}  // namespace tavrel::fake_cuda
