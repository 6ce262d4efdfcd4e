#pragma once
// The depthwise and levelwise growers on the CUDA engine. Their bodies are
// the growers' own templates, instantiated once each in the backend's
// grower units; everyone else sees them declared extern. CUDA-free.

#include "cuda/engine.hpp"
#include "tree/depthwise_grower.hpp"
#include "tree/levelwise_grower.hpp"
#include "tree/split_finder.hpp"

namespace tavrel {

using CudaDepthwiseGrower = DepthwiseGrower<CudaHistogramEngine, HistogramNodeSplitFinder>;
using CudaLevelwiseGrower = ObliviousGrower<CudaHistogramEngine, HistogramLevelSplitFinder>;

extern template class DepthwiseGrower<CudaHistogramEngine, HistogramNodeSplitFinder>;
extern template class ObliviousGrower<CudaHistogramEngine, HistogramLevelSplitFinder>;

}  // namespace tavrel
