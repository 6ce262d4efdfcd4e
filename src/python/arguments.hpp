#pragma once
// Arguments of the module's entry points, taken as the objects Python passed
// and converted in the entry point, so that a wrong one is refused in one
// line naming it (as train refuses X and y) rather than by the binding
// library's listing of every signature. Conversion accepts exactly what the
// binding library's own conversion accepts; paths follow Python's own file
// functions. Everything here runs with the Python lock held.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "python/arrays.hpp"
#include "python/train.hpp"

namespace tavrel::python {

namespace nb = nanobind;

// An argument as passed; its signature shows `Shown`, the type it is
// converted to. Any object is taken, None only where the parameter allows it
// (the binding library refuses None before any conversion elsewhere).
template <class Shown>
struct Taken {
  nb::object object;
};

// A path as Python's file functions take one: str, bytes or os.PathLike
// (through os.fspath); a str is encoded as os.fsencode does, so a name that
// is not UTF-8 (listed by os.listdir as surrogate escapes) names its file.
struct PathText {};

// Each throws nb::type_error naming the argument for a wrong kind of
// object, std::invalid_argument (ValueError) for an array of the wrong
// dimensions. Arrays of other element types or orders are converted, and
// misaligned ones copied (see aligned).
HostMatrix matrix_argument(const Taken<HostMatrix>& value, const std::string& name);
// An int within T's range (std::int32_t, std::uint32_t, or std::uint64_t
// for a count).
template <class T>
T int_argument(const Taken<T>& value, const std::string& name);
std::string text_argument(const Taken<std::string>& value, const std::string& name);
std::string path_argument(const Taken<PathText>& value, const std::string& name);
std::optional<std::string> path_argument(const std::optional<Taken<PathText>>& value, const std::string& name);
Params params_argument(const Taken<Params>& value);
// Column index -> ascending interior cut points (Dataset's bin_edges).
using EdgeMapArgument = std::map<std::size_t, HostVector>;
std::optional<EdgeMapArgument> edge_map_argument(const std::optional<Taken<EdgeMapArgument>>& value);
std::optional<std::string> text_argument(const std::optional<Taken<std::string>>& value, const std::string& name);
// A pair (Xv, yv) of host arrays, each refused as "eval_set: Xv" and "eval_set: yv".
std::optional<EvalSet> eval_set_argument(const std::optional<Taken<EvalSet>>& value);

}  // namespace tavrel::python

namespace nanobind::detail {

template <>
struct type_caster<tavrel::python::PathText> {
  static constexpr auto Name = const_name("str | os.PathLike");
};

template <class Shown>
struct type_caster<tavrel::python::Taken<Shown>> {
  NB_TYPE_CASTER(tavrel::python::Taken<Shown>, make_caster<Shown>::Name)
  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    value.object = borrow(src);
    return true;
  }
  static handle from_cpp(const tavrel::python::Taken<Shown>& v, rv_policy, cleanup_list*) noexcept {
    return v.object.inc_ref();
  }
};

}  // namespace nanobind::detail
