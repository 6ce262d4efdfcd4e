/*
 * Sets up and tears down the engine, runs its host fallback, and times histogram work by device
 * events. record_event creates four events on first use and notes the kind of work; collect_events
 * later turns the intervals between them into profile seconds. The device must have passed the
 * events by then, which profile_wait ensures by synchronising first.
 */
#include "cuda/engine.hpp"

#include <cstdlib>

#include "common/profiler.hpp"
#include "cuda/engine_state.hpp"

namespace tavrel {

namespace rt = cuda_detail::rt;

CudaHistogramEngine::Impl::TreeState::~TreeState() {
  if (!events_created) return;
  for (rt::Event event : events) {
    // A destructor must not throw, so a failed destroy only has its error cleared.
    if (event != nullptr && rt::event_destroy(event) != rt::kSuccess) cuda_detail::clear_last_error();
  }
}

CudaHistogramEngine::Impl::~Impl() { cuda_detail::print_cuda_profile(profile); }

void CudaHistogramEngine::Impl::record_event(std::uint8_t kind) {
  if (!tree.events_created) {
    std::array<rt::Event, 4> made{};
    try {
      for (rt::Event& event : made) cuda_detail::cuda_check(rt::event_create(event), "profile event create");
    } catch (...) {
      // made starts out null, so just the events created before the failure are destroyed, and
      // tree keeps none of them.
      for (rt::Event event : made) {
        if (event != nullptr) (void)rt::event_destroy(event);
      }
      cuda_detail::clear_last_error();
      throw;
    }
    tree.events = made;
    tree.events_created = true;
  }
  tree.events_kind = kind;
  // Event 0 opens the memset interval, which collect_events does not read for kind 1.
  if (kind == 0) cuda_detail::cuda_check(rt::event_record(tree.events[0]), "profile event record");
}

void CudaHistogramEngine::Impl::collect_events() {
  if (!tree.events_pending) return;
  // Cleared before the times are read, so a failing read is not repeated by the next call.
  tree.events_pending = false;
  const auto elapsed = [this](int from, int to, const char* what) {
    float ms = 0.0f;
    cuda_detail::cuda_check(rt::event_elapsed_time(ms, tree.events[from], tree.events[to]), what);
    return static_cast<double>(ms) / 1000.0;
  };
  const double hist = elapsed(1, 2, "profile event hist");
  if (tree.events_kind == 1) {
    profile.root_hist += hist;
    return;
  }
  profile.adv_hist += hist;
  profile.adv_memset += elapsed(0, 1, "profile event memset");
  profile.adv_sub += elapsed(2, 3, "profile event subtract");
}

CudaHistogramEngine::CudaHistogramEngine() : impl(std::make_unique<Impl>()) {
  impl->profile.enabled = std::getenv("TAVREL_CUDA_PROFILE") != nullptr;
}

CudaHistogramEngine::~CudaHistogramEngine() = default;
CudaHistogramEngine::CudaHistogramEngine(CudaHistogramEngine&&) noexcept = default;
CudaHistogramEngine& CudaHistogramEngine::operator=(CudaHistogramEngine&&) noexcept = default;

void CudaHistogramEngine::populate(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                                   SplitInput& node, std::span<const std::uint32_t> features) {
  Impl& s = *impl;
  s.profile.cpu_fallback_nodes += 1;
  if (!s.profile.enabled) {
    s.cpu.populate(dataset, grad, hess, node, features);
    return;
  }
  detail::Stopwatch watch;
  s.cpu.populate(dataset, grad, hess, node, features);
  s.profile.cpu_fallback += watch.lap();
}

bool CudaHistogramEngine::resident() const noexcept { return impl && impl->resident_state.resident_active; }

}  // namespace tavrel
