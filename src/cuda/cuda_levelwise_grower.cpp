// The levelwise grower on the CUDA engine ("cuda_levelwise"), instantiated
// once here with the CUDA level steps.
#include "cuda/cuda_growers.hpp"
#include "cuda/cuda_level_step.hpp"
#include "tree/levelwise_grower_impl.hpp"

namespace tavrel {

template class ObliviousGrower<CudaHistogramEngine, HistogramLevelSplitFinder>;

}  // namespace tavrel
