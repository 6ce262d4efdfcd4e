// Explicit instantiation of the single-output boosters on the levelwise grower of
// the CUDA engine.
#include "booster/booster_impl.hpp"
#include "booster/combinations.hpp"

namespace tavrel {

#define TAVREL_UNIT_cuda_levelwise(O, G, S) template class Booster<O, G, S>;
#define TAVREL_UNIT_cuda_depthwise(O, G, S)
#define TAVREL_INSTANTIATE(unit, O, G, S, on, gn, sn) TAVREL_UNIT_##unit(O, G, S)
TAVREL_CUDA_SINGLE_OUTPUT_BOOSTERS(TAVREL_INSTANTIATE)

}  // namespace tavrel
