#pragma once
// Kernel launch shapes as the host code computes them. Each kernel has one
// launch function (declared with its device-code unit) that takes a shape
// and the kernel's arguments and queues the kernel on stream 0; the caller
// then checks the runtime's last error under the launch's label.

#include <algorithm>
#include <cstdint>

namespace tavrel::cuda_detail {

struct Dim3 {
  std::uint32_t x = 1, y = 1, z = 1;
};

struct LaunchShape {
  Dim3 grid;
  Dim3 block;
  std::uint32_t shared_bytes = 0;  // dynamic shared memory per block
};

// What every device the backend targets accepts.
inline constexpr std::uint32_t kMaxGridX = 0x7FFFFFFFu;
inline constexpr std::uint32_t kMaxGridYZ = 65535u;
inline constexpr std::uint32_t kMaxBlockThreads = 1024u;

// ceil(n / threads) in 32 bits, without the overflow of (n + threads - 1).
constexpr std::uint32_t ceil_blocks(std::uint32_t n, std::uint32_t threads) {
  return n / threads + (n % threads != 0 ? 1u : 0u);
}

constexpr LaunchShape linear_shape(std::uint32_t blocks, std::uint32_t threads, std::uint32_t shared_bytes = 0) {
  LaunchShape shape;
  shape.grid.x = blocks;
  shape.block.x = threads;
  shape.shared_bytes = shared_bytes;
  return shape;
}

// Hands `launch(piece, y0, z0)` the pieces of a launch the device accepts:
// none when some grid extent is 0 (a launch of no blocks is an error on the
// device, and there is no work), and y or z extents above kMaxGridYZ cut into
// runs of at most that many blocks, y0 and z0 being the first block row and
// layer of the piece (kernels add them to their block indices).
template <class Launch>
void launch_in_pieces(const LaunchShape& shape, Launch&& launch) {
  if (shape.grid.x == 0 || shape.grid.y == 0 || shape.grid.z == 0) return;
  for (std::uint64_t z0 = 0; z0 < shape.grid.z; z0 += kMaxGridYZ) {
    for (std::uint64_t y0 = 0; y0 < shape.grid.y; y0 += kMaxGridYZ) {
      LaunchShape piece = shape;
      piece.grid.y = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxGridYZ, shape.grid.y - y0));
      piece.grid.z = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxGridYZ, shape.grid.z - z0));
      launch(piece, static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(z0));
    }
  }
}

}  // namespace tavrel::cuda_detail
