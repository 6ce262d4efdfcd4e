// Explicit instantiation of the softmax boosters on the depthwise grower.
#include "booster/combinations.hpp"
#include "booster/multiclass_booster_impl.hpp"

namespace tavrel {

#define TAVREL_UNIT_depthwise(G, S) template class MulticlassBooster<G, S>;
#define TAVREL_UNIT_levelwise(G, S)
#define TAVREL_UNIT_leafwise(G, S)
#define TAVREL_INSTANTIATE(unit, G, S, gn, sn) TAVREL_UNIT_##unit(G, S)
TAVREL_CPU_SOFTMAX_BOOSTERS(TAVREL_INSTANTIATE)

}  // namespace tavrel
