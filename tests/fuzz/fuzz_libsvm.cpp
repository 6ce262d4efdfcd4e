// LIBSVM files from strangers: the reader, then the mapper fit and binning a
// training run does next. The first byte picks data.libsvm_n_features (0 to
// 63) and the bin count, the rest is the file.
//
// A short file may legally name features far apart: 972 rows naming indices
// up to 3,307 (6.5 KB) make a 3.2-million-cell table, which the reader
// accepts (it refuses only tables far beyond what the file can justify) and
// a release build fits and bins in 0.2 s, but this instrumented build takes
// 7 s. Tables beyond kMaxFittedCells are therefore read and checked, not
// fitted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"
#include "data/readers.hpp"
#include "fuzz_support.hpp"

namespace {
constexpr std::size_t kMaxFittedCells = std::size_t{1} << 18;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  fuzz::serial_once();
  if (size == 0) return 0;
  const std::uint8_t knobs = data[0];
  DataConfig config;
  config.format = "libsvm";
  config.libsvm_n_features = knobs & 0x3f;
  BinMapperConfig binning;
  binning.max_bin = (knobs & 0x40) != 0 ? 3 : 255;
  binning.min_data_in_bin = (knobs & 0x80) != 0 ? 2 : 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  fuzz::refused([&] {
    const detail::ColumnBatch batch = detail::libsvm::parse_text(text, "fuzz.svm", config);
    fuzz::require(batch.columns.size() == batch.feature_names.size());
    if (batch.columns.size() * batch.labels.size() > kMaxFittedCells) return;
    const BinMappers mappers = BinMappers::fit(batch, binning, {});
    const Dataset binned = Dataset::bin(batch, mappers, config, nullptr);
    fuzz::require(binned.n_rows() == batch.labels.size());
  });
  return 0;
}
