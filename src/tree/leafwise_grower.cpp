// The host engine's leafwise grower ("leafwise"), instantiated once here.
#include "tree/leafwise_grower_impl.hpp"

namespace tavrel {

template class LeafwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;

}  // namespace tavrel
