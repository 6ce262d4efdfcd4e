// Plain synchronous device allocation: TAVREL_CUDA_SYNC_ALLOC is present
// (empty) before this process makes its once-only pool decision.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cuda/device.hpp"
#include "cuda_test_util.hpp"
#include "fake_cuda/fake_cuda.hpp"

namespace tavrel {
namespace {

// The initializer runs before main, so the variable is in place before a test can trigger the pool
// decision. The test asserts the stored result, so a failed setenv shows up there and not as a
// puzzling allocation log.
const bool kSyncAllocSet = setenv("TAVREL_CUDA_SYNC_ALLOC", "", 1) == 0;

using fake_cuda::Call;
namespace rt = cuda_detail::rt;

class CudaSyncAlloc : public fake_cuda::FakeDeviceTest {};

TEST_F(CudaSyncAlloc, BuffersUseMallocAndFree) {
  ASSERT_TRUE(kSyncAllocSet);
  EXPECT_FALSE(cuda_detail::use_memory_pool());
  {
    cuda_detail::DeviceBuffer<std::uint16_t> buffer;
    buffer.reserve(10);
    // Ten 2-byte elements took 20 bytes. The eleventh does not fit, so the capacity doubles to 20
    // elements, or 40 bytes, and the old block is freed before the new one is requested.
    buffer.reserve(11);
  }
  // Read after the scope closes, so the destructor's free is the fourth entry.
  const auto log = fake_cuda::allocations();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].call, Call::malloc_device);
  EXPECT_EQ(log[0].bytes, 20u);
  EXPECT_EQ(log[1].call, Call::free_device);
  EXPECT_EQ(log[2].call, Call::malloc_device);
  EXPECT_EQ(log[2].bytes, 40u);
  EXPECT_EQ(log[3].call, Call::free_device);
  EXPECT_EQ(fake_cuda::calls(Call::malloc_async), 0);
}

TEST_F(CudaSyncAlloc, FailedAllocationNamesMalloc) {
  cuda_detail::DeviceBuffer<float> buffer;
  fake_cuda::fail(Call::malloc_device, rt::kErrorMemoryAllocation);
  EXPECT_EQ(test::thrown_message<std::runtime_error>([&] { buffer.reserve(4); }), "cuda: malloc: out of memory");
  EXPECT_EQ(buffer.ptr, nullptr);
}

}  // namespace
}  // namespace tavrel
