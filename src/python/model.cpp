#include "python/model.hpp"

#include <array>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "booster/memory_checks.hpp"
#include "common/interruption.hpp"
#include "io/model_file.hpp"
#include "python/interpreter_lock.hpp"
#include "registry/objective_tables.hpp"

namespace tavrel::python {
namespace {

// a x b elements; an output whose size cannot even be counted cannot be allocated.
std::size_t product(std::size_t a, std::size_t b) {
  if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b) throw std::bad_alloc();
  return a * b;
}

// An output list made with the lock held and handed to numpy without a copy:
// a capsule takes ownership of the list and the array keeps the capsule
// alive. Until then the list is freed here, whatever throws.
template <class T>
class Output {
 public:
  explicit Output(std::size_t n) : list_(std::make_unique<std::vector<T>>(n)) {}
  explicit Output(std::vector<T> list) : list_(std::make_unique<std::vector<T>>(std::move(list))) {}

  std::span<T> span() { return *list_; }

  template <std::size_t N>
  NumpyArray<T> hand_over(const std::array<std::size_t, N>& shape) && {
    std::vector<T>* list = list_.get();
    nb::capsule owner(list, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    list_.release();
    return NumpyArray<T>(list->data(), N, shape.data(), owner);
  }

 private:
  std::unique_ptr<std::vector<T>> list_;
};

// Ctrl-C while a save or load waits (for room in a pipe whose reader has
// stalled, for a named pipe's reader, for another process's rewrite of the
// file): Python's handler only notes the signal, and the call it cuts short
// would go on waiting. So there the lock is taken to run the Python
// handlers, and the exception one raises (KeyboardInterrupt) ends the save
// or load. Only Python's main thread runs them, and no thread takes the
// lock for them while the interpreter finalizes (see interpreter_lock.hpp).
io::WriteInterrupted signal_handlers_during_waits() {
  if (!on_main_thread()) return {};
  return [] {
    if (interpreter_finalizing()) return;
    Relocked locked;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  };
}

}  // namespace

Model::Model(std::unique_ptr<IBooster> booster, BinMappers mappers, Config config, std::vector<float> eval_history)
    : booster_(std::move(booster)),
      mappers_(std::move(mappers)),
      config_(std::move(config)),
      eval_history_(std::move(eval_history)) {}

void Model::check_width(const HostMatrix& X) const {
  if (X.shape(1) < mappers_.size()) {
    throw std::invalid_argument("X has " + std::to_string(X.shape(1)) + " columns but the model was trained on " +
                                std::to_string(mappers_.size()) + " features");
  }
}

// The row loops of a prediction look for Ctrl-C between blocks of rows
// (pending_signals): a call it ends hands nothing over, and its fresh output
// is freed with the exception.
NumpyArray<float> Model::predict(const HostMatrix& given, std::uint64_t num_iteration) const {
  const HostMatrix X = aligned(given);
  check_width(X);
  const FeatureMatrix x = host_view(X);
  Output<float> out(x.n_rows());
  {
    const interruption::Check check = pending_signals();
    Unlocked unlocked;
    const interruption::Installed watched(check);
    booster_->predict_at(x, out.span(), num_iteration);
    apply_link_inverse_by_name(config_.dispatch.objective_name, out.span());
  }
  return std::move(out).hand_over<1>({x.n_rows()});
}

NumpyArray<double> Model::predict_proba(const HostMatrix& given) const {
  if (booster_->score_width() == 1 && config_.dispatch.objective_name != "logloss") {
    throw std::invalid_argument(
        "predict_proba is only defined for classification objectives (logloss/softmax); this model was trained "
        "with '" +
        config_.dispatch.objective_name + "'");
  }
  const HostMatrix X = aligned(given);
  check_width(X);
  const FeatureMatrix x = host_view(X);
  const std::size_t w = booster_->score_width();
  Output<double> out(w >= 2 ? internal::sized_buffer<double>("predict_proba", internal::class_figure(x.n_rows(), w),
                                                              product(x.n_rows(), w), "the probabilities")
                            : std::vector<double>(x.n_rows()));
  {
    const interruption::Check check = pending_signals();
    Unlocked unlocked;
    const interruption::Installed watched(check);
    if (w >= 2) {
      booster_->predict_proba(x, out.span());
    } else {
      // One probability per row (the positive class): predict's values in double.
      std::vector<float> p(x.n_rows());
      booster_->predict_at(x, p, 0);
      apply_link_inverse_by_name(config_.dispatch.objective_name, p);
      std::span<double> o = out.span();
      for (std::size_t i = 0; i < p.size(); ++i) o[i] = p[i];
    }
  }
  if (w < 2) return std::move(out).hand_over<1>({x.n_rows()});
  return std::move(out).hand_over<2>({x.n_rows(), w});
}

NumpyArray<float> Model::staged_predict(const HostMatrix& given) const {
  const HostMatrix X = aligned(given);
  check_width(X);
  const FeatureMatrix x = host_view(X);
  const std::size_t n = booster_->n_iters();
  Output<float> out(internal::sized_buffer<float>(
      "staged_predict", std::to_string(n) + " stages x " + std::to_string(x.n_rows()) + " rows", product(n, x.n_rows()),
      "the predictions"));
  {
    const interruption::Check check = pending_signals();
    Unlocked unlocked;
    const interruption::Installed watched(check);
    booster_->predict_staged(x, out.span());
    std::span<float> all = out.span();
    for (std::size_t k = 0; k < n; ++k) {
      apply_link_inverse_by_name(config_.dispatch.objective_name, all.subspan(k * x.n_rows(), x.n_rows()));
    }
  }
  return std::move(out).hand_over<2>({n, x.n_rows()});
}

NumpyArray<std::uint32_t> Model::predict_leaf(const HostMatrix& given) const {
  const HostMatrix X = aligned(given);
  check_width(X);
  const FeatureMatrix x = host_view(X);
  const std::size_t t = booster_->n_trees();
  Output<std::uint32_t> out(internal::sized_buffer<std::uint32_t>(
      "predict_leaf", std::to_string(x.n_rows()) + " rows x " + std::to_string(t) + " trees", product(x.n_rows(), t),
      "the leaf indices"));
  {
    const interruption::Check check = pending_signals();
    Unlocked unlocked;
    const interruption::Installed watched(check);
    booster_->predict_leaf(x, out.span());
  }
  return std::move(out).hand_over<2>({x.n_rows(), t});
}

std::string Model::dump() const { return booster_->dump(mappers_.feature_names()); }

NumpyArray<double> Model::pred_contribs(const HostMatrix& given) const {
  const HostMatrix X = aligned(given);
  check_width(X);
  const FeatureMatrix x = host_view(X);
  const std::size_t w = booster_->score_width();
  const std::size_t width = x.n_cols() + 1;
  const std::string rows = w >= 2 ? internal::class_figure(x.n_rows(), w) : std::to_string(x.n_rows()) + " rows";
  Output<double> out(internal::sized_buffer<double>("pred_contribs", rows + " x " + std::to_string(width) + " columns",
                                                    product(product(x.n_rows(), w), width), "the contributions"));
  {
    const interruption::Check check = pending_signals();
    Unlocked unlocked;
    const interruption::Installed watched(check);
    booster_->pred_contribs(x, out.span(), x.n_cols());
  }
  if (w < 2) return std::move(out).hand_over<2>({x.n_rows(), width});
  return std::move(out).hand_over<3>({x.n_rows(), w, width});
}

NumpyArray<double> Model::feature_importance(const std::string& type) const {
  ImportanceType kind;
  if (type == "split") {
    kind = ImportanceType::split;
  } else if (type == "gain") {
    kind = ImportanceType::gain;
  } else {
    throw std::invalid_argument("importance type must be 'gain' or 'split'");
  }
  std::vector<double> values = booster_->feature_importance(kind);
  if (values.size() < mappers_.size()) values.resize(mappers_.size(), 0.0);
  const std::size_t n = values.size();
  return Output<double>(std::move(values)).hand_over<1>({n});
}

void Model::save(const std::string& path) const {
  const std::vector<std::uint8_t> bytes = io::model_bytes_to_save(*booster_, mappers_, config_, path);
  const io::WriteInterrupted interrupted = signal_handlers_during_waits();
  // Without the lock from the open on: a named pipe's wait for its reader,
  // or writes into a pipe that another Python thread of this process reads,
  // must not stop every Python thread.
  Unlocked unlocked;
  io::write_model_file(path, bytes, interrupted);
}

io::LoadedBooster load_model_file(const std::string& path) {
  const io::WriteInterrupted interrupted = signal_handlers_during_waits();
  Unlocked unlocked;
  return io::load_booster(path, interrupted);
}

Model::State Model::state() const {
  const std::vector<std::uint8_t> bytes = io::model_bytes(*booster_, mappers_, config_);
  return {nb::bytes(bytes.data(), bytes.size()), eval_history_, config_.parallel.device_id};
}

Model Model::from_state(const State& state) {
  const nb::bytes& bytes = std::get<0>(state);
  io::LoadedBooster loaded = io::load_booster_from_bytes(
      std::span(static_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "pickled Model");
  loaded.config.parallel.device_id = std::get<2>(state);
  return Model(std::move(loaded.booster), std::move(loaded.bin_mappers), std::move(loaded.config), std::get<1>(state));
}

std::size_t Model::n_iters() const { return booster_->n_iters(); }

std::string Model::config_toml() const { return config::dump_toml(config_); }

// The booster's own class count: a softmax booster scores one column per class.
std::uint32_t Model::n_classes() const {
  return config_.dispatch.objective_name == "softmax" ? static_cast<std::uint32_t>(booster_->score_width()) : 0;
}

}  // namespace tavrel::python
