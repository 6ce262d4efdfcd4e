// Devices and device memory on the fake device (pool mode: this process never
// sets TAVREL_CUDA_SYNC_ALLOC), and the launch-shape helper.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "cuda/device.hpp"
#include "cuda/launch.hpp"
#include "cuda_test_util.hpp"
#include "fake_cuda/fake_cuda.hpp"

namespace tavrel {
namespace {

using cuda_detail::DeviceBuffer;
using cuda_detail::PinnedUpload;
using fake_cuda::Call;
namespace rt = cuda_detail::rt;

// Drives device selection, the last-error rule, DeviceBuffer, PinnedUpload, the memory pool
// decision and the splitting of large launches, mostly against a fake CUDA runtime. A test
// typically sets up the device with reset, arms a failure with fail, runs the helper, then
// compares its message with the fake's call counts, allocation log or live blocks. An armed
// failure is used up by the call it hits, so it is armed again for the next check. The last error
// outlives the call that set it, which is why many failures here are followed by a check that it
// is back at success.
class CudaDevice : public fake_cuda::FakeDeviceTest {};

using test::thrown_message;

TEST_F(CudaDevice, AvailabilityFollowsTheVisibleDeviceCount) {
  fake_cuda::reset({.devices = 0});
  EXPECT_FALSE(cuda_available());
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess) << "a tolerated failure must not linger as the last error";

  fake_cuda::reset({.devices = 2});
  EXPECT_TRUE(cuda_available());

  // Two devices are still set up, so false can only come from the failed query, not from a count
  // of zero.
  fake_cuda::fail(Call::get_device_count, rt::kErrorInvalidValue);
  EXPECT_FALSE(cuda_available());
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess);
}

TEST_F(CudaDevice, SelectDeviceWithoutAnyDevice) {
  fake_cuda::reset({.devices = 0});
  EXPECT_NO_THROW(select_device(0));
  EXPECT_EQ(fake_cuda::calls(Call::set_device), 0) << "device 0 without a device selects nothing";
  // Unlike device 0, id 1 needs a device to exist: it is not below the count of 0.
  EXPECT_EQ(thrown_message<ConfigError>([] { select_device(1); }),
            "parallel.device_id 1 is out of range: 0 CUDA device(s) visible");
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess);
}

TEST_F(CudaDevice, SelectDeviceAmongTwo) {
  fake_cuda::reset({.devices = 2});
  select_device(1);
  EXPECT_EQ(fake_cuda::current_device(), 1);
  // Going back to 0 must really set the device; skipping the call for the default id would leave
  // device 1 current.
  select_device(0);
  EXPECT_EQ(fake_cuda::current_device(), 0);
  EXPECT_EQ(thrown_message<ConfigError>([] { select_device(2); }),
            "parallel.device_id 2 is out of range: 2 CUDA device(s) visible");
  // The largest 32-bit id must be compared and printed unsigned; as a signed int it would be -1
  // and pass for smaller than the count of 2.
  EXPECT_EQ(thrown_message<ConfigError>([] { select_device(4294967295u); }),
            "parallel.device_id 4294967295 is out of range: 2 CUDA device(s) visible");

  fake_cuda::fail(Call::set_device, rt::kErrorInvalidDevice);
  // Id 1 is in range with two devices, so this message comes from the failing call and not from
  // the range check.
  EXPECT_EQ(thrown_message<ConfigError>([] { select_device(1); }), "parallel.device_id 1: cudaSetDevice failed");
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess);

  // Device 0 ignores a failed selection.
  fake_cuda::fail(Call::set_device, rt::kErrorInvalidDevice);
  EXPECT_NO_THROW(select_device(0));
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess);
}

TEST_F(CudaDevice, CudaCheckMessageAndLastError) {
  EXPECT_NO_THROW(cuda_detail::cuda_check(rt::kSuccess, "upload"));
  // A failed call sets the last error; reporting it takes it off, so a later
  // launch check does not report it a second time.
  void* ptr = nullptr;
  fake_cuda::fail(Call::malloc_device, rt::kErrorMemoryAllocation);
  const rt::Status status = rt::malloc_device(ptr, 64);
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { cuda_detail::cuda_check(status, "upload"); }),
            "cuda: upload: out of memory");
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess);
}

TEST_F(CudaDevice, BufferGrowsByDoublingAndNeverShrinks) {
  DeviceBuffer<float> buffer;
  buffer.reserve(0);
  EXPECT_EQ(buffer.ptr, nullptr);
  EXPECT_EQ(buffer.capacity, 0u);

  struct Step {
    std::size_t reserve, capacity;
  };
  // The first reservation takes the exact size; later ones double the capacity until the request
  // fits. 150 turns 100 into 200, 1000 takes 200 through 400 and 800 to 1600, and 10 already fits.
  for (const Step& step : {Step{100, 100}, Step{150, 200}, Step{1000, 1600}, Step{10, 1600}}) {
    buffer.reserve(step.reserve);
    EXPECT_EQ(buffer.capacity, step.capacity) << "after reserving " << step.reserve;
    EXPECT_NE(buffer.ptr, nullptr);
  }
  // The log is read while the buffer is alive, so the last block has no free yet. Sizes are in
  // bytes, four per float: 1600 elements give 6400. Each free comes before the next allocation, so
  // two blocks are never held at once, and the reservations of 0 and 10 leave no record.
  const auto log = fake_cuda::allocations();
  ASSERT_EQ(log.size(), 5u);
  const std::vector<std::pair<Call, std::size_t>> expected = {{Call::malloc_async, 400},
                                                              {Call::free_async, 400},
                                                              {Call::malloc_async, 800},
                                                              {Call::free_async, 800},
                                                              {Call::malloc_async, 6400}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(log[i].call, expected[i].first) << i;
    EXPECT_EQ(log[i].bytes, expected[i].second) << i;
  }
}

TEST_F(CudaDevice, FailedReservationLeavesTheBufferEmpty) {
  DeviceBuffer<double> buffer;
  buffer.reserve(10);
  fake_cuda::fail(Call::malloc_async, rt::kErrorMemoryAllocation);
  // Pointer and capacity must both be cleared on failure: a stale pointer would be freed a second
  // time by the destructor, and a stale capacity would make a later reserve skip its allocation.
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { buffer.reserve(11); }), "cuda: mallocAsync: out of memory");
  EXPECT_EQ(buffer.ptr, nullptr);
  EXPECT_EQ(buffer.capacity, 0u);
  EXPECT_EQ(fake_cuda::live_device_blocks(), 0u) << "the old block is freed before the new one is asked for";
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess);

  // Running out of device memory reads the same.
  fake_cuda::reset({.memory = 1000});
  // 200 doubles are 1600 bytes, more than the 1000 available, while 100 doubles take 800 and fit.
  // The capacity of exactly 100 shows that growth starts afresh from an empty buffer.
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { buffer.reserve(200); }), "cuda: mallocAsync: out of memory");
  buffer.reserve(100);
  EXPECT_EQ(buffer.capacity, 100u);
}

TEST_F(CudaDevice, BufferMoveTransfersTheBlock) {
  DeviceBuffer<int> a;
  a.reserve(8);
  DeviceBuffer<int> b(std::move(a));
  EXPECT_EQ(a.ptr, nullptr);
  EXPECT_EQ(b.capacity, 8u);
  DeviceBuffer<int> c;
  c.reserve(4);
  // The target already owns a block of 4, which the assignment has to free. One live block at the
  // end means neither that block leaked nor the moved one was duplicated.
  c = std::move(b);
  EXPECT_EQ(c.capacity, 8u);
  EXPECT_EQ(fake_cuda::live_device_blocks(), 1u);
}

TEST_F(CudaDevice, PinnedUploadStagesAndCopies) {
  {
    PinnedUpload<std::uint32_t> upload;
    std::uint32_t* host = upload.prepare(3);
    host[0] = 7;
    host[1] = 8;
    host[2] = 9;
    upload.upload(3);
    EXPECT_EQ(fake_cuda::device_contents(upload.device.ptr, 3), (std::vector<std::uint32_t>{7, 8, 9}));
    EXPECT_EQ(upload.host_capacity, 3u);
    upload.prepare(5);  // the host block grows to exactly 5, the device one doubles
    EXPECT_EQ(upload.host_capacity, 5u);
    EXPECT_EQ(upload.device.capacity, 6u);
    upload.prepare(2);
    EXPECT_EQ(upload.host_capacity, 5u);

    fake_cuda::fail(Call::memcpy_async, rt::kErrorInvalidValue);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { upload.upload(2); }), "cuda: pinned upload: invalid argument");
    fake_cuda::fail(Call::host_alloc, rt::kErrorMemoryAllocation);
    // The block of 5 is given up before 50 is requested, so the failure leaves no host block, and
    // both fields have to say so.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { upload.prepare(50); }), "cuda: hostAlloc: out of memory");
    EXPECT_EQ(upload.host, nullptr);
    EXPECT_EQ(upload.host_capacity, 0u);
  }
  // Counted after the scope above has closed, so the destructor has run. The blocks of 3 and 5
  // make two allocations and two frees; the failed request for 50 is not logged, and device
  // records are passed over.
  int host_allocs = 0, host_frees = 0;
  for (const auto& record : fake_cuda::allocations()) {
    host_allocs += record.call == Call::host_alloc;
    host_frees += record.call == Call::free_host;
  }
  EXPECT_EQ(host_allocs, 2);
  EXPECT_EQ(host_frees, 2);
}

// The pool decision itself (the process-wide value is read once; the sync
// allocation test covers the other mode end to end).
TEST_F(CudaDevice, MemoryPoolDecision) {
  EXPECT_TRUE(cuda_detail::decide_memory_pool());
  EXPECT_EQ(fake_cuda::calls(Call::mem_pool_set_release_threshold), 1);

  fake_cuda::reset({.memory_pools = false});
  EXPECT_FALSE(cuda_detail::decide_memory_pool());

  // Failed queries are tolerated and leave no last error behind.
  for (Call call : {Call::get_device, Call::device_get_attribute, Call::device_get_default_mem_pool}) {
    fake_cuda::reset();
    fake_cuda::fail(call, rt::kErrorInvalidValue);
    // Each of the three queries is needed to choose the pool, so a failure in any one of them
    // means no pool rather than an exception.
    EXPECT_FALSE(cuda_detail::decide_memory_pool()) << static_cast<int>(call);
    EXPECT_EQ(rt::get_last_error(), rt::kSuccess) << static_cast<int>(call);
  }
  fake_cuda::reset();
  fake_cuda::fail(Call::mem_pool_set_release_threshold, rt::kErrorNotSupported);
  // Failing to set the release threshold does not rule the pool out; the answer stays true.
  EXPECT_TRUE(cuda_detail::decide_memory_pool());
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess);

  fake_cuda::reset();
  ASSERT_EQ(setenv("TAVREL_CUDA_SYNC_ALLOC", "", 1), 0);
  // This must stay an EXPECT: an ASSERT would leave the test before unsetenv, and the variable
  // would change the mode for later tests in the process.
  EXPECT_FALSE(cuda_detail::decide_memory_pool());
  unsetenv("TAVREL_CUDA_SYNC_ALLOC");
}

TEST(CudaLaunch, PiecesKeepYAndZWithinTheLimit) {
  using cuda_detail::LaunchShape;
  struct Piece {
    std::uint32_t y0, z0, y, z;
  };
  const auto pieces_of = [](LaunchShape shape) {
    std::vector<Piece> out;
    // The callback stands in for the real launch and records the offset and size of each piece. x
    // must come through whole, as pieces carry no x offset.
    cuda_detail::launch_in_pieces(shape, [&](const LaunchShape& piece, std::uint32_t y0, std::uint32_t z0) {
      EXPECT_EQ(piece.grid.x, shape.grid.x);
      EXPECT_EQ(piece.block.x, shape.block.x);
      out.push_back({y0, z0, piece.grid.y, piece.grid.z});
    });
    return out;
  };
  LaunchShape shape = cuda_detail::linear_shape(3, 256);
  EXPECT_EQ(pieces_of(shape).size(), 1u);

  shape.grid.y = 65535;
  EXPECT_EQ(pieces_of(shape).size(), 1u);

  shape.grid.y = 140000;
  // 140000 rows split into 65535, 65535 and 8930, starting at 0, 65535 and 131070.
  const auto rows = pieces_of(shape);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].y0, 65535u);
  EXPECT_EQ(rows[2].y0, 131070u);
  EXPECT_EQ(rows[2].y, 140000u - 131070u);

  shape.grid.y = 2;
  shape.grid.z = 65536;
  // One layer over the limit gives pieces of 65535 and 1, while the y extent of 2 stays in one
  // piece.
  const auto layers = pieces_of(shape);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[1].z0, 65535u);
  EXPECT_EQ(layers[1].z, 1u);

  // A zero in any one dimension makes the whole grid empty, so each is tried alone with the other
  // two left nonzero.
  for (int dim = 0; dim < 3; ++dim) {
    LaunchShape empty = cuda_detail::linear_shape(4, 32);
    (dim == 0 ? empty.grid.x : dim == 1 ? empty.grid.y : empty.grid.z) = 0;
    EXPECT_TRUE(pieces_of(empty).empty()) << "a launch of no blocks is never issued";
  }

  EXPECT_EQ(cuda_detail::ceil_blocks(0, 256), 0u);
  EXPECT_EQ(cuda_detail::ceil_blocks(256, 256), 1u);
  EXPECT_EQ(cuda_detail::ceil_blocks(257, 256), 2u);
  // Rounding up by adding 255 first would wrap in 32 bits to 254 and give 0 blocks; the right
  // answer is 2^32 / 256.
  EXPECT_EQ(cuda_detail::ceil_blocks(0xFFFFFFFFu, 256), 16777216u);
}

}  // namespace
}  // namespace tavrel
