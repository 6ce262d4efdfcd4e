#pragma once
// The kinds of the library's failures as Python code catches them: a file
// that cannot be opened or written is also the OSError subclass its errno
// names (FileNotFoundError, PermissionError, IsADirectoryError, ...), with
// its errno, strerror and file name; a settings error (an unknown key, a bad
// value, an unknown objective, grower, sampler or metric) is also a
// ValueError. Each is still a RuntimeError, as these failures were before.

#include <exception>

#include <nanobind/nanobind.h>

namespace tavrel::python {

namespace nb = nanobind;

// Adds ConfigError (ValueError and RuntimeError) to the module `m`; the
// classes of file failures are added as their kinds are met (a module
// attribute each, so that they pickle by name: a worker process's failure
// reaches its pool).
void add_exception_classes(nb::module_& m);

// The binding library's exception translator for those failures; any other
// exception goes on to the next translator.
void translate_failure_kinds(const std::exception_ptr& p, void*);

}  // namespace tavrel::python
