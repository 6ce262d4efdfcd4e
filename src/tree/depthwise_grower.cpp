// The host engine's depthwise grower ("depthwise"), instantiated once here.
#include "tree/depthwise_grower_impl.hpp"

namespace tavrel {

template class DepthwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;

}  // namespace tavrel
