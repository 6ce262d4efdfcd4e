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
#include <vector>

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

// What a call's diagnosis knows of a parameter: its name, whether it must
// be given, and what it takes where None or an object of the wrong class is
// refused before any conversion (the binding library's own checks).
enum class ParameterKind {
  any,       // None too
  matrix,    // as matrix_argument
  path,      // as path_argument
  text,      // as text_argument
  int32,     // as int_argument<std::int32_t>
  uint32,    // as int_argument<std::uint32_t>
  count,     // as int_argument<std::uint64_t>
  params,    // as params_argument
  instance,  // an instance of `type`
};
struct Parameter {
  const char* name;
  ParameterKind kind = ParameterKind::any;
  bool required = true;
  nb::handle type = {};
};
// One overload's parameters (a method's `self` first). `hint` ends the
// message for a keyword that only another overload takes.
struct Signature {
  std::vector<Parameter> parameters;
  std::string hint = {};
};

// Where no overload of `function` (a function or method of the module) takes
// a call's arguments, the binding library lists every signature; this
// replaces that listing by one line naming the argument, as Python words it
// for its own functions: too many arguments, an unexpected keyword (with the
// parameter it may stand for), one given twice, one missing, or None (or an
// object of the wrong class) where the parameter takes none, refused as its
// conversion refuses other objects. `shown` names the function in the
// message ("Model.predict"); `method` says that the first parameter is
// `self`, not counted among the arguments. An overload with a parameter of
// kind `instance` (other than self) is the one a call means when it gives
// such an instance there; else the last one is. A failure the diagnosis
// finds nothing wrong with keeps the library's text. Called once, at import.
void name_wrong_arguments(nb::handle function, std::string shown, bool method, std::vector<Signature> overloads);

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
