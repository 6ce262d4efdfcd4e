// The engine's kernels, the same source nvcc builds, compiled for the host
// executor.

#include "cuda/real/engine_kernels.cu"  // NOLINT(bugprone-suspicious-include)
