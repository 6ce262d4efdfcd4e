#include "python/arguments.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nanobind/stl/map.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "python/interpreter_lock.hpp"

namespace tavrel::python {
namespace {

std::string repr_excerpt(nb::handle value) {
  // A repr may be Python code.
  const nb::object shown = nb::steal(python_call([&] { return PyObject_Repr(value.ptr()); }));
  if (!shown.is_valid()) {
    PyErr_Clear();
    return python_type_name(value);
  }
  std::string text = nb::borrow<nb::str>(shown).c_str();
  constexpr std::size_t kMax = 60;
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

// `given` as the binding library's converters read it without running
// Python code: exact lists, tuples, str and bytes as they are; any other
// sequence (whose length and items may be a class's Python code) as a tuple
// of its items, taken through python_call, since a thread the interpreter
// ends inside those converters (which may not throw) would abort the
// process. Null with Python's error set where taking the items failed; a
// non-sequence as it is.
nb::object without_python_code(nb::handle given) {
  PyObject* const p = given.ptr();
  if (PyList_CheckExact(p) || PyTuple_CheckExact(p) || PyUnicode_CheckExact(p) || PyBytes_CheckExact(p) ||
      PySequence_Check(p) == 0) {
    return nb::borrow(given);
  }
  return nb::steal(python_call([&] { return PySequence_Tuple(p); }));
}

// `given` as an int for the binding library's converter: an object that is
// no int read by its __index__ (which may be a class's Python code) through
// python_call, since the converter, which may not throw, would call it
// itself. An invalid object where __index__ fails.
nb::object index_of(nb::handle given) {
  if (PyLong_Check(given.ptr()) || PyIndex_Check(given.ptr()) == 0) return nb::borrow(given);
  nb::object number = nb::steal(python_call([&] { return PyNumber_Index(given.ptr()); }));
  if (!number.is_valid()) PyErr_Clear();
  return number;
}

[[noreturn]] void refuse(const ArrayRefusal& r) {
  if (r.type) throw nb::type_error(r.message.c_str());
  throw std::invalid_argument(r.message);
}

}  // namespace

HostMatrix matrix_argument(const Taken<HostMatrix>& value, const std::string& name) {
  HostMatrix out;
  const ArrayArgument given(value.object);
  if (!given.float32(out)) refuse(given.refusal(2, name, true));
  return aligned(std::move(out));
}

template <class T>
T int_argument(const Taken<T>& value, const std::string& name) {
  T out{};
  const nb::handle given = value.object;
  if (const nb::object number = index_of(given); number.is_valid() && nb::try_cast(number, out)) return out;
  const std::string shown = nb::isinstance<nb::int_>(given) ? repr_excerpt(given) : python_type_name(given);
  const std::string wanted = std::is_same_v<T, std::uint64_t>
                                 ? "an int of 0 or more"
                                 : "an int from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
                                       std::to_string(std::numeric_limits<T>::max());
  throw nb::type_error((name + " must be " + wanted + ", not " + shown).c_str());
}
template std::int32_t int_argument(const Taken<std::int32_t>&, const std::string&);
template std::uint32_t int_argument(const Taken<std::uint32_t>&, const std::string&);
template std::uint64_t int_argument(const Taken<std::uint64_t>&, const std::string&);

std::optional<EdgeMapArgument> edge_map_argument(const std::optional<Taken<EdgeMapArgument>>& value) {
  if (!value) return std::nullopt;
  std::optional<EdgeMapArgument> out;
  out.emplace();
  const nb::handle given = value->object;
  // The items of any mapping, as the binding library takes them (a
  // mapping's items() may be Python code), each converted as it converts
  // them (see ArrayArgument). A dict's faults are named; another mapping's
  // are refused for its kind, as before.
  const std::string not_a_dict =
      "bin_edges must be a dict of column index to cut points, not " + python_type_name(given);
  const bool dict = nb::isinstance<nb::dict>(given);
  nb::object items;
  if (dict || PyMapping_Check(given.ptr()) != 0) {
    items = nb::steal(python_call([&] { return PyMapping_Items(given.ptr()); }));
    if (!items.is_valid()) PyErr_Clear();
  }
  if (!items.is_valid()) throw nb::type_error(not_a_dict.c_str());
  out->clear();
  for (nb::handle item : nb::borrow<nb::list>(items)) {
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) throw nb::type_error(not_a_dict.c_str());
    const nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    const nb::handle edges = PyTuple_GET_ITEM(item.ptr(), 1);
    std::size_t column = 0;
    if (const nb::object number = index_of(key); !number.is_valid() || !nb::try_cast(number, column)) {
      if (!dict) throw nb::type_error(not_a_dict.c_str());
      throw nb::type_error(("bin_edges: a column index must be an int of 0 or more, not " + repr_excerpt(key)).c_str());
    }
    HostVector cuts;
    const ArrayArgument cut_points(edges);
    if (!cut_points.float32(cuts)) {
      if (!dict) throw nb::type_error(not_a_dict.c_str());
      refuse(cut_points.refusal(1, "bin_edges[" + std::to_string(column) + "]", true, "the column's cut points"));
    }
    out->emplace(column, std::move(cuts));
  }
  return out;
}

std::optional<std::string> text_argument(const std::optional<Taken<std::string>>& value, const std::string& name) {
  if (!value) return std::nullopt;
  return text_argument(*value, name);
}

std::string text_argument(const Taken<std::string>& value, const std::string& name) {
  std::string out;
  if (!nb::try_cast(value.object, out)) {
    throw nb::type_error((name + " must be a str, not " + python_type_name(value.object)).c_str());
  }
  return out;
}

std::string path_argument(const Taken<PathText>& value, const std::string& name) {
  // os.fspath: str and bytes as they are, os.PathLike through __fspath__.
  // A path object's __fspath__ is Python code (pathlib's is).
  const nb::object path = nb::steal(python_call([&] { return PyOS_FSPath(value.object.ptr()); }));
  if (!path.is_valid()) {
    PyErr_Clear();
    throw nb::type_error(
        (name + " must be a str, bytes or os.PathLike path, not " + python_type_name(value.object)).c_str());
  }
  nb::object bytes = path;
  if (PyUnicode_Check(path.ptr())) {
    // An unencodable str (a lone surrogate that no escape produced) fails as
    // it fails in open(), with Python's own UnicodeEncodeError.
    bytes = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!bytes.is_valid()) throw nb::python_error();
  }
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::optional<std::string> path_argument(const std::optional<Taken<PathText>>& value, const std::string& name) {
  if (!value) return std::nullopt;
  return path_argument(*value, name);
}

Params params_argument(const Taken<Params>& value) {
  const nb::handle given = value.object;
  if (!nb::isinstance<nb::sequence>(given) || nb::isinstance<nb::str>(given) || nb::isinstance<nb::bytes>(given)) {
    throw nb::type_error(
        ("params must be a sequence of (key, value) pairs of str, not " + python_type_name(given)).c_str());
  }
  const nb::object items = without_python_code(given);
  if (!items.is_valid()) throw nb::python_error();
  const std::size_t n = nb::len(items);
  Params out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const nb::object item = items[i];
    const nb::object parts = without_python_code(item);
    if (!parts.is_valid()) PyErr_Clear();
    std::pair<std::string, std::string> pair;
    if (!parts.is_valid() || !nb::try_cast(parts, pair)) {
      throw nb::type_error(("params: item " + std::to_string(i) + " must be a (key, value) pair of str, not " +
                            repr_excerpt(item))
                               .c_str());
    }
    out.push_back(std::move(pair));
  }
  return out;
}

std::optional<EvalSet> eval_set_argument(const std::optional<Taken<EvalSet>>& value) {
  if (!value) return std::nullopt;
  const nb::handle given = value->object;
  const bool sequence =
      nb::isinstance<nb::sequence>(given) && !nb::isinstance<nb::str>(given) && !nb::isinstance<nb::bytes>(given);
  const nb::object pair = sequence ? without_python_code(given) : nb::borrow(given);
  if (!pair.is_valid()) throw nb::python_error();
  if (!sequence || nb::len(pair) != 2) {
    std::string kind = python_type_name(given);
    if (nb::isinstance<nb::tuple>(given) || nb::isinstance<nb::list>(given)) {
      const std::size_t n = nb::len(pair);
      kind = "a " + kind + " of " + std::to_string(n) + (n == 1 ? " item" : " items");
    }
    throw nb::type_error(("eval_set must be a pair (Xv, yv), not " + kind).c_str());
  }
  // Each array converted as the binding library converts it (see ArrayArgument).
  HostMatrix Xv;
  const ArrayArgument rows(pair[0]);
  if (!rows.float32(Xv)) refuse(rows.refusal(2, "eval_set: Xv", true));
  HostVector yv;
  const ArrayArgument labels(pair[1]);
  if (!labels.float32(yv)) refuse(labels.refusal(1, "eval_set: yv", true));
  return EvalSet(std::move(Xv), std::move(yv));
}

// ---- wrong calls ------------------------------------------------------------

namespace {

// One function whose wrong calls are diagnosed, with the binding library's
// own call, which it wraps.
struct Diagnosed {
  PyObject* function;
  vectorcallfunc library_call;
  std::string shown;
  bool method;
  std::vector<Signature> overloads;
};

// Filled at import, read by every call of those functions afterwards; never
// freed, as the functions live as long as the process serves the interpreter.
std::vector<Diagnosed>& diagnosed() {
  static auto* all = new std::vector<Diagnosed>();
  return *all;
}

// The message the parameter's conversion gives for `value`, "" where it
// takes it: None where the binding library refuses it before converting, or
// an object of another class for an instance.
std::string refusal_of(const Parameter& p, nb::handle value) {
  if (p.kind == ParameterKind::instance) {
    // The type's own check, as the binding library makes it: no __class__
    // of the object's is read (Python code).
    if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(p.type.ptr())) != 0) return {};
    const nb::str wanted = nb::borrow<nb::str>(p.type.attr("__name__"));
    return std::string(p.name) + " must be a " + wanted.c_str() + ", not " + python_type_name(value);
  }
  if (!value.is_none() || p.kind == ParameterKind::any) return {};
  const std::string name = p.name;
  try {
    switch (p.kind) {
      case ParameterKind::matrix:
        return ArrayArgument(value).refusal(2, name, true).message;
      case ParameterKind::path:
        path_argument(Taken<PathText>{nb::borrow(value)}, name);
        break;
      case ParameterKind::text:
        text_argument(Taken<std::string>{nb::borrow(value)}, name);
        break;
      case ParameterKind::int32:
        int_argument(Taken<std::int32_t>{nb::borrow(value)}, name);
        break;
      case ParameterKind::uint32:
        int_argument(Taken<std::uint32_t>{nb::borrow(value)}, name);
        break;
      case ParameterKind::count:
        int_argument(Taken<std::uint64_t>{nb::borrow(value)}, name);
        break;
      case ParameterKind::params:
        params_argument(Taken<Params>{nb::borrow(value)});
        break;
      default:
        break;
    }
  } catch (const nb::builtin_exception& e) {
    return e.what();
  }
  return name + " must not be None";
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A parameter an unexpected keyword may stand for: the same name in
// another case, or one name holding the other ("weights", "weight",
// "sample_weight").
const Parameter* meant_parameter(const Signature& s, std::string_view keyword, std::size_t first) {
  const std::string given = lower(keyword);
  for (std::size_t i = first; i < s.parameters.size(); ++i) {
    const Parameter& p = s.parameters[i];
    const std::string name = lower(p.name);
    if (given == name) return &p;
    if (std::min(given.size(), name.size()) >= 4 &&
        (given.find(name) != std::string::npos || name.find(given) != std::string::npos)) {
      return &p;
    }
  }
  return nullptr;
}

// The position of the parameter named `keyword`, self aside (from
// `first`); the parameter count where none is.
std::size_t keyword_at(const Signature& s, std::string_view keyword, std::size_t first) {
  std::size_t at = first;
  while (at < s.parameters.size() && keyword != s.parameters[at].name) ++at;
  return at;
}

// What is wrong with a call of overload `s` ("" where nothing is).
std::string fault_of(const Diagnosed& d, const Signature& s, PyObject* const* args, std::size_t n_args,
                     PyObject* keywords) {
  const std::vector<Parameter>& parameters = s.parameters;
  const std::size_t first = d.method ? 1 : 0;
  const std::size_t n_shown = parameters.size() - first;
  const std::size_t n_given = n_args - std::min(n_args, first);
  std::vector<PyObject*> values(parameters.size(), nullptr);
  if (n_args > parameters.size()) {
    std::size_t n_required = 0;
    std::string names;
    for (std::size_t i = first; i < parameters.size(); ++i) {
      n_required += parameters[i].required ? 1 : 0;
      names += (i > first ? ", " : "") + std::string(parameters[i].name);
    }
    const std::string takes = (n_required < n_shown ? "at most " : "") + std::to_string(n_shown) +
                              (n_shown == 1 ? " argument" : " arguments") + (names.empty() ? "" : " (" + names + ")");
    return d.shown + "() takes " + takes + " but " + std::to_string(n_given) + (n_given == 1 ? " was" : " were") +
           " given";
  }
  for (std::size_t i = 0; i < n_args; ++i) values[i] = args[i];
  const std::size_t n_keywords = keywords != nullptr ? static_cast<std::size_t>(PyTuple_GET_SIZE(keywords)) : 0;
  for (std::size_t k = 0; k < n_keywords; ++k) {
    const char* keyword = PyUnicode_AsUTF8(PyTuple_GET_ITEM(keywords, k));
    if (keyword == nullptr) throw nb::python_error();
    const std::size_t at = keyword_at(s, keyword, first);
    if (at == parameters.size()) {
      std::string message = d.shown + "() got an unexpected keyword argument '" + keyword + "'";
      bool elsewhere = false;
      for (const Signature& other : d.overloads) {
        elsewhere = elsewhere || keyword_at(other, keyword, first) < other.parameters.size();
      }
      if (elsewhere && !s.hint.empty()) return message + s.hint;
      if (const Parameter* meant = meant_parameter(s, keyword, first); meant != nullptr) {
        message += "; did you mean '" + std::string(meant->name) + "'?";
      }
      return message;
    }
    if (values[at] != nullptr) return d.shown + "() got multiple values for argument '" + keyword + "'";
    values[at] = args[n_args + k];
  }
  for (std::size_t i = first; i < parameters.size(); ++i) {
    if (values[i] == nullptr && parameters[i].required) {
      return d.shown + "() missing required argument '" + parameters[i].name + "'";
    }
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (values[i] == nullptr) continue;
    if (std::string refused = refusal_of(parameters[i], values[i]); !refused.empty()) return refused;
  }
  return {};
}

// The overload a call means: one whose instance parameter (self aside) gets
// an instance of its class, else the last.
const Signature& meant_overload(const Diagnosed& d, PyObject* const* args, std::size_t n_args, PyObject* keywords) {
  const std::size_t first = d.method ? 1 : 0;
  for (const Signature& s : d.overloads) {
    for (std::size_t i = first; i < s.parameters.size(); ++i) {
      const Parameter& p = s.parameters[i];
      if (p.kind != ParameterKind::instance) continue;
      PyObject* value = i < n_args ? args[i] : nullptr;
      const std::size_t n_keywords = keywords != nullptr ? static_cast<std::size_t>(PyTuple_GET_SIZE(keywords)) : 0;
      for (std::size_t k = 0; k < n_keywords && value == nullptr; ++k) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(keywords, k), p.name) == 0) value = args[n_args + k];
      }
      if (value != nullptr && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(p.type.ptr())) != 0) return s;
    }
  }
  return d.overloads.back();
}

// Whether `error`, a pending error fetched, is the binding library's
// listing of signatures.
bool is_listing(PyObject* type, PyObject* value) {
  if (type == nullptr || PyErr_GivenExceptionMatches(type, PyExc_TypeError) == 0 || value == nullptr) return false;
  const nb::object text = nb::steal(PyObject_Str(value));
  if (!text.is_valid()) {
    PyErr_Clear();
    return false;
  }
  const char* chars = PyUnicode_AsUTF8(text.ptr());
  if (chars == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(chars).find("(): incompatible function arguments.") != std::string_view::npos;
}

PyObject* diagnosing_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* keywords) noexcept {
  const std::vector<Diagnosed>& all = diagnosed();
  // Every function whose slot holds this call is in the list.
  const Diagnosed* d =
      &*std::find_if(all.begin(), all.end(), [self](const Diagnosed& each) { return each.function == self; });
  PyObject* result = d->library_call(self, args, nargsf, keywords);
  if (result != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string message;
  try {
    if (is_listing(type, value)) {
      // The binding library's calls between its own functions (a class's
      // __init__) flag a trusted self by the bit below Python's own flag.
      const std::size_t n_args = nargsf & ~(PY_VECTORCALL_ARGUMENTS_OFFSET | (PY_VECTORCALL_ARGUMENTS_OFFSET >> 1));
      message = fault_of(*d, meant_overload(*d, args, n_args, keywords), args, n_args, keywords);
    }
  } catch (const std::exception&) {
    message.clear();
  }
  PyErr_Clear();
  if (message.empty()) {
    PyErr_Restore(type, value, traceback);
    return nullptr;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

}  // namespace

void name_wrong_arguments(nb::handle function, std::string shown, bool method, std::vector<Signature> overloads) {
  PyObject* f = function.ptr();
  const Py_ssize_t offset = Py_TYPE(f)->tp_vectorcall_offset;
  if (offset <= 0 || PyType_HasFeature(Py_TYPE(f), Py_TPFLAGS_HAVE_VECTORCALL) == 0) return;
  auto* slot = reinterpret_cast<vectorcallfunc*>(reinterpret_cast<char*>(f) + offset);
  if (*slot == nullptr || *slot == &diagnosing_call) return;
  diagnosed().push_back({f, *slot, std::move(shown), method, std::move(overloads)});
  *slot = &diagnosing_call;
}

}  // namespace tavrel::python
