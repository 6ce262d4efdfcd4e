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

// Python's own calls that may run a class's Python code (a property, a
// __getattr__, the __class__ that isinstance reads, an iterator's __next__),
// each through python_call. Each throws nb::python_error where Python raised.
nb::object checked(PyObject* result) {
  if (result == nullptr) throw nb::python_error();
  return nb::steal(result);
}

nb::object attribute(nb::handle o, const char* name) {
  return checked(python_call([&] { return PyObject_GetAttrString(o.ptr(), name); }));
}

// The attribute, or an invalid object where reading it fails (a property
// that raises counts as none, as for hasattr).
nb::object attribute_if_any(nb::handle o, const char* name) {
  PyObject* a = python_call([&] { return PyObject_GetAttrString(o.ptr(), name); });
  if (a == nullptr) PyErr_Clear();
  return nb::steal(a);
}

bool is_instance(nb::handle o, nb::handle type) {
  const int r = python_call([&] { return PyObject_IsInstance(o.ptr(), type.ptr()); });
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// numpy's module where it is imported, else an invalid object: no array of
// it can exist before it is.
nb::object loaded_numpy() {
  const nb::str name("numpy");
  PyObject* numpy = python_call([&] { return PyImport_GetModule(name.ptr()); });
  if (numpy == nullptr && PyErr_Occurred()) throw nb::python_error();
  return nb::steal(numpy);
}

// The libraries whose arrays the binding library converts, told by the
// module of the array's type as it tells them.
enum class Framework { none, numpy, torch, tensorflow, jax, cupy };

Framework framework_of(nb::handle value) {
  const nb::object module = attribute_if_any(value.type(), "__module__");
  if (!module.is_valid() || !nb::isinstance<nb::str>(module)) return Framework::none;
  const std::string_view name = nb::borrow<nb::str>(module).c_str();
  if (name.starts_with("numpy")) return Framework::numpy;
  if (name.starts_with("torch")) return Framework::torch;
  if (name.starts_with("tensorflow")) return Framework::tensorflow;
  if (name.starts_with("jaxlib")) return Framework::jax;
  if (name.starts_with("cupy")) return Framework::cupy;
  return Framework::none;
}

// What the binding library imports from `value` without a copy, in a form
// whose import runs no Python code: the capsule its __dlpack__ returns (read
// only: unversioned first, then with max_version where that is refused), a
// memoryview of its buffer, or the capsule of its framework's older
// to_dlpack; an invalid object where it offers none. A capsule passed as it
// is is taken as it is. Failures of these calls only mean "not this way",
// as for the binding library.
nb::object exported(nb::handle value) {
  PyObject* const src = value.ptr();
  if (PyCapsule_CheckExact(src)) return nb::borrow(value);
  // The method as the type holds it, called with the object as its first
  // argument, as the binding library calls it.
  if (const nb::object method = attribute_if_any(value.type(), "__dlpack__"); method.is_valid()) {
    PyObject* capsule = python_call([&] { return PyObject_CallOneArg(method.ptr(), src); });
    if (capsule == nullptr &&
        (PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_TypeError))) {
      PyErr_Clear();
      const nb::object self = nb::make_tuple(value);
      const nb::dict version;
      version["max_version"] = nb::make_tuple(1, 1);
      capsule = python_call([&] { return PyObject_Call(method.ptr(), self.ptr(), version.ptr()); });
    }
    if (capsule != nullptr) return nb::steal(capsule);
    PyErr_Clear();
  }
  if (PyObject_CheckBuffer(src) != 0) {
    PyObject* view = python_call([&] { return PyMemoryView_FromObject(src); });
    if (view != nullptr) return nb::steal(view);
    PyErr_Clear();
  }
  const char* package = nullptr;
  switch (framework_of(value)) {
    case Framework::torch:
      package = "torch.utils.dlpack";
      break;
    case Framework::tensorflow:
      package = "tensorflow.experimental.dlpack";
      break;
    case Framework::jax:
      package = "jax.dlpack";
      break;
    default:
      return {};
  }
  PyObject* module = python_call([&] { return PyImport_ImportModule(package); });
  if (module == nullptr) {
    PyErr_Clear();
    return {};
  }
  const nb::object owner = nb::steal(module);
  PyObject* capsule = python_call([&] { return PyObject_CallMethod(owner.ptr(), "to_dlpack", "O", src); });
  if (capsule == nullptr) PyErr_Clear();
  return nb::steal(capsule);
}

// The array `value` hands over without a copy, of any element type, shape
// and device, or nothing.
std::optional<nb::ndarray<nb::ro>> import_any(nb::handle value) {
  const nb::object source = exported(value);
  nb::ndarray<nb::ro> any;
  if (!source.is_valid() || !nb::try_cast(source, any, false)) return std::nullopt;
  return any;
}

// `a` as Array where it is one (float32 elements, Array's dimensions and
// device, C order; any strides for at most one element), as the binding
// library's own check takes it.
template <class Array>
bool view_as(const nb::ndarray<nb::ro>& a, Array& out) {
  using Config = typename Array::Config;
  if (a.ndim() != static_cast<std::size_t>(Config::N) || a.device_type() != Config::DeviceType::value ||
      a.dtype() != nb::dtype<float>()) {
    return false;
  }
  std::int64_t accum = 1;
  bool c_order = true;
  for (std::size_t i = a.ndim(); i-- > 0;) {
    c_order = c_order && (a.shape(i) == 1 || a.stride(i) == accum);
    accum *= static_cast<std::int64_t>(a.shape(i));
  }
  if (!c_order && a.size() > 1) return false;
  out = Array(a);
  return true;
}

// `value` converted to float32 in C order as the binding library converts
// an array of `ndim` dimensions on `device_type` (`a`, its export) whose
// values are no complex numbers: numpy's and cupy's astype("float32", "C"),
// torch's to(float32).contiguous(), jax's astype("float32"), tensorflow's
// cast. Those are the module's own calls, through python_call: they may run
// Python code or let the lock go. An invalid object where the library would
// not convert; an exception the conversion raises propagates (the library
// would hide numpy's MemoryError or a warning turned into an error).
nb::object converted_to_float32(nb::handle value, const nb::ndarray<nb::ro>& a, std::size_t ndim, int device_type) {
  const nb::dlpack::dtype dtype = a.dtype();
  if (a.ndim() != ndim || a.device_type() != device_type || dtype.lanes != 1 ||
      dtype.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Complex) ||
      dtype.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Bcomplex) ||
      PyCapsule_CheckExact(value.ptr())) {
    return {};
  }
  PyObject* const src = value.ptr();
  switch (framework_of(value)) {
    case Framework::numpy:
    case Framework::cupy:
      return checked(python_call([&] { return PyObject_CallMethod(src, "astype", "ss", "float32", "C"); }));
    case Framework::jax:
      return checked(python_call([&] { return PyObject_CallMethod(src, "astype", "s", "float32"); }));
    case Framework::torch: {
      const nb::object torch = checked(python_call([] { return PyImport_ImportModule("torch"); }));
      const nb::object float32 = attribute(torch, "float32");
      const nb::object cast = checked(python_call([&] { return PyObject_CallMethod(src, "to", "O", float32.ptr()); }));
      return checked(python_call([&] { return PyObject_CallMethod(cast.ptr(), "contiguous", nullptr); }));
    }
    case Framework::tensorflow: {
      const nb::object tf = checked(python_call([] { return PyImport_ImportModule("tensorflow"); }));
      return checked(python_call([&] { return PyObject_CallMethod(tf.ptr(), "cast", "Os", src, "float32"); }));
    }
    case Framework::none:
      break;
  }
  return {};
}

// str(value.dtype), or "" without one.
std::string dtype_text(nb::handle value) {
  const nb::object dtype = attribute_if_any(value, "dtype");
  if (!dtype.is_valid()) return {};
  // numpy writes its dtypes with Python code.
  const nb::object text = nb::steal(python_call([&] { return PyObject_Str(dtype.ptr()); }));
  if (!text.is_valid()) {
    PyErr_Clear();
    return {};
  }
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

// value.shape as sizes (a tuple of ints), where it is one.
bool shape_of(nb::handle value, std::vector<std::size_t>& shape) {
  const nb::object given = attribute(value, "shape");
  if (!nb::isinstance<nb::tuple>(given)) return false;
  for (nb::handle extent : nb::borrow<nb::tuple>(given)) {
    std::size_t n = 0;
    if (!nb::try_cast(extent, n)) return false;
    shape.push_back(n);
  }
  return true;
}

// The object's shape and element type as an array-like reports them
// (numpy arrays that no array protocol can hand over, of objects or
// strings, say); false when it has no tuple `shape`.
bool array_like_facts(nb::handle value, std::vector<std::size_t>& shape, std::string& dtype) {
  // Only numpy's own arrays: another object with a shape and a dtype (a
  // data-frame column) is refused for its kind, since its dtype may well be
  // one a numpy array of it would be converted from.
  try {
    const nb::object numpy = loaded_numpy();
    if (!numpy.is_valid() || !is_instance(value, attribute(numpy, "ndarray"))) return false;
    if (!shape_of(value, shape)) return false;
    dtype = dtype_text(value);
    return true;
  } catch (const nb::python_error&) {
    return false;  // a property that raises: no facts
  }
}

// `value` when it is a numpy array of objects (dtype object) of `ndim`
// dimensions, else an invalid object.
nb::object object_array(nb::handle value, std::size_t ndim) {
  const nb::object numpy = loaded_numpy();
  if (!numpy.is_valid() || !is_instance(value, attribute(numpy, "ndarray"))) return {};
  const nb::object kind = attribute(attribute(value, "dtype"), "kind");
  if (!nb::isinstance<nb::str>(kind) || PyUnicode_CompareWithASCIIString(kind.ptr(), "O") != 0) return {};
  std::vector<std::size_t> shape;
  if (!shape_of(value, shape) || shape.size() != ndim) return {};
  return nb::borrow(value);
}

// How an element of an object array that is no real number is described:
// "" where every element is one (a Python int, float or bool, a numpy bool,
// integer or floating scalar), else "the element at row index 3, column 1
// is None, not a real number ...", its place counted from 0 as the array's
// indices are (`rows`: a 1-D array holds one value per row).
std::string first_unreal_element(const nb::object& array, bool rows) {
  const nb::object numpy = loaded_numpy();
  const nb::object real_scalars = nb::make_tuple(attribute(numpy, "bool_"), attribute(numpy, "integer"),
                                                 attribute(numpy, "floating"));
  // numpy counts a time span among its integers; without its unit it is no number.
  const nb::object time_span = attribute(numpy, "timedelta64");
  std::vector<std::size_t> shape;
  if (!shape_of(array, shape)) return {};
  const std::size_t width = shape.size() == 2 ? shape[1] : 1;
  // A masked array's flat iterator is Python code.
  const nb::object flat = attribute(array, "flat");
  const nb::object items = checked(python_call([&] { return PyObject_GetIter(flat.ptr()); }));
  for (std::size_t k = 0;; ++k) {
    PyObject* next = python_call([&] { return PyIter_Next(items.ptr()); });
    if (next == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      return {};
    }
    const nb::object element = nb::steal(next);
    PyObject* const e = element.ptr();
    if (PyFloat_Check(e)) continue;
    std::string what;
    if (PyLong_Check(e)) {
      // float() refuses an int beyond the double range.
      PyLong_AsDouble(e);
      if (!PyErr_Occurred()) continue;
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
      PyErr_Clear();
      what = "an int too large to convert to float";
    } else {
      if (is_instance(element, real_scalars) && !is_instance(element, time_span)) continue;
      what = (element.is_none() ? std::string("None") : "a " + python_type_name(element)) +
             ", not a real number (int, float or bool); write missing values as nan";
    }
    const std::string place = shape.size() == 2 ? "row index " + std::to_string(k / width) + ", column " +
                                                      std::to_string(k % width)
                                                : (rows ? "row index " : "index ") + std::to_string(k);
    return "the element at " + place + " is " + what;
  }
}

// An array of objects (a data frame's `values` with a bool or nullable
// column) whose every element is a real number, converted as numpy converts
// it (astype float32, as the binding library converts arrays of other real
// types); an invalid object for any other value.
nb::object real_objects_as_float32(nb::handle value, std::size_t ndim) {
  const nb::object array = object_array(value, ndim);
  if (!array.is_valid() || !first_unreal_element(array, true).empty()) return {};
  return checked(python_call([&] { return PyObject_CallMethod(array.ptr(), "astype", "ss", "float32", "C"); }));
}

}  // namespace

std::string python_type_name(nb::handle value) { return nb::type_name(value.type()).c_str(); }

ArrayArgument::ArrayArgument(nb::handle value) : value_(value), exported_(import_any(value)) {}

ArrayRefusal ArrayArgument::refusal(std::size_t ndim, const std::string& name, bool host_only,
                                    const char* holding) const {
  const std::string wanted =
      ndim == 2 ? " must be 2-D (rows x features)" : " must be 1-D (" + std::string(holding) + ")";
  std::vector<std::size_t> shape;
  std::string dtype;
  int device_type = nb::device::cpu::value;
  if (exported_) {
    for (std::size_t d = 0; d < exported_->ndim(); ++d) shape.push_back(exported_->shape(d));
    device_type = exported_->device_type();
    dtype = dtype_text(value_);
  } else if (!array_like_facts(value_, shape, dtype)) {
    const std::string arrays = host_only ? "a numpy array (or another CPU array supporting DLPack)"
                                         : "a numpy array, or a CUDA array supporting DLPack (cupy, torch, jax)";
    return {true, name + " must be " + arrays + ", not " + python_type_name(value_)};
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
  if (const nb::object objects = object_array(value_, ndim); objects.is_valid()) {
    const std::string unreal = first_unreal_element(objects, std::string_view(holding) == "one value per row");
    if (!unreal.empty()) message += ": " + unreal;
  }
  return {true, message};
}

template <class Array>
bool ArrayArgument::float32(Array& out) const {
  using Config = typename Array::Config;
  if (exported_ && view_as(*exported_, out)) return true;
  nb::object converted;
  if (exported_) converted = converted_to_float32(value_, *exported_, Config::N, Config::DeviceType::value);
  // numpy arrays of objects hand over no buffer: converted where every
  // element is a real number.
  if (!converted.is_valid() && !exported_ && Config::DeviceType::value == nb::device::cpu::value) {
    converted = real_objects_as_float32(value_, Config::N);
  }
  if (!converted.is_valid()) return false;
  const std::optional<nb::ndarray<nb::ro>> result = import_any(converted);
  return result && view_as(*result, out);
}
template bool ArrayArgument::float32(HostMatrix&) const;
template bool ArrayArgument::float32(HostVector&) const;
template bool ArrayArgument::float32(DeviceMatrix&) const;
template bool ArrayArgument::float32(DeviceVector&) const;

HostMatrix aligned(HostMatrix a) { return aligned_copy(std::move(a)); }
HostVector aligned(HostVector a) { return aligned_copy(std::move(a)); }

FeatureSource import_features(nb::handle X, std::uint32_t device_id) {
  FeatureSource source;
  const ArrayArgument given(X);
  DeviceMatrix device;
  if (given.float32(device)) {
    check_device_array(device, device_id, "X");
    source.n_rows = device.shape(0);
    source.n_features = device.shape(1);
    source.device_view = FeatureMatrix(device.data(), source.n_rows, source.n_features);
    source.device_array = std::move(device);
    return source;
  }
  HostMatrix host;
  if (given.float32(host)) {
    source.n_rows = host.shape(0);
    source.n_features = host.shape(1);
    source.host_array = aligned(std::move(host));
    return source;
  }
  throw std::invalid_argument(given.refusal(2, "X", false).message);
}

std::string no_feature_columns(const FeatureSource& x) {
  return "X has no feature columns (shape (" + std::to_string(x.n_rows) +
         ", 0)): a model needs at least one feature to split on";
}

VectorSource import_vector(nb::handle v, std::uint32_t device_id, const char* name) {
  VectorSource source;
  const ArrayArgument given(v);
  DeviceVector device;
  if (given.float32(device)) {
    check_device_array(device, device_id, name);
    source.downloaded.resize(device.shape(0));
    cuda_detail::download_floats(device.data(), source.downloaded.size(), source.downloaded.data());
    return source;
  }
  HostVector host;
  if (given.float32(host)) {
    source.host_array = aligned(std::move(host));
    return source;
  }
  throw std::invalid_argument(given.refusal(1, name, false).message);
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
