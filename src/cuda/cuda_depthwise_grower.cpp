// The depthwise grower on the CUDA engine ("cuda_depthwise"), instantiated
// once here with the CUDA level steps.
#include "cuda/cuda_growers.hpp"
#include "cuda/cuda_level_step.hpp"
#include "tree/depthwise_grower_impl.hpp"

namespace tavrel {

template class DepthwiseGrower<CudaHistogramEngine, HistogramNodeSplitFinder>;

}  // namespace tavrel
