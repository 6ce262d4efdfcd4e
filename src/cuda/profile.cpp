/*
 * Turns the engine's timing record into four text lines and writes them to standard error. Each
 * line is built on its own from an index, with a shared helper joining the name and seconds pairs.
 * The printing function walks the indices in order and contains any exception, so it can run
 * during destruction. Nothing here changes the record.
 */
#include "cuda/profile.hpp"

#include <cstdio>
#include <initializer_list>
#include <utility>

#include "common/numbers.hpp"

namespace tavrel::cuda_detail {
namespace {

using Field = std::pair<const char*, double>;

// "<prefix> name=S.SSs name=S.SSs ..." with the fields in the given order.
std::string seconds_line(const char* prefix, std::initializer_list<Field> fields) {
  std::string line = prefix;
  bool first = true;
  for (const auto& [name, seconds] : fields) {
    // The prefixes already end in a space, so a separator goes only between fields.
    if (!first) line += ' ';
    first = false;
    line += name;
    line += '=';
    line += format_fixed(seconds, 2);
    line += 's';
  }
  return line;
}

}  // namespace

std::string cuda_profile_line(const CudaProfile& p, int index) {
  switch (index) {
    case 0: {
      // These four stages are also listed singly on the next line, so the two lines must not be
      // added together. Stages of 0.5, 0.25, 1 and 0.25 print as upload=2.00s.
      const double upload = p.part_stage + p.adv_stage + p.find_stage + p.lfind_stage;
      return seconds_line("cuda-profile: ", {{"upload", upload},
                                             {"gpu", p.gpu},
                                             {"unpack", p.unpack},
                                             {"cpu_fallback", p.cpu_fallback}}) +
             " | " + std::to_string(p.launches) + " launches covering " + std::to_string(p.nodes) + " nodes, " +
             std::to_string(p.cpu_fallback_nodes) + " cpu-fallback nodes";
    }
    case 1:
      return seconds_line("cuda-upload-decomp: ", {{"gh", p.gh},
                                                   {"root_stage", p.root_stage},
                                                   {"part_stage", p.part_stage},
                                                   {"adv_stage", p.adv_stage},
                                                   {"find_stage", p.find_stage},
                                                   {"lfind_stage", p.lfind_stage},
                                                   {"gpu_wait", p.gpu_wait},
                                                   {"legacy", p.legacy},
                                                   {"bins_upload", p.bins_upload},
                                                   {"fin_wait", p.fin_wait},
                                                   {"fin_d2h", p.fin_d2h},
                                                   {"find_kern", p.find_kern},
                                                   {"find_d2h", p.find_d2h}});
    case 2:
      return seconds_line("cuda-round-decomp: ", {{"root_sums", p.root_sums},
                                                  {"root_hist", p.root_hist},
                                                  {"adv_memset", p.adv_memset},
                                                  {"adv_hist", p.adv_hist},
                                                  {"adv_sub", p.adv_sub},
                                                  {"fin_stamp", p.fin_stamp},
                                                  {"fin_map", p.fin_map}});
    case 3:
      return seconds_line("cuda-resident-decomp: ", {{"obj_kernel", p.obj_kernel}, {"score_kernel", p.score_kernel}});
    // Any other index gives an empty string rather than an error.
    default:
      return {};
  }
}

void print_cuda_profile(const CudaProfile& profile) noexcept {
  // The timings start at exactly 0.0, so comparing for equality detects a record to which neither
  // time was added.
  if (!profile.enabled || (profile.gpu == 0.0 && profile.cpu_fallback == 0.0)) return;
  try {
    // The bound matches the cases of cuda_profile_line; a line added there is printed only if this
    // grows too.
    for (int i = 0; i < 4; ++i) {
      const std::string line = cuda_profile_line(profile, i) + '\n';
      std::fputs(line.c_str(), stderr);
    }
  } catch (...) {
    // Building strings can throw, and an exception leaving a noexcept function would end the
    // process. The handler writes a fixed literal, which needs no allocation; lines already
    // written stay.
    std::fputs("cuda-profile: failed to format profile line\n", stderr);
  }
}

}  // namespace tavrel::cuda_detail
