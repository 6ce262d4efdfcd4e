#include "python/arguments.hpp"

#include <limits>
#include <stdexcept>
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
  // An object that is no int is read by its __index__ (which may be a
  // class's Python code) through python_call; the binding library's
  // converter, which may not throw, would call it itself.
  nb::object number = nb::borrow(given);
  if (!PyLong_Check(given.ptr()) && PyIndex_Check(given.ptr()) != 0) {
    number = nb::steal(python_call([&] { return PyNumber_Index(given.ptr()); }));
    if (!number.is_valid()) PyErr_Clear();
  }
  if (number.is_valid() && nb::try_cast(number, out)) return out;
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
    if (!nb::try_cast(key, column)) {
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

}  // namespace tavrel::python
