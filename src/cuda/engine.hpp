#pragma once
// The histogram engine of the cuda growers. All its state, device memory
// included, lives in one object behind a pointer, so that code using the
// engine never sees the device side. CUDA-free.

#include <cstdint>
#include <memory>
#include <span>

#include "data/dataset.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/split_types.hpp"

namespace tavrel {

class CudaHistogramEngine {
 public:
  struct Impl;

  // Reads TAVREL_CUDA_PROFILE; touches no device.
  CudaHistogramEngine();
  // Prints the timing report when enabled, then frees all device memory.
  ~CudaHistogramEngine();
  CudaHistogramEngine(CudaHistogramEngine&&) noexcept;
  CudaHistogramEngine& operator=(CudaHistogramEngine&&) noexcept;
  CudaHistogramEngine(const CudaHistogramEngine&) = delete;
  CudaHistogramEngine& operator=(const CudaHistogramEngine&) = delete;

  // The host fallback: CpuHistogramEngine::populate on the engine's own host
  // engine, counted (and timed when profiling) in the report.
  void populate(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess, SplitInput& node,
                std::span<const std::uint32_t> features);

  // The training scores live on the device.
  bool resident() const noexcept;

  // The engine's state, for the backend's own units and their tests.
  Impl& state() noexcept { return *impl; }
  const Impl& state() const noexcept { return *impl; }

 private:
  std::unique_ptr<Impl> impl;
};

static_assert(HistogramEngine<CudaHistogramEngine>);

}  // namespace tavrel
