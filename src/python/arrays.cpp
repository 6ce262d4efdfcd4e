#include "python/arrays.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "cuda/device.hpp"
#include "cuda/ingest.hpp"
#include "cuda/ingest_plane.hpp"
#include "data/bin_mapper.hpp"
#include "data/dataset.hpp"
#include "python/interpreter_lock.hpp"

namespace tavrel::python {
namespace {

// The checks every device argument passes before it is used: not empty, a
// usable device, and on the configured ordinal (made current first).
template <class DeviceArray>
void check_device_array(const DeviceArray& a, std::uint32_t device_id, const std::string& name) {
  if (a.data() == nullptr || a.size() == 0) throw std::invalid_argument(name + " is an empty device array");
  if (!cuda_available()) {
    throw std::invalid_argument(name +
                                " is device-resident (DLPack), which needs a CUDA build and a visible device; "
                                "cuda_available() is False");
  }
  select_device(device_id);
  const auto ordinal = static_cast<std::int64_t>(a.device_id());
  if (ordinal != static_cast<std::int64_t>(device_id)) {
    const std::string on = std::to_string(ordinal);
    const std::string want = std::to_string(device_id);
    throw std::invalid_argument(name + " is resident on CUDA device " + on + "; parallel.device_id=" + want +
                                " would train on another device. Train with device_id=" + on +
                                " or move the array to device " + want + ".");
  }
}

template <class Array>
Array aligned_copy(Array a) {
  const void* bytes = a.data();
  if (a.size() == 0 || reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) return a;
  auto copy = std::make_unique<std::vector<float>>(a.size());
  std::memcpy(copy->data(), bytes, a.size() * sizeof(float));
  std::array<std::size_t, 2> shape{};
  for (std::size_t d = 0; d < a.ndim(); ++d) shape[d] = a.shape(d);
  const float* data = copy->data();
  nb::capsule owner(copy.get(), [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
  copy.release();
  return Array(data, a.ndim(), shape.data(), owner);
}

// Whether the binding library converts `value` by astype: a numpy or cupy
// array, told by its type's module as the library tells them.
bool converted_by_astype(nb::handle value) {
  const nb::object module = nb::getattr(value.type(), "__module__", nb::none());
  if (!nb::isinstance<nb::str>(module)) return false;
  const std::string_view name = nb::borrow<nb::str>(module).c_str();
  return name.starts_with("numpy") || name.starts_with("cupy");
}

// value.astype("float32", "C"), numpy's (or cupy's) own conversion, through
// python_call: it may let the lock go, and an object array's elements may
// convert by Python code (a float subclass's __float__). Null with Python's
// error set where it raises.
PyObject* astype_float32_call(nb::handle value) {
  return python_call([&] { return PyObject_CallMethod(value.ptr(), "astype", "ss", "float32", "C"); });
}

// value.astype("float32", "C") where the binding library would call it: an
// array of `ndim` dimensions on `device_type` whose values are no complex
// numbers. An invalid object where it would not, or where astype raises (the
// library's conversion fails then too).
nb::object astype_float32(nb::handle value, std::size_t ndim, int device_type) {
  nb::ndarray<nb::ro> any;
  if (!nb::try_cast(value, any, false) || any.ndim() != ndim || any.device_type() != device_type) return {};
  const nb::dlpack::dtype dtype = any.dtype();
  if (dtype.lanes != 1 || dtype.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Complex) ||
      dtype.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Bcomplex)) {
    return {};
  }
  PyObject* converted = astype_float32_call(value);
  if (converted == nullptr) PyErr_Clear();
  return nb::steal(converted);
}

// str(value.dtype), or "" without one.
std::string dtype_text(nb::handle value) {
  if (!nb::hasattr(value, "dtype")) return {};
  const nb::object dtype = value.attr("dtype");
  // numpy writes its dtypes with Python code.
  const nb::object text = nb::steal(python_call([&] { return PyObject_Str(dtype.ptr()); }));
  if (!text.is_valid()) throw nb::python_error();
  return nb::borrow<nb::str>(text).c_str();
}

// "(300, 1)", "(5,)", as Python writes a shape.
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string text = "(";
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(shape[d]);
  }
  return text + (shape.size() == 1 ? ",)" : ")");
}

// The object's shape and element type as an array-like reports them
// (numpy arrays that no array protocol can hand over, of objects or
// strings, say); false when it has no tuple `shape`.
bool array_like_facts(nb::handle value, std::vector<std::size_t>& shape, std::string& dtype) {
  // Only numpy's own arrays: another object with a shape and a dtype (a
  // data-frame column) is refused for its kind, since its dtype may well be
  // one a numpy array of it would be converted from.
  try {
    if (!nb::isinstance(value, nb::module_::import_("numpy").attr("ndarray"))) return false;
  } catch (const nb::python_error&) {
    return false;
  }
  if (!nb::hasattr(value, "shape")) return false;
  try {
    const nb::object given = value.attr("shape");
    if (!nb::isinstance<nb::tuple>(given)) return false;
    for (nb::handle extent : nb::borrow<nb::tuple>(given)) shape.push_back(nb::cast<std::size_t>(extent));
    dtype = dtype_text(value);
    return true;
  } catch (const nb::python_error&) {
    return false;  // a property that raises: no facts
  } catch (const nb::cast_error&) {
    return false;
  }
}

// `value` when it is a numpy array of objects (dtype object) of `ndim`
// dimensions, else an invalid object. numpy is not imported for it: an
// array of it cannot exist before numpy is.
nb::object object_array(nb::handle value, std::size_t ndim) {
  PyObject* numpy = PyImport_GetModule(nb::str("numpy").ptr());
  if (numpy == nullptr) {
    if (PyErr_Occurred()) throw nb::python_error();
    return {};
  }
  const nb::object module = nb::steal(numpy);
  if (!nb::isinstance(value, module.attr("ndarray"))) return {};
  const nb::object kind = value.attr("dtype").attr("kind");
  if (!nb::isinstance<nb::str>(kind) || PyUnicode_CompareWithASCIIString(kind.ptr(), "O") != 0) return {};
  if (nb::cast<std::size_t>(value.attr("ndim")) != ndim) return {};
  return nb::borrow(value);
}

// How an element of an object array that is no real number is described:
// "" where every element is one (a Python int, float or bool, a numpy bool,
// integer or floating scalar), else "the element at row index 3, column 1
// is None, not a real number ...", its place counted from 0 as the array's
// indices are (`rows`: a 1-D array holds one value per row).
std::string first_unreal_element(const nb::object& array, bool rows) {
  const nb::object numpy = nb::module_::import_("numpy");
  const nb::object real_scalars = nb::make_tuple(numpy.attr("bool_"), numpy.attr("integer"), numpy.attr("floating"));
  // numpy counts a time span among its integers; without its unit it is no number.
  const nb::object time_span = numpy.attr("timedelta64");
  std::vector<std::size_t> shape;
  for (nb::handle extent : array.attr("shape")) shape.push_back(nb::cast<std::size_t>(extent));
  const std::size_t width = shape.size() == 2 ? shape[1] : 1;
  std::size_t k = 0;
  for (nb::handle element : array.attr("flat")) {
    PyObject* const e = element.ptr();
    if (PyFloat_Check(e)) {
      ++k;
      continue;
    }
    std::string what;
    if (PyLong_Check(e)) {
      // float() refuses an int beyond the double range.
      PyLong_AsDouble(e);
      if (!PyErr_Occurred()) {
        ++k;
        continue;
      }
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
      PyErr_Clear();
      what = "an int too large to convert to float";
    } else {
      const int real = PyObject_IsInstance(e, real_scalars.ptr());
      if (real < 0) throw nb::python_error();
      const int span = real == 1 ? PyObject_IsInstance(e, time_span.ptr()) : 0;
      if (span < 0) throw nb::python_error();
      if (real == 1 && span == 0) {
        ++k;
        continue;
      }
      what = (element.is_none() ? std::string("None") : "a " + python_type_name(element)) +
             ", not a real number (int, float or bool); write missing values as nan";
    }
    const std::string place = shape.size() == 2 ? "row index " + std::to_string(k / width) + ", column " +
                                                      std::to_string(k % width)
                                                : (rows ? "row index " : "index ") + std::to_string(k);
    return "the element at " + place + " is " + what;
  }
  return {};
}

// An array of objects (a data frame's `values` with a bool or nullable
// column) whose every element is a real number, converted as numpy converts
// it (astype float32, as the binding library converts arrays of other real
// types); an invalid object for any other value.
nb::object real_objects_as_float32(nb::handle value, std::size_t ndim) {
  const nb::object array = object_array(value, ndim);
  if (!array.is_valid() || !first_unreal_element(array, true).empty()) return {};
  PyObject* converted = astype_float32_call(array);
  if (converted == nullptr) throw nb::python_error();
  return nb::steal(converted);
}

}  // namespace

std::string python_type_name(nb::handle value) { return nb::type_name(value.type()).c_str(); }

ArrayRefusal array_refusal(nb::handle value, std::size_t ndim, const std::string& name, bool host_only,
                           const char* holding) {
  const std::string wanted =
      ndim == 2 ? " must be 2-D (rows x features)" : " must be 1-D (" + std::string(holding) + ")";
  std::vector<std::size_t> shape;
  std::string dtype;
  int device_type = nb::device::cpu::value;
  nb::ndarray<nb::ro> any;
  if (nb::try_cast(value, any, false)) {
    for (std::size_t d = 0; d < any.ndim(); ++d) shape.push_back(any.shape(d));
    device_type = any.device_type();
    dtype = dtype_text(value);
  } else if (!array_like_facts(value, shape, dtype)) {
    const std::string arrays = host_only ? "a numpy array (or another CPU array supporting DLPack)"
                                         : "a numpy array, or a CUDA array supporting DLPack (cupy, torch, jax)";
    return {true, name + " must be " + arrays + ", not " + python_type_name(value)};
  }
  if (shape.size() != ndim) return {false, name + wanted + "; got an array of shape " + shape_text(shape)};
  if (host_only && device_type != nb::device::cpu::value) {
    return {true, name + " must be in host memory (a numpy array); got an array on " +
                      (device_type == nb::device::cuda::value ? std::string("a CUDA device")
                                                              : "device type " + std::to_string(device_type))};
  }
  std::string message = name + (dtype.empty() ? std::string(" holds values that") : " of dtype " + dtype) +
                        " cannot be converted to float32";
  // An array of objects converts where every element is a real number: the
  // first that is not is named.
  if (const nb::object objects = object_array(value, ndim); objects.is_valid()) {
    const std::string unreal = first_unreal_element(objects, std::string_view(holding) == "one value per row");
    if (!unreal.empty()) message += ": " + unreal;
  }
  return {true, message};
}

template <class Array>
bool float32_array(nb::handle value, Array& out) {
  if (nb::try_cast(value, out, false)) return true;
  // Arrays of other libraries (torch, jax, tensorflow) keep the binding
  // library's own conversion.
  if (!converted_by_astype(value)) return nb::try_cast(value, out);
  using Config = typename Array::Config;
  nb::object converted = astype_float32(value, Config::N, Config::DeviceType::value);
  // numpy arrays of objects hand over no buffer: converted where every
  // element is a real number.
  if (!converted.is_valid() && Config::DeviceType::value == nb::device::cpu::value) {
    converted = real_objects_as_float32(value, Config::N);
  }
  return converted.is_valid() && nb::try_cast(converted, out, false);
}
template bool float32_array(nb::handle, HostMatrix&);
template bool float32_array(nb::handle, HostVector&);
template bool float32_array(nb::handle, DeviceMatrix&);
template bool float32_array(nb::handle, DeviceVector&);

HostMatrix aligned(HostMatrix a) { return aligned_copy(std::move(a)); }
HostVector aligned(HostVector a) { return aligned_copy(std::move(a)); }

FeatureSource import_features(nb::handle X, std::uint32_t device_id) {
  FeatureSource source;
  DeviceMatrix device;
  if (float32_array(X, device)) {
    check_device_array(device, device_id, "X");
    source.n_rows = device.shape(0);
    source.n_features = device.shape(1);
    source.device_view = FeatureMatrix(device.data(), source.n_rows, source.n_features);
    source.device_array = std::move(device);
    return source;
  }
  HostMatrix host;
  if (float32_array(X, host)) {
    source.n_rows = host.shape(0);
    source.n_features = host.shape(1);
    source.host_array = aligned(std::move(host));
    return source;
  }
  throw std::invalid_argument(array_refusal(X, 2, "X", false).message);
}

std::string no_feature_columns(const FeatureSource& x) {
  return "X has no feature columns (shape (" + std::to_string(x.n_rows) +
         ", 0)): a model needs at least one feature to split on";
}

VectorSource import_vector(nb::handle v, std::uint32_t device_id, const char* name) {
  VectorSource source;
  DeviceVector device;
  if (float32_array(v, device)) {
    check_device_array(device, device_id, name);
    source.downloaded.resize(device.shape(0));
    cuda_detail::download_floats(device.data(), source.downloaded.size(), source.downloaded.data());
    return source;
  }
  HostVector host;
  if (float32_array(v, host)) {
    source.host_array = aligned(std::move(host));
    return source;
  }
  throw std::invalid_argument(array_refusal(v, 1, name, false).message);
}

BinMappers fit_mappers_from_array(const FeatureSource& x, std::vector<std::string> names, const Config& config,
                                  const BinEdges& edges) {
  if (!x.on_device()) return BinMappers::fit(x.host_matrix(), std::move(names), config.bin_mapper, edges);

  // Only the fitting sample leaves the device; fitting then samples the
  // same rows again from these k rows, which takes them all, in order.
  const std::vector<std::uint32_t> rows = bin_sample_rows(x.n_rows, config.bin_mapper);
  const std::size_t k = rows.empty() ? x.n_rows : rows.size();
  std::vector<float> sample(k * x.n_features);
  cuda_detail::gather_device_rows(x.device_view, rows.data(), rows.size(), sample.data(), sample.size());
  return BinMappers::fit(FeatureMatrix(sample.data(), k, x.n_features), std::move(names), config.bin_mapper, edges);
}

cli::LabeledData bin_labeled_data(const FeatureSource& x, std::span<const float> labels, const BinMappers& mappers,
                                  const Config& config, bool on_device, std::span<const float> weights) {
  cli::LabeledData out;
  out.features.n_rows = x.n_rows;
  out.features.n_features = x.n_features;
  if (x.on_device()) {
    std::shared_ptr<IngestPlane> plane = cuda_detail::ingest_device_rows(x.device_view, mappers);
    out.dataset = Dataset::bin(x.n_rows, x.n_features, labels, mappers, config.data, std::move(plane), weights);
  } else {
    const FeatureMatrix rows = x.host_matrix();
    std::shared_ptr<IngestPlane> plane;
    if (on_device) {
      select_device(config.parallel.device_id);
      plane = cuda_detail::ingest_rows(rows, mappers);  // null: bin on the host
    }
    out.dataset = Dataset::bin(rows, labels, mappers, config.data, std::move(plane), weights);
    out.features.borrowed = std::span<const float>(rows.data_handle(), x.n_rows * x.n_features);
  }
  out.labels.assign(labels.begin(), labels.end());
  return out;
}

std::vector<std::string> column_names(std::size_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) names.push_back("f" + std::to_string(i));
  return names;
}

}  // namespace tavrel::python
