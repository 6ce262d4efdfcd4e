#pragma once
// The CUDA engine's timing record: stage seconds, GPU event seconds and step
// counts, switched on by TAVREL_CUDA_PROFILE when an engine is constructed and
// reported in four lines when it is destroyed.

#include <cstdint>
#include <string>

namespace tavrel::cuda_detail {

struct CudaProfile {
  bool enabled = false;
  double legacy = 0.0;  // nothing adds to it
  double gpu = 0.0;
  double unpack = 0.0;
  double cpu_fallback = 0.0;
  double part_stage = 0.0;
  double adv_stage = 0.0;
  double find_stage = 0.0;
  double lfind_stage = 0.0;
  double gh = 0.0;
  double root_stage = 0.0;
  double gpu_wait = 0.0;
  double bins_upload = 0.0;
  double fin_wait = 0.0;
  double fin_d2h = 0.0;
  double find_kern = 0.0;
  double find_d2h = 0.0;
  double root_sums = 0.0;
  double adv_memset = 0.0;  // event times from here to root_hist
  double adv_hist = 0.0;
  double adv_sub = 0.0;
  double root_hist = 0.0;
  double fin_stamp = 0.0;
  double fin_map = 0.0;
  double obj_kernel = 0.0;
  double score_kernel = 0.0;
  std::uint64_t launches = 0;            // device steps, not kernel launches
  std::uint64_t nodes = 0;               // nodes whose histograms were built on the device
  std::uint64_t cpu_fallback_nodes = 0;  // populate calls, counted also when disabled
};

// Line `index` (0 to 3) of the report, without its newline.
std::string cuda_profile_line(const CudaProfile& profile, int index);

// Writes the four lines to standard error when the record is enabled and some
// device or host histogram time was recorded. Never throws: a failure while
// formatting or writing skips the remaining lines and writes one failure line.
void print_cuda_profile(const CudaProfile& profile) noexcept;

}  // namespace tavrel::cuda_detail
