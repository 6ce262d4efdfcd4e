/*
 * Parses a CSV file into a column table and hands that to the mapper fit or, with a null plane, to
 * host binning.
 */
#include "data/csv_io.hpp"

#include "data/readers.hpp"

namespace tavrel::io {

BinMappers fit_from_csv(const std::string& path, const Config& config) {
  const detail::ColumnBatch batch = detail::csv::parse(path, config.data);
  return BinMappers::fit(batch, config.bin_mapper, {});
}

Dataset read_csv(const std::string& path, const DataConfig& data, const BinMappers& mappers) {
  const detail::ColumnBatch table = detail::csv::parse(path, data);
  return Dataset::bin(table, mappers, data, nullptr);
}

}  // namespace tavrel::io
