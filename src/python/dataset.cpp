/*
 * Builds the binned training set in two phases. With the Python lock held, the constructor imports
 * the arrays, checks their lengths, settles the device and copies the cut points into C++ storage.
 * With the lock released, it fits the mappers and then bins the rows with them. A refused argument
 * throws before any fitting starts.
 */
#include "python/dataset.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "cli/command_support.hpp"
#include "common/parallel.hpp"
#include "cuda/device.hpp"
#include "python/interpreter_lock.hpp"

namespace tavrel::python {

Dataset::Dataset(nb::handle X, nb::handle y, nb::handle weight, std::int32_t max_bin, std::uint64_t n_samples,
                 std::uint64_t seed, std::int32_t min_data_in_bin, const std::optional<EdgeMap>& bin_edges,
                 const std::optional<std::string>& device, std::uint32_t device_id, std::uint32_t n_threads) {
  FeatureSource x = import_features(X, device_id);
  const VectorSource labels = import_vector(y, device_id, "y");
  std::optional<VectorSource> weights;
  if (!weight.is_none()) weights = import_vector(weight, device_id, "weight");

  if (labels.size() != x.n_rows) throw std::invalid_argument("Dataset: len(y) must equal the row count");
  if (x.n_features == 0) throw std::invalid_argument("Dataset: " + no_feature_columns(x));
  if (weights && weights->size() != labels.size()) {
    throw std::invalid_argument("Dataset: len(weight) must equal the row count");
  }

  // With no device named, binning follows the data: device X gives "cuda", host X gives "cpu".
  // Host X with an explicit "cuda" is accepted; device X with "cpu" is not.
  const std::string requested = device ? *device : (x.on_device() ? "cuda" : "cpu");
  bool on_device = false;
  if (requested == "cpu") {
    if (x.on_device()) {
      throw std::invalid_argument(
          "Dataset: X is device-resident (DLPack), so device=\"cpu\" would copy it back to the host. Drop the "
          "device argument to bin it where it already lives, or pass a host array.");
    }
  } else if (requested == "cuda") {
    if (!cuda_available()) {
      throw std::invalid_argument(
          "Dataset(device=\"cuda\") needs a CUDA build and a visible device; cuda_available() is False");
    }
    on_device = true;
  } else {
    throw std::invalid_argument("Dataset: device must be \"cpu\" or \"cuda\"");
  }

  Config settings;
  settings.bin_mapper.max_bin = max_bin;
  settings.bin_mapper.n_samples = n_samples;
  settings.bin_mapper.seed = seed;
  settings.bin_mapper.min_data_in_bin = min_data_in_bin;
  settings.parallel.n_threads = n_threads;
  settings.parallel.device_id = device_id;
  bin_settings_ = settings.bin_mapper;

  std::vector<std::string> names = column_names(x.n_features);
  BinEdges edges;
  if (bin_edges) {
    for (const auto& [column, values] : *bin_edges) {
      const HostVector readable = aligned(values);
      const std::span<const float> v = host_span(readable);
      // The values are copied because `readable` may own a temporary aligned copy that dies with
      // this iteration. The map iterates by ascending column, so `edges` is ordered the same way.
      edges.emplace_back(column, std::vector<float>(v.begin(), v.end()));
    }
  }
  const std::span<const float> weight_values = weights ? weights->values() : std::span<const float>();

  {
    // If fitting or binning throws, this scope unwinds first and retakes the lock, so `x`,
    // `labels` and `weights`, declared outside it, drop their Python references with the lock
    // held.
    Unlocked unlocked;
    // Its n_threads sizes this binning alone.
    const parallel::CallThreads threads(cli::internal::thread_request(settings));
    data_.mappers = fit_mappers_from_array(x, std::move(names), settings, edges);
    data_.train = bin_labeled_data(x, labels.values(), data_.mappers, settings, on_device, weight_values);
    // `on_device` is only a request: when the device ingest declines host X, the rows are binned
    // on the host, `cuda_device_` stays empty and device() reports "cpu".
    if (data_.train.dataset.ingest_plane()) cuda_device_ = static_cast<std::int32_t>(device_id);
    n_features_ = x.n_features;
  }
  // Moved with the lock held: the reference keeps X alive for the borrowed rows.
  host_x_ = std::move(x.host_array);
}

}  // namespace tavrel::python
