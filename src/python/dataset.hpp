#pragma once
// The Python `Dataset`: X binned once, at construction, on the host or on a
// CUDA device, for any number of later fits. Never changes once made.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "cli/records.hpp"
#include "config/config.hpp"
#include "python/arrays.hpp"

namespace tavrel::python {

class Dataset {
 public:
  // Explicit interior cut points per column, ascending by column.
  using EdgeMap = std::map<std::size_t, HostVector>;

  // Imports, checks and bins; the lock is released around fitting and binning.
  Dataset(nb::handle X, nb::handle y, nb::handle weight, std::int32_t max_bin, std::uint64_t n_samples,
          std::uint64_t seed, std::int32_t min_data_in_bin, const std::optional<EdgeMap>& bin_edges,
          const std::optional<std::string>& device, std::uint32_t device_id, std::uint32_t n_threads);
  // A copy holds X once more and shares the binned matrix's device parts.
  Dataset(const Dataset&) = default;
  Dataset(Dataset&&) = default;
  Dataset& operator=(const Dataset&) = delete;
  Dataset& operator=(Dataset&&) = delete;

  std::string device() const { return cuda_device_ ? "cuda" : "cpu"; }
  std::size_t n_rows() const { return data_.train.labels.size(); }
  std::size_t n_features() const { return n_features_; }

  const cli::LoadedTrainValid& data() const { return data_; }
  // The settings its bin mappers were fitted with, which a model trained on
  // it records as its own.
  const BinMapperConfig& bin_settings() const { return bin_settings_; }
  // The ordinal the bins live on, for a device-binned set.
  const std::optional<std::int32_t>& cuda_device() const { return cuda_device_; }

 private:
  std::optional<HostMatrix> host_x_;  // keeps host X alive: the training rows borrow it
  std::size_t n_features_ = 0;
  cli::LoadedTrainValid data_;        // `valid` stays empty
  BinMapperConfig bin_settings_;
  std::optional<std::int32_t> cuda_device_;
};

}  // namespace tavrel::python
