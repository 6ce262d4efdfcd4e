// The `_tavrel` module as Python loads it: a small library that links
// neither the core library nor the OpenMP runtime. The OpenMP runtime reads
// its settings from the environment once, when it is loaded, and a module
// cannot execute its interpreter again as the programs do; so when no
// runtime is loaded in the process yet and the process runs a single thread
// (no other thread may read the environment meanwhile), this loader sets the
// environment the runtime is to read (see common/omp_wait.hpp: the project's
// wait setting for idle workers when the user chose none, no empty runtime
// variable), loads the module's body (which links the core and the runtime)
// from its own folder, puts the environment back as it was, and returns the
// module the body creates. Everything Python sees is the body's module.

#include <Python.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include "common/omp_wait.hpp"

#ifndef TAVREL_MODULE_BODY
#error "TAVREL_MODULE_BODY names the file of the module's body"
#endif

namespace {

// The runtime the body links, when some other library has loaded it already:
// its settings are fixed then, and setting a variable would change nothing
// but the environment of later child processes.
bool omp_runtime_loaded() {
  void* handle = ::dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tavrel() {
  // The binding library keeps one process-wide record of its types, bound
  // to the interpreter that imported it first: in another interpreter a
  // call that takes an array waits for ever for the main one's lock, and an
  // import registers the types again. Only newer interpreters read the
  // module's own declaration of this, and only for isolated subinterpreters.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "_tavrel: subinterpreters are not supported; import the module in the main interpreter");
    return nullptr;
  }
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&PyInit__tavrel), &self) == 0 || self.dli_fname == nullptr) {
    PyErr_SetString(PyExc_ImportError, "_tavrel: cannot find the module's own file");
    return nullptr;
  }
  // The body lies beside the module's real file, which Python may have
  // imported through a link to it.
  char* real = ::realpath(self.dli_fname, nullptr);
  std::string path(real != nullptr ? real : self.dli_fname);
  ::free(real);
  path.erase(path.find_last_of('/') + 1);
  path += TAVREL_MODULE_BODY;

  tavrel::process::RuntimeEnvironment environment;
  if (!omp_runtime_loaded()) environment.prepare();
  void* body = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  environment.restore();
  if (body == nullptr) {
    const char* why = ::dlerror();
    PyErr_Format(PyExc_ImportError, "_tavrel: cannot load %s: %s", path.c_str(), why != nullptr ? why : "?");
    return nullptr;
  }
  using Init = PyObject* (*)();
  const auto init = reinterpret_cast<Init>(::dlsym(body, "PyInit__tavrel"));
  if (init == nullptr) {
    PyErr_Format(PyExc_ImportError, "_tavrel: %s has no module", path.c_str());
    return nullptr;
  }
  return init();
}
