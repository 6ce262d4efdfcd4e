// CSV files from strangers: the reader, then what every training run does
// with a table next (fit the bin mappers, bin the rows). The first byte
// picks the reader's settings, the rest is the file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"
#include "data/readers.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  fuzz::serial_once();
  if (size == 0) return 0;
  const std::uint8_t knobs = data[0];
  DataConfig config;
  config.header = (knobs & 1) != 0;
  config.label_column = (knobs >> 1) & 3;
  config.weight_column = static_cast<std::int32_t>((knobs >> 3) & 3) - 1;
  // A column beyond the file is refused, so only one the files mostly have.
  if ((knobs & 0x20) != 0) config.ignore_columns = {1};
  BinMapperConfig binning;
  binning.max_bin = (knobs & 0x40) != 0 ? 3 : 255;
  binning.min_data_in_bin = (knobs & 0x80) != 0 ? 2 : 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  fuzz::refused([&] {
    const detail::ColumnBatch batch = detail::csv::parse_text(text, "fuzz.csv", config);
    for (const std::string& name : batch.feature_names) fuzz::require(is_utf8(name));
    const BinMappers mappers = BinMappers::fit(batch, binning, {});
    const Dataset binned = Dataset::bin(batch, mappers, config, nullptr);
    fuzz::require(binned.n_rows() == batch.labels.size());
  });
  return 0;
}
