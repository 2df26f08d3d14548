// The extension module's entry point, exec step and registration.
#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "interface/openssl_exit.hpp"
#include "interface/py/py.hpp"
#include "runtime/trace/subscriber.hpp"

namespace tarv::py {
namespace {

// Each function of the table gets its own entry point; this bounds the
// table's length.
constexpr size_t kMaxFunctions = 64;
using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A fastcall entry gets no pointer to its spec, so each index is baked into its own function and
// looks its spec up at call time.
template <size_t I>
PyObject* trampoline(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call(function_specs()[I], args, nargs, kwnames);
}

template <size_t... I>
constexpr std::array<FastWithKeywords, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
  return {&trampoline<I>...};
}

// Method records live for the whole process: function objects point at them.
std::vector<PyMethodDef>& method_defs() {
  // Static so that the c_str() pointers stored in ml_doc stay valid for the process.
  static std::vector<std::string> docs;
  static std::vector<PyMethodDef> defs = [] {
    constexpr auto fns = make_trampolines(std::make_index_sequence<kMaxFunctions>{});
    const auto& specs = function_specs();
    // The throw escapes the static initializer, so the next call tries again, and exec_module
    // turns the throw into RuntimeError.
    if (specs.size() > kMaxFunctions) throw std::logic_error("more module functions than entry points");
    docs.resize(specs.size());
    std::vector<PyMethodDef> out(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
      // The "sig\n--\n\n" prefix is CPython's convention for __text_signature__. For example,
      // "f(a, b=None)\n--\n\nfirst line".
      std::string doc = text_signature(specs[i]) + "\n--\n\n";
      for (size_t j = 0; j < specs[i].doc_lines.size(); ++j) {
        if (j) doc += "\n";
        doc += specs[i].doc_lines[j];
      }
      docs[i] = std::move(doc);
      out[i].ml_name = specs[i].name;
      // Casting through void(*)() avoids function-type cast warnings. The flags tell CPython the
      // real fastcall-with-keywords signature.
      out[i].ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fns[i]));
      out[i].ml_flags = METH_FASTCALL | METH_KEYWORDS;
      out[i].ml_doc = docs[i].c_str();
    }
    return out;
  }();
  return defs;
}

// Adds one function: creates it bound to the module, appends its name to
// __all__ and sets the attribute.
int add_function(PyObject* module, PyMethodDef* def) {
  // The module's name becomes the function's __module__.
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return -1;
  PyObject* fn = PyCFunction_NewEx(def, module, modname);
  Py_DECREF(modname);
  if (!fn) return -1;
  PyObject* name = PyObject_GetAttrString(fn, "__name__");
  if (!name) {
    Py_DECREF(fn);
    return -1;
  }
  // __all__ is created on first use. The failed lookup's error is cleared first so it cannot leak
  // into later calls.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(name);
      Py_DECREF(fn);
      return -1;
    }
  }
  // An existing __all__ that is not a list fails the import with TypeError.
  int rc = PyList_Check(all) ? PyList_Append(all, name) : -1;
  if (rc < 0 && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
  Py_DECREF(all);
  // The attribute is set only after the name was appended, so a failure leaves neither.
  if (rc == 0) rc = PyObject_SetAttr(module, name, fn);
  Py_DECREF(name);
  Py_DECREF(fn);
  return rc;
}

int register_functions(PyObject* module) {
  // Tracing and the OpenSSL exit preparation run before any function is added.
  log::subscriber::init();
  interface::prepare_openssl_for_exit();
  for (auto& def : method_defs())
    if (add_function(module, &def) < 0) return -1;
  return 0;
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "expected a module object, not %s", Py_TYPE(module)->tp_name);
    return -1;
  }
  try {
    return register_functions(module);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return -1;
  }
}

// On 3.13 and later this declares that the module does not need the GIL in free-threaded builds.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// Multi-phase initialization with an empty docstring and no per-module state (size 0), so all
// setup happens in the exec slot.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tarv_core",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarv::py

// Returns only the definition. The import machinery creates the module and then runs exec_module
// on it.
extern "C" PyMODINIT_FUNC PyInit__tarv_core(void) { return PyModuleDef_Init(&tarv::py::module_def); }
