// The GPU ingest's kernels, the same source nvcc builds, compiled for the
// host executor.

#include "cuda/real/ingest_kernels.cu"  // NOLINT(bugprone-suspicious-include)
