// Kernel launches of a library built without CUDA: nothing runs, and the
// launch check that follows reports that no device exists.

#include "cuda/ingest_kernels.hpp"
#include "cuda/rt.hpp"

namespace tavrel::cuda_detail {
namespace {

void no_launch() {
  int count = 0;
  (void)rt::get_device_count(count);  // leaves "no device" as the last error
}

}  // namespace

void launch_bin_rows_kernel(const LaunchShape&, const float*, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t, const float*, const std::uint32_t*, std::uint8_t*) {
  no_launch();
}
void launch_bin_rows_kernel(const LaunchShape&, const float*, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t, const float*, const std::uint32_t*, std::uint16_t*) {
  no_launch();
}
void launch_bin_col_kernel(const LaunchShape&, const float*, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t, std::uint32_t, const float*, std::uint32_t, std::uint8_t*) {
  no_launch();
}
void launch_bin_col_kernel(const LaunchShape&, const float*, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t, std::uint32_t, const float*, std::uint32_t, std::uint16_t*) {
  no_launch();
}
void launch_gather_rows_kernel(const LaunchShape&, const float*, const std::uint32_t*, std::uint32_t, std::uint32_t,
                               float*) {
  no_launch();
}

}  // namespace tavrel::cuda_detail
