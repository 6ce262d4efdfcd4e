#pragma once
// Python arrays in, training rows out: X, y and the weights become records
// that keep their Python arrays alive while the lock is released; then the
// mappers are fitted and the rows binned, on the host or on a CUDA device.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "cli/records.hpp"
#include "common/feature_matrix.hpp"
#include "config/config.hpp"
#include "data/bin_mappers.hpp"

namespace tavrel::python {

namespace nb = nanobind;

// The array kinds the module reads: read-only, row-major float32.
using HostMatrix = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using HostVector = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using DeviceMatrix = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cuda>;
using DeviceVector = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cuda>;

// An argument read as an array, as the binding library reads one: what
// it hands over without a copy (its __dlpack__ capsule, its buffer, its
// framework's to_dlpack) is taken once, so a capsule passed as it is serves
// every kind tried. Every step that may run Python code (a __dlpack__ or
// astype written in Python, as torch's, jax's and numpy's masked arrays
// have; a property; an iterator's __next__; the __class__ that isinstance
// reads) runs through python_call, never inside the binding library's
// frames, which may not throw (see interpreter_lock.hpp). Used with the
// Python lock held.
class ArrayArgument {
 public:
  explicit ArrayArgument(nb::handle value);

  // The argument as one of the kinds above, without a copy where it is one
  // (false where it makes none): an array of another element type or order
  // is converted as the binding library converts it (numpy's and cupy's by
  // astype to C-ordered float32, torch's by to(float32) and contiguous(),
  // jax's by astype, tensorflow's by cast); a numpy array of objects whose
  // every element is a real number (a Python int, float or bool, a numpy
  // bool, integer or floating scalar: a data frame's `values` with a bool
  // or nullable column) converts to a host array as X.astype(np.float32)
  // does; one holding None, pd.NA or a string does not (refusal names the
  // element). An exception the conversion raises (numpy's MemoryError, a
  // cast warning a filter turns into an error) propagates.
  template <class Array>
  bool float32(Array& out) const;

  // What is wrong with the argument when it is no usable float32 array of
  // `ndim` dimensions: `type` is false for an array of the wrong dimensions
  // (a ValueError), true for anything else (not an array, values that are
  // no numbers, device memory where `host_only`). `holding` says what a 1-D
  // array holds.
  struct Refusal {
    bool type;
    std::string message;
  };
  Refusal refusal(std::size_t ndim, const std::string& name, bool host_only,
                  const char* holding = "one value per row") const;

 private:
  nb::handle value_;
  std::optional<nb::ndarray<nb::ro>> exported_;
};
using ArrayRefusal = ArrayArgument::Refusal;

// numpy views may start at any byte (np.frombuffer(buf, np.float32,
// offset=1)), and floats must not be read through a misaligned pointer: such
// an array is replaced by an aligned copy that the returned array owns. An
// aligned array comes back as it is. Called with the Python lock held.
HostMatrix aligned(HostMatrix a);
HostVector aligned(HostVector a);

// The row-major view of a host matrix (its extents, its data past the byte offset).
inline FeatureMatrix host_view(const HostMatrix& x) {
  return FeatureMatrix(x.data(), x.shape(0), x.shape(1));
}
inline std::span<const float> host_span(const HostVector& v) { return {v.data(), v.shape(0)}; }

// X as imported: exactly one of the two arrays is engaged. X lives on the
// device exactly when device_view's data pointer is not null.
struct FeatureSource {
  std::optional<HostMatrix> host_array;
  std::optional<DeviceMatrix> device_array;
  FeatureMatrix device_view;
  std::size_t n_rows = 0;
  std::size_t n_features = 0;

  bool on_device() const { return device_view.data_handle() != nullptr; }
  // The rows of host X (n_rows x n_features).
  FeatureMatrix host_matrix() const { return host_view(*host_array); }
};

// y or the weights: a host array, or the values of a device array copied
// to the host (labels and weights are kept on the host).
struct VectorSource {
  std::optional<HostVector> host_array;
  std::vector<float> downloaded;

  std::span<const float> values() const {
    return host_array ? host_span(*host_array) : std::span<const float>(downloaded);
  }
  std::size_t size() const { return values().size(); }
};

// The kind of object a message names: "list", "NoneType".
std::string python_type_name(nb::handle value);

// Both are called with the Python lock held. A device array must live on
// `device_id`, which is made current; every refusal is std::invalid_argument
// naming the argument ("X", or `name`) and what is wrong with it (see
// ArrayArgument::refusal).
FeatureSource import_features(nb::handle X, std::uint32_t device_id);
VectorSource import_vector(nb::handle v, std::uint32_t device_id, const char* name);

// Both run without the Python lock. Only config.bin_mapper is read.
BinMappers fit_mappers_from_array(const FeatureSource& x, std::vector<std::string> names, const Config& config,
                                  const BinEdges& edges);
// Bins the rows with `mappers`: device X on its device in place; host X on
// parallel.device_id when `on_device` and the device ingest takes it, else on
// the host. Host rows are borrowed, not copied: the result is valid only
// while `x`'s array lives.
cli::LabeledData bin_labeled_data(const FeatureSource& x, std::span<const float> labels, const BinMappers& mappers,
                                  const Config& config, bool on_device, std::span<const float> weights);

// "X has no feature columns (shape (600, 0)): ...", the refusal of a
// training set that gives a model nothing to split on.
std::string no_feature_columns(const FeatureSource& x);

// "f0", "f1", ... for n columns.
std::vector<std::string> column_names(std::size_t n);

}  // namespace tavrel::python
