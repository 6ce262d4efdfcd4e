/*
 * The preprocessor turns the rows of three macro tables into explicit instantiation declarations
 * of the booster templates. Each table takes a macro name X and calls it once per row, so
 * includers can expand the same rows into other code, and the tables stay defined after the header
 * ends. A row's position within its table follows from its choices: in the host table it is
 * objective * 9 + grower * 3 + sampler, so huber (3), leafwise (2), goss (2) is row 35 counting
 * from 0. With 54 host rows and 36 CUDA rows ahead of them, the softmax rows begin at 90.
 */
#pragma once
// The lists of the boosters, in registry order: objective slowest, then
// grower, then sampler. The single-output boosters on the host growers, those
// on the "cuda_" growers and the softmax boosters have a list each (the
// softmax boosters of the "cuda_" growers are not built). The lists drive the
// explicit instantiations, one unit per grower and booster kind
// (booster_<first column>.cpp, multiclass_<first column>.cpp), and declare
// them extern below so that no other unit compiles a booster body; the
// registry and the model files take the names from the same lists.

#include "booster/booster.hpp"
#include "booster/multiclass_booster.hpp"
#include "cuda/cuda_growers.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/depthwise_grower.hpp"
#include "tree/leafwise_grower.hpp"
#include "tree/levelwise_grower.hpp"
#include "tree/split_finder.hpp"

namespace tavrel {

using CpuDepthwiseGrower = DepthwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;
using CpuLevelwiseGrower = ObliviousGrower<CpuHistogramEngine, HistogramLevelSplitFinder>;
using CpuLeafwiseGrower = LeafwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;

// X(unit, Objective, Grower, Sampler, objective_name, grower_name, sampler_name)
#define TAVREL_CPU_SINGLE_OUTPUT_BOOSTERS(X) \
  X(depthwise, MSEObjective, CpuDepthwiseGrower, AllRowsSampler, "mse", "depthwise", "all_rows")              \
  X(depthwise, MSEObjective, CpuDepthwiseGrower, BernoulliSampler, "mse", "depthwise", "bernoulli")           \
  X(depthwise, MSEObjective, CpuDepthwiseGrower, GossSampler, "mse", "depthwise", "goss")                     \
  X(levelwise, MSEObjective, CpuLevelwiseGrower, AllRowsSampler, "mse", "levelwise", "all_rows")              \
  X(levelwise, MSEObjective, CpuLevelwiseGrower, BernoulliSampler, "mse", "levelwise", "bernoulli")           \
  X(levelwise, MSEObjective, CpuLevelwiseGrower, GossSampler, "mse", "levelwise", "goss")                     \
  X(leafwise, MSEObjective, CpuLeafwiseGrower, AllRowsSampler, "mse", "leafwise", "all_rows")                 \
  X(leafwise, MSEObjective, CpuLeafwiseGrower, BernoulliSampler, "mse", "leafwise", "bernoulli")              \
  X(leafwise, MSEObjective, CpuLeafwiseGrower, GossSampler, "mse", "leafwise", "goss")                        \
  X(depthwise, LogLossObjective, CpuDepthwiseGrower, AllRowsSampler, "logloss", "depthwise", "all_rows")      \
  X(depthwise, LogLossObjective, CpuDepthwiseGrower, BernoulliSampler, "logloss", "depthwise", "bernoulli")   \
  X(depthwise, LogLossObjective, CpuDepthwiseGrower, GossSampler, "logloss", "depthwise", "goss")             \
  X(levelwise, LogLossObjective, CpuLevelwiseGrower, AllRowsSampler, "logloss", "levelwise", "all_rows")      \
  X(levelwise, LogLossObjective, CpuLevelwiseGrower, BernoulliSampler, "logloss", "levelwise", "bernoulli")   \
  X(levelwise, LogLossObjective, CpuLevelwiseGrower, GossSampler, "logloss", "levelwise", "goss")             \
  X(leafwise, LogLossObjective, CpuLeafwiseGrower, AllRowsSampler, "logloss", "leafwise", "all_rows")         \
  X(leafwise, LogLossObjective, CpuLeafwiseGrower, BernoulliSampler, "logloss", "leafwise", "bernoulli")      \
  X(leafwise, LogLossObjective, CpuLeafwiseGrower, GossSampler, "logloss", "leafwise", "goss")                \
  X(depthwise, MAEObjective, CpuDepthwiseGrower, AllRowsSampler, "mae", "depthwise", "all_rows")              \
  X(depthwise, MAEObjective, CpuDepthwiseGrower, BernoulliSampler, "mae", "depthwise", "bernoulli")           \
  X(depthwise, MAEObjective, CpuDepthwiseGrower, GossSampler, "mae", "depthwise", "goss")                     \
  X(levelwise, MAEObjective, CpuLevelwiseGrower, AllRowsSampler, "mae", "levelwise", "all_rows")              \
  X(levelwise, MAEObjective, CpuLevelwiseGrower, BernoulliSampler, "mae", "levelwise", "bernoulli")           \
  X(levelwise, MAEObjective, CpuLevelwiseGrower, GossSampler, "mae", "levelwise", "goss")                     \
  X(leafwise, MAEObjective, CpuLeafwiseGrower, AllRowsSampler, "mae", "leafwise", "all_rows")                 \
  X(leafwise, MAEObjective, CpuLeafwiseGrower, BernoulliSampler, "mae", "leafwise", "bernoulli")              \
  X(leafwise, MAEObjective, CpuLeafwiseGrower, GossSampler, "mae", "leafwise", "goss")                        \
  X(depthwise, HuberObjective, CpuDepthwiseGrower, AllRowsSampler, "huber", "depthwise", "all_rows")          \
  X(depthwise, HuberObjective, CpuDepthwiseGrower, BernoulliSampler, "huber", "depthwise", "bernoulli")       \
  X(depthwise, HuberObjective, CpuDepthwiseGrower, GossSampler, "huber", "depthwise", "goss")                 \
  X(levelwise, HuberObjective, CpuLevelwiseGrower, AllRowsSampler, "huber", "levelwise", "all_rows")          \
  X(levelwise, HuberObjective, CpuLevelwiseGrower, BernoulliSampler, "huber", "levelwise", "bernoulli")       \
  X(levelwise, HuberObjective, CpuLevelwiseGrower, GossSampler, "huber", "levelwise", "goss")                 \
  X(leafwise, HuberObjective, CpuLeafwiseGrower, AllRowsSampler, "huber", "leafwise", "all_rows")             \
  X(leafwise, HuberObjective, CpuLeafwiseGrower, BernoulliSampler, "huber", "leafwise", "bernoulli")          \
  X(leafwise, HuberObjective, CpuLeafwiseGrower, GossSampler, "huber", "leafwise", "goss")                    \
  X(depthwise, QuantileObjective, CpuDepthwiseGrower, AllRowsSampler, "quantile", "depthwise", "all_rows")    \
  X(depthwise, QuantileObjective, CpuDepthwiseGrower, BernoulliSampler, "quantile", "depthwise", "bernoulli") \
  X(depthwise, QuantileObjective, CpuDepthwiseGrower, GossSampler, "quantile", "depthwise", "goss")           \
  X(levelwise, QuantileObjective, CpuLevelwiseGrower, AllRowsSampler, "quantile", "levelwise", "all_rows")    \
  X(levelwise, QuantileObjective, CpuLevelwiseGrower, BernoulliSampler, "quantile", "levelwise", "bernoulli") \
  X(levelwise, QuantileObjective, CpuLevelwiseGrower, GossSampler, "quantile", "levelwise", "goss")           \
  X(leafwise, QuantileObjective, CpuLeafwiseGrower, AllRowsSampler, "quantile", "leafwise", "all_rows")       \
  X(leafwise, QuantileObjective, CpuLeafwiseGrower, BernoulliSampler, "quantile", "leafwise", "bernoulli")    \
  X(leafwise, QuantileObjective, CpuLeafwiseGrower, GossSampler, "quantile", "leafwise", "goss")              \
  X(depthwise, PoissonObjective, CpuDepthwiseGrower, AllRowsSampler, "poisson", "depthwise", "all_rows")      \
  X(depthwise, PoissonObjective, CpuDepthwiseGrower, BernoulliSampler, "poisson", "depthwise", "bernoulli")   \
  X(depthwise, PoissonObjective, CpuDepthwiseGrower, GossSampler, "poisson", "depthwise", "goss")             \
  X(levelwise, PoissonObjective, CpuLevelwiseGrower, AllRowsSampler, "poisson", "levelwise", "all_rows")      \
  X(levelwise, PoissonObjective, CpuLevelwiseGrower, BernoulliSampler, "poisson", "levelwise", "bernoulli")   \
  X(levelwise, PoissonObjective, CpuLevelwiseGrower, GossSampler, "poisson", "levelwise", "goss")             \
  X(leafwise, PoissonObjective, CpuLeafwiseGrower, AllRowsSampler, "poisson", "leafwise", "all_rows")         \
  X(leafwise, PoissonObjective, CpuLeafwiseGrower, BernoulliSampler, "poisson", "leafwise", "bernoulli")      \
  X(leafwise, PoissonObjective, CpuLeafwiseGrower, GossSampler, "poisson", "leafwise", "goss")               

// The single-output boosters on the depthwise and levelwise growers of the
// CUDA engine, in registry order; same columns as above.
#define TAVREL_CUDA_SINGLE_OUTPUT_BOOSTERS(X) \
  X(cuda_depthwise, MSEObjective, CudaDepthwiseGrower, AllRowsSampler, "mse", "cuda_depthwise", "all_rows")              \
  X(cuda_depthwise, MSEObjective, CudaDepthwiseGrower, BernoulliSampler, "mse", "cuda_depthwise", "bernoulli")           \
  X(cuda_depthwise, MSEObjective, CudaDepthwiseGrower, GossSampler, "mse", "cuda_depthwise", "goss")                     \
  X(cuda_levelwise, MSEObjective, CudaLevelwiseGrower, AllRowsSampler, "mse", "cuda_levelwise", "all_rows")              \
  X(cuda_levelwise, MSEObjective, CudaLevelwiseGrower, BernoulliSampler, "mse", "cuda_levelwise", "bernoulli")           \
  X(cuda_levelwise, MSEObjective, CudaLevelwiseGrower, GossSampler, "mse", "cuda_levelwise", "goss")                     \
  X(cuda_depthwise, LogLossObjective, CudaDepthwiseGrower, AllRowsSampler, "logloss", "cuda_depthwise", "all_rows")      \
  X(cuda_depthwise, LogLossObjective, CudaDepthwiseGrower, BernoulliSampler, "logloss", "cuda_depthwise", "bernoulli")   \
  X(cuda_depthwise, LogLossObjective, CudaDepthwiseGrower, GossSampler, "logloss", "cuda_depthwise", "goss")             \
  X(cuda_levelwise, LogLossObjective, CudaLevelwiseGrower, AllRowsSampler, "logloss", "cuda_levelwise", "all_rows")      \
  X(cuda_levelwise, LogLossObjective, CudaLevelwiseGrower, BernoulliSampler, "logloss", "cuda_levelwise", "bernoulli")   \
  X(cuda_levelwise, LogLossObjective, CudaLevelwiseGrower, GossSampler, "logloss", "cuda_levelwise", "goss")             \
  X(cuda_depthwise, MAEObjective, CudaDepthwiseGrower, AllRowsSampler, "mae", "cuda_depthwise", "all_rows")              \
  X(cuda_depthwise, MAEObjective, CudaDepthwiseGrower, BernoulliSampler, "mae", "cuda_depthwise", "bernoulli")           \
  X(cuda_depthwise, MAEObjective, CudaDepthwiseGrower, GossSampler, "mae", "cuda_depthwise", "goss")                     \
  X(cuda_levelwise, MAEObjective, CudaLevelwiseGrower, AllRowsSampler, "mae", "cuda_levelwise", "all_rows")              \
  X(cuda_levelwise, MAEObjective, CudaLevelwiseGrower, BernoulliSampler, "mae", "cuda_levelwise", "bernoulli")           \
  X(cuda_levelwise, MAEObjective, CudaLevelwiseGrower, GossSampler, "mae", "cuda_levelwise", "goss")                     \
  X(cuda_depthwise, HuberObjective, CudaDepthwiseGrower, AllRowsSampler, "huber", "cuda_depthwise", "all_rows")          \
  X(cuda_depthwise, HuberObjective, CudaDepthwiseGrower, BernoulliSampler, "huber", "cuda_depthwise", "bernoulli")       \
  X(cuda_depthwise, HuberObjective, CudaDepthwiseGrower, GossSampler, "huber", "cuda_depthwise", "goss")                 \
  X(cuda_levelwise, HuberObjective, CudaLevelwiseGrower, AllRowsSampler, "huber", "cuda_levelwise", "all_rows")          \
  X(cuda_levelwise, HuberObjective, CudaLevelwiseGrower, BernoulliSampler, "huber", "cuda_levelwise", "bernoulli")       \
  X(cuda_levelwise, HuberObjective, CudaLevelwiseGrower, GossSampler, "huber", "cuda_levelwise", "goss")                 \
  X(cuda_depthwise, QuantileObjective, CudaDepthwiseGrower, AllRowsSampler, "quantile", "cuda_depthwise", "all_rows")    \
  X(cuda_depthwise, QuantileObjective, CudaDepthwiseGrower, BernoulliSampler, "quantile", "cuda_depthwise", "bernoulli") \
  X(cuda_depthwise, QuantileObjective, CudaDepthwiseGrower, GossSampler, "quantile", "cuda_depthwise", "goss")           \
  X(cuda_levelwise, QuantileObjective, CudaLevelwiseGrower, AllRowsSampler, "quantile", "cuda_levelwise", "all_rows")    \
  X(cuda_levelwise, QuantileObjective, CudaLevelwiseGrower, BernoulliSampler, "quantile", "cuda_levelwise", "bernoulli") \
  X(cuda_levelwise, QuantileObjective, CudaLevelwiseGrower, GossSampler, "quantile", "cuda_levelwise", "goss")           \
  X(cuda_depthwise, PoissonObjective, CudaDepthwiseGrower, AllRowsSampler, "poisson", "cuda_depthwise", "all_rows")      \
  X(cuda_depthwise, PoissonObjective, CudaDepthwiseGrower, BernoulliSampler, "poisson", "cuda_depthwise", "bernoulli")   \
  X(cuda_depthwise, PoissonObjective, CudaDepthwiseGrower, GossSampler, "poisson", "cuda_depthwise", "goss")             \
  X(cuda_levelwise, PoissonObjective, CudaLevelwiseGrower, AllRowsSampler, "poisson", "cuda_levelwise", "all_rows")      \
  X(cuda_levelwise, PoissonObjective, CudaLevelwiseGrower, BernoulliSampler, "poisson", "cuda_levelwise", "bernoulli")   \
  X(cuda_levelwise, PoissonObjective, CudaLevelwiseGrower, GossSampler, "poisson", "cuda_levelwise", "goss")            

// The softmax rows (registry rows 90 to 98): objective "softmax".
// X(unit, Grower, Sampler, grower_name, sampler_name)
#define TAVREL_CPU_SOFTMAX_BOOSTERS(X)                                              \
  X(depthwise, CpuDepthwiseGrower, AllRowsSampler, "depthwise", "all_rows")   \
  X(depthwise, CpuDepthwiseGrower, BernoulliSampler, "depthwise", "bernoulli") \
  X(depthwise, CpuDepthwiseGrower, GossSampler, "depthwise", "goss")           \
  X(levelwise, CpuLevelwiseGrower, AllRowsSampler, "levelwise", "all_rows")    \
  X(levelwise, CpuLevelwiseGrower, BernoulliSampler, "levelwise", "bernoulli") \
  X(levelwise, CpuLevelwiseGrower, GossSampler, "levelwise", "goss")           \
  X(leafwise, CpuLeafwiseGrower, AllRowsSampler, "leafwise", "all_rows")       \
  X(leafwise, CpuLeafwiseGrower, BernoulliSampler, "leafwise", "bernoulli")    \
  X(leafwise, CpuLeafwiseGrower, GossSampler, "leafwise", "goss")

// This takes all seven columns of a row but uses just the three types, since an X macro must
// accept the full row whatever it needs. Each type has to be a single macro argument: the
// preprocessor splits at commas inside angle brackets, so DepthwiseGrower<CpuHistogramEngine,
// HistogramNodeSplitFinder> written directly in a row would count as two, which is why the rows go
// through aliases such as CpuDepthwiseGrower. The softmax rows have five columns, with no
// objective type or name, and therefore need a macro of their own. The expansion must stay inside
// namespace tavrel, where the template names resolve.
#define TAVREL_EXTERN_BOOSTER(unit, O, G, S, on, gn, sn) extern template class Booster<O, G, S>;
// The first row becomes extern template class Booster<MSEObjective, CpuDepthwiseGrower,
// AllRowsSampler>; and the rest follow the same pattern. Such a declaration stops implicit
// instantiation of the members that aren't inline, so a row added here also needs a matching
// explicit instantiation definition in one linked unit, or uses of that booster can fail with
// undefined symbols. In the unit that holds the definition, C++ requires it to come after this
// declaration, so the header has to be included first. A repeated row would be harmless here, but
// would define the same instantiation twice wherever the table drives definitions.
TAVREL_CPU_SINGLE_OUTPUT_BOOSTERS(TAVREL_EXTERN_BOOSTER)
TAVREL_CUDA_SINGLE_OUTPUT_BOOSTERS(TAVREL_EXTERN_BOOSTER)
#undef TAVREL_EXTERN_BOOSTER

#define TAVREL_EXTERN_MULTICLASS(unit, G, S, gn, sn) extern template class MulticlassBooster<G, S>;
TAVREL_CPU_SOFTMAX_BOOSTERS(TAVREL_EXTERN_MULTICLASS)
#undef TAVREL_EXTERN_MULTICLASS

}  // namespace tavrel
