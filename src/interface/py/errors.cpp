/*
 * Turns results and C++ failures into Python objects and exceptions. Every text is decoded with
 * "replace", so invalid UTF-8 never fails a call. guarded_call is the one place where exceptions
 * from the bound implementations are caught.
 */
#include <exception>
#include <new>

#include "interface/py/py.hpp"
#include "runtime/util/internal_failure.hpp"

namespace tarv::py {
namespace {

// Made by the first raise_internal. Deriving from BaseException keeps `except Exception` from
// swallowing it. A null result stays null, and the caller then returns with the creation's error
// set.
PyObject* internal_failure_type() {
  // Created once per process; deliberately not an attribute of the module.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "_tarv_core.InternalFailure",
      "An unrecoverable internal failure of the engine (not an ordinary error).",
      PyExc_BaseException, nullptr);
  return type;
}

}  // namespace

PyObject* text_result(std::string_view text) {
  // "replace" turns invalid bytes into U+FFFD instead of failing the decode.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* none_result() { Py_RETURN_NONE; }

PyObject* raise_runtime(std::string_view message) {
  PyObject* msg = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!msg) return nullptr;
  PyErr_SetObject(PyExc_RuntimeError, msg);
  // PyErr_SetObject keeps its own reference, so ours is dropped.
  Py_DECREF(msg);
  return nullptr;
}

PyObject* raise_internal(std::string_view message) {
  PyObject* type = internal_failure_type();
  if (!type) return nullptr;
  PyObject* msg = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!msg) return nullptr;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  return nullptr;
}

PyObject* not_available(const char* function) {
  return raise_runtime(std::string(function) + " is not available yet in this build");
}

// If binding fails, TypeError is already set. std::bad_alloc must be caught before std::exception,
// or memory exhaustion would surface as RuntimeError.
PyObject* guarded_call(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    std::optional<Args> bound = bind_args(spec, args, nargs, kwnames);
    if (!bound) return nullptr;
    return spec.impl(*bound);
  } catch (const InternalFailure& e) {
    return raise_internal(e.what());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_runtime(e.what());
  } catch (...) {
    return raise_runtime("unknown failure");
  }
}

}  // namespace tarv::py
