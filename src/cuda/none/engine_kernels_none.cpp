// The engine's kernel launches in a library built without CUDA: nothing
// runs, and the launch check that follows reports that no device exists.

#include "cuda/engine_kernels.hpp"

namespace tavrel::cuda_detail {
namespace {

// Launch functions return void, so a failure can reach the caller only through the thread's last
// error. Any failing runtime call would record it; this one needs no handle or buffer. The unnamed
// namespace keeps this helper apart from the one of the same name beside the ingest kernels.
void no_launch() {
  int count = 0;
  (void)rt::get_device_count(count);  // leaves "no device" as the last error
}

}  // namespace

// Parameters stay unnamed because none is read. Output arrays are not written either, so a caller
// must check the last error before using them.
void launch_interleave_kernel(const LaunchShape&, const float*, const float*, std::uint32_t, Float2*) { no_launch(); }
void launch_iota_kernel(const LaunchShape&, std::uint32_t*, std::uint32_t) { no_launch(); }
// The two passes fail independently: each call records the error again, even if a check in between
// has reset it.
void launch_sum_gh_pass1_kernel(const LaunchShape&, const Float2*, std::uint32_t, Double2*) { no_launch(); }
void launch_sum_gh_pass2_kernel(const LaunchShape&, const Double2*, std::uint32_t, Double2*) { no_launch(); }
void launch_gather_gh_kernel(const LaunchShape&, const Float2*, const std::uint32_t*, std::uint32_t, Float2*) {
  no_launch();
}
// The bin pointer type selects the overload, so the 8-bit and 16-bit forms both need a definition
// for callers to link.
void launch_hist_kernel(const LaunchShape&, const std::uint8_t*, const HistArgs&, std::uint32_t) { no_launch(); }
void launch_hist_kernel(const LaunchShape&, const std::uint16_t*, const HistArgs&, std::uint32_t) { no_launch(); }
void launch_hist_tile_kernel(const LaunchShape&, const std::uint8_t*, const HistArgs&, std::uint32_t) { no_launch(); }
void launch_hist_tile_kernel(const LaunchShape&, const std::uint16_t*, const HistArgs&, std::uint32_t) { no_launch(); }
void launch_hist_small_kernel(const LaunchShape&, const std::uint8_t*, const HistArgs&) { no_launch(); }
void launch_hist_small_kernel(const LaunchShape&, const std::uint16_t*, const HistArgs&) { no_launch(); }
// Unlike the launches, this returns its status directly and leaves the last error untouched, so
// the caller has to look at the returned value.
rt::Status set_hist_kernel_max_shared(bool, int) { return rt::kErrorNoDevice; }
void launch_subtract_kernel(const LaunchShape&, const double*, double*, const std::uint32_t*, std::uint64_t,
                            std::uint32_t) {
  no_launch();
}
// The array is both input and output here; with nothing run it keeps the values it had.
void launch_subtract_inplace_kernel(const LaunchShape&, double*, std::uint32_t, std::uint32_t, std::uint64_t) {
  no_launch();
}
void launch_find_kernel(const LaunchShape&, const FindArgs&, std::uint32_t) { no_launch(); }
void launch_reduce_kernel(const LaunchShape&, const FeatBest*, std::uint32_t, FeatBest*) { no_launch(); }
// Neither of the two trailing output arrays is filled, so no split result may be read from them
// after this call.
void launch_level_find_kernel(const LaunchShape&, const double*, const std::uint32_t*, const std::uint32_t*,
                              const double*, std::uint32_t, std::uint32_t, std::uint32_t, const SplitParams&, double*,
                              FeatBest*) {
  no_launch();
}
void launch_level_child_sums_kernel(const LaunchShape&, const double*, const double*, const FeatBest*,
                                    const std::uint32_t*, const std::uint32_t*, std::uint32_t, std::uint32_t,
                                    std::uint32_t, double*) {
  no_launch();
}
void launch_stamp_kernel(const LaunchShape&, const std::uint32_t*, const PartOpDev*, const std::uint32_t*,
                         std::uint32_t*) {
  no_launch();
}
// Counts are not produced, so a scan or scatter that depends on them has no valid input; the
// launch check has to stop the sequence here.
void launch_route_count_kernel(const LaunchShape&, const std::uint8_t*, const RouteArgs&, std::uint32_t) {
  no_launch();
}
void launch_route_count_kernel(const LaunchShape&, const std::uint16_t*, const RouteArgs&, std::uint32_t) {
  no_launch();
}
void launch_seg_scan_kernel(const LaunchShape&, std::uint32_t*, std::uint32_t, std::uint32_t*) { no_launch(); }
void launch_scatter_kernel(const LaunchShape&, const ScatterArgs&, std::uint32_t) { no_launch(); }
void launch_map_leaf_values_kernel(const LaunchShape&, const std::uint32_t*, const float*, std::uint32_t, float*,
                                   std::uint32_t) {
  no_launch();
}

// The objective arguments are not examined, so an unusual combination gives the same "no device"
// error as a valid one.
void launch_gh_from_scores_kernel(const LaunchShape&, std::uint32_t, bool, const float*, const float*, const float*,
                                  std::uint32_t, Float2*) {
  no_launch();
}
void launch_route_add_kernel(const LaunchShape&, const std::uint8_t*, const RouteAddArgs&) { no_launch(); }
void launch_route_add_kernel(const LaunchShape&, const std::uint16_t*, const RouteAddArgs&) { no_launch(); }

}  // namespace tavrel::cuda_detail
