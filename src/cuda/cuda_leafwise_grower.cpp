// The leafwise grower on the CUDA engine ("cuda_leafwise"), instantiated
// once here with the CUDA leaf steps.
#include "cuda/cuda_growers.hpp"
#include "cuda/cuda_leaf_step.hpp"
#include "tree/leafwise_grower_impl.hpp"

namespace tavrel {

template class LeafwiseGrower<CudaHistogramEngine, HistogramNodeSplitFinder>;

}  // namespace tavrel
