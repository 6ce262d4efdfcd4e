#pragma once
// One-call helpers from a CSV file to fitted mappers or a binned dataset.

#include <string>

#include "config/config.hpp"
#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"

namespace tavrel::io {

// Reads `path` as CSV (whatever config.data.format says) and fits its mappers
// with config.bin_mapper and no explicit edges.
BinMappers fit_from_csv(const std::string& path, const Config& config);

// Reads `path` as CSV (whatever data.format says) and bins it on the host.
Dataset read_csv(const std::string& path, const DataConfig& data, const BinMappers& mappers);

}  // namespace tavrel::io
