// Model files from strangers: the bytes go through the loader's own decoding
// path (load_booster reads a file, then does exactly this). A model that
// loads must then predict, explain and print without reading outside its
// arrays, so every operation a user runs next is exercised on it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "io/model_file.hpp"

namespace {

using namespace tavrel;

constexpr std::size_t kRows = 3;
constexpr std::size_t kMaxColumns = 256;

// Row values that reach every kind of branch: ordinary, negative, huge,
// infinite and missing.
float cell(std::size_t r, std::size_t c) {
  constexpr float values[] = {0.0f, 1.5f, -2.0f, 1e30f, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 0.25f};
  return values[(r * 3 + c) % std::size(values)];
}

void exercise(const io::LoadedBooster& loaded) {
  const IBooster& b = *loaded.booster;
  const std::size_t cols = std::clamp<std::size_t>(loaded.bin_mappers.size(), 1, kMaxColumns);
  std::vector<float> x(kRows * cols);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) x[r * cols + c] = cell(r, c);
  }
  const FeatureMatrix X(x.data(), kRows, cols);
  const std::size_t trees = b.n_trees();
  const std::size_t width = b.score_width();

  fuzz::refused([&] {
    std::vector<float> out(kRows * width);
    b.predict(X, out);
  });
  fuzz::refused([&] {
    std::vector<float> out(kRows * width);
    b.predict_at(X, out, trees / 2);
  });
  fuzz::refused([&] {
    std::vector<float> out(std::max<std::size_t>(b.n_iters(), 1) * kRows * width);
    b.predict_staged(X, out);
  });
  fuzz::refused([&] {
    std::vector<std::uint32_t> out(kRows * std::max<std::size_t>(trees, 1));
    b.predict_leaf(X, out);
  });
  fuzz::refused([&] {
    std::vector<double> out(kRows * width * (cols + 1));
    b.pred_contribs(X, out, cols);
  });
  fuzz::refused([&] {
    const std::vector<float> labels(kRows, 1.0f);
    (void)b.eval(X, labels);
  });
  fuzz::refused([&] { (void)b.feature_importance(ImportanceType::split); });
  fuzz::refused([&] { (void)b.feature_importance(ImportanceType::gain); });
  fuzz::refused([&] {
    const std::span<const std::string> names = loaded.bin_mappers.feature_names();
    // Python takes the text as UTF-8.
    fuzz::require(is_utf8(b.dump(names)));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::serial_once();
  try {
    const io::LoadedBooster loaded = io::load_booster_from_bytes(std::span<const std::uint8_t>(data, size), "fuzz.tvl");
    exercise(loaded);
  } catch (const std::runtime_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
