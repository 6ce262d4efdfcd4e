#include "python/exceptions.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/file_buffer.hpp"
#include "common/file_error.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "objective/metrics.hpp"
#include "registry/registry.hpp"

namespace tavrel::python {
namespace {

// The module's classes live as long as the process serves the interpreter:
// they are never released, nor is their list (a thread may raise at exit).
PyObject* config_error = nullptr;
// (OSError or a builtin subclass of it, the module's class deriving from it
// and from RuntimeError).
std::vector<std::pair<PyObject*, PyObject*>>& file_error_classes() {
  static auto* all = new std::vector<std::pair<PyObject*, PyObject*>>();
  return *all;
}

// str() of a file failure: the library's message, kept in the instance's
// `message` (the arguments are OSError's own: errno, strerror and file
// name, which pickle with it); OSError's text for one made otherwise.
nb::object file_error_text(nb::handle self) {
  PyObject* message = PyObject_GetAttrString(self.ptr(), "message");
  if (message == nullptr) {
    PyErr_Clear();
    message = reinterpret_cast<PyTypeObject*>(PyExc_OSError)->tp_str(self.ptr());
  }
  if (message == nullptr) throw nb::python_error();
  return nb::steal(message);
}

// The module's class for failures of `kind` and its builtin subclasses, each
// named as the builtin class behind an underscore (`from _tavrel import *`
// must not hide the builtin names).
void add_file_error_classes(nb::module_& m, nb::handle kind, nb::handle text) {
  const std::string name = std::string("_") + reinterpret_cast<PyTypeObject*>(kind.ptr())->tp_name;
  const nb::object bases = nb::make_tuple(kind, nb::handle(PyExc_RuntimeError));
  const nb::dict members;
  members["__str__"] = nb::steal(PyInstanceMethod_New(text.ptr()));
  const std::string doc = std::string("A file that cannot be opened or written: a ") +
                          reinterpret_cast<PyTypeObject*>(kind.ptr())->tp_name +
                          " (errno, strerror, filename) and a RuntimeError; str() is the library's message.";
  PyObject* cls = PyErr_NewExceptionWithDoc(("_tavrel." + name).c_str(), doc.c_str(), bases.ptr(), members.ptr());
  if (cls == nullptr) throw nb::python_error();
  m.attr(name.c_str()) = nb::handle(cls);
  file_error_classes().emplace_back(kind.ptr(), cls);
  for (nb::handle sub : kind.attr("__subclasses__")()) {
    if (nb::getattr(sub, "__module__", nb::none()).equal(nb::str("builtins"))) add_file_error_classes(m, sub, text);
  }
}

// Raises e as its OSError kind (for its errno) and a RuntimeError.
void raise_file_error(const FileError& e) {
  const int error_number = e.error_number();
  const nb::str strerror(utf8_text(detail::describe_errno(error_number)).c_str());
  // OSError(errno, strerror) is of the builtin subclass the errno names.
  const nb::object probe = nb::steal(PyObject_CallFunction(PyExc_OSError, "iO", error_number, strerror.ptr()));
  if (!probe.is_valid()) throw nb::python_error();
  PyObject* cls = file_error_classes().front().second;  // OSError's own
  for (const auto& [kind, c] : file_error_classes()) {
    if (kind == reinterpret_cast<PyObject*>(Py_TYPE(probe.ptr()))) cls = c;
  }
  const nb::object filename =
      nb::steal(PyUnicode_DecodeFSDefaultAndSize(e.path().data(), static_cast<Py_ssize_t>(e.path().size())));
  if (!filename.is_valid()) throw nb::python_error();
  const nb::object instance =
      nb::steal(PyObject_CallFunction(cls, "iOO", error_number, strerror.ptr(), filename.ptr()));
  if (!instance.is_valid()) throw nb::python_error();
  instance.attr("message") = nb::str(utf8_text(e.what()).c_str());
  PyErr_SetObject(cls, instance.ptr());
}

}  // namespace

void add_exception_classes(nb::module_& m) {
  add_file_error_classes(m, PyExc_OSError, nb::cpp_function(&file_error_text));
  const nb::object bases = nb::make_tuple(nb::handle(PyExc_ValueError), nb::handle(PyExc_RuntimeError));
  config_error = PyErr_NewExceptionWithDoc(
      "_tavrel.ConfigError",
      "A settings error: an unknown key, a value out of its key's range, an unknown objective, grower, sampler "
      "or metric. A ValueError and a RuntimeError.",
      bases.ptr(), nullptr);
  if (config_error == nullptr) throw nb::python_error();
  m.attr("ConfigError") = nb::handle(config_error);
}

void translate_failure_kinds(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const FileError& e) {
    raise_file_error(e);
  } catch (const ConfigError& e) {
    PyErr_SetString(config_error, utf8_text(e.what()).c_str());
  } catch (const UnknownImplError& e) {
    PyErr_SetString(config_error, utf8_text(e.what()).c_str());
  } catch (const MetricNotFoundError& e) {
    PyErr_SetString(config_error, utf8_text(e.what()).c_str());
  } catch (const MetricTaskMismatchError& e) {
    PyErr_SetString(config_error, utf8_text(e.what()).c_str());
  }
}

}  // namespace tavrel::python
