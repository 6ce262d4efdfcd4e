#pragma once
// The trained model as Python sees it: a booster with the mappers, the
// configuration it reports and saves, and the validation losses of its fit.
// Immutable once made; every method only reads it, so predictions may run
// from several Python threads at once with the lock released.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "booster/ibooster.hpp"
#include "config/config.hpp"
#include "data/bin_mappers.hpp"
#include "io/model_file.hpp"
#include "python/arrays.hpp"

namespace tavrel::python {

// Results: numpy arrays over a buffer that a capsule owns (no copy).
template <class T>
using NumpyArray = nb::ndarray<nb::numpy, T>;

class Model {
 public:
  Model(std::unique_ptr<IBooster> booster, BinMappers mappers, Config config, std::vector<float> eval_history);
  Model(Model&&) noexcept = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  Model& operator=(Model&&) = delete;

  NumpyArray<float> predict(const HostMatrix& X, std::uint64_t num_iteration) const;
  NumpyArray<double> predict_proba(const HostMatrix& X) const;
  NumpyArray<float> staged_predict(const HostMatrix& X) const;
  NumpyArray<std::uint32_t> predict_leaf(const HostMatrix& X) const;
  std::string dump() const;
  NumpyArray<double> pred_contribs(const HostMatrix& X) const;
  NumpyArray<double> feature_importance(const std::string& type) const;
  void save(const std::string& path) const;

  // Pickling and copying go through the model file's bytes; the state adds
  // what a model file does not keep: the validation losses of the fit and
  // parallel.device_id.
  using State = std::tuple<nb::bytes, std::vector<float>, std::uint32_t>;
  State state() const;
  static Model from_state(const State& state);

  std::size_t n_iters() const;
  const std::vector<float>& eval_history() const { return eval_history_; }
  std::string config_toml() const;
  const std::string& objective_name() const { return config_.dispatch.objective_name; }
  std::uint32_t n_classes() const;

 private:
  // Fields in this order, destroyed in the reverse: the booster last.
  std::unique_ptr<IBooster> booster_;
  BinMappers mappers_;
  Config config_;
  std::vector<float> eval_history_;

  // X must hold every feature of the model (std::invalid_argument naming X).
  void check_width(const HostMatrix& X) const;
};

// The model file at `path` (io::load_booster), read and decoded without the
// interpreter lock: the read may wait for another process's rewrite in place
// of the file, and Python's signal handlers (Ctrl-C) stop that wait.
io::LoadedBooster load_model_file(const std::string& path);

}  // namespace tavrel::python
