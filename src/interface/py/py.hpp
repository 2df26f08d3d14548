// Shared pieces of the Python binding: bound arguments, results and the
// conversion of failures into Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarv::py {

enum class ArgKind { Text, OptText, TextList, Flag };

struct Param {
  const char* name;
  ArgKind kind;
  // Default when left out: for Text the default text (nullptr: required);
  // OptText defaults to None; Flag to false; TextList is always required.
  const char* text_default = nullptr;
  bool required = false;
};

// One converted argument: absent (None) for an optional text, a text, a
// list of texts or a flag.
using Value = std::variant<std::monostate, std::string, std::vector<std::string>, bool>;

class Args {
 public:
  explicit Args(std::vector<Value> values) : values_(std::move(values)) {}
  const std::string& text(size_t i) const { return std::get<std::string>(values_.at(i)); }
  std::optional<std::string> opt_text(size_t i) const {
    if (auto* s = std::get_if<std::string>(&values_.at(i))) return *s;
    return std::nullopt;
  }
  const std::vector<std::string>& list(size_t i) const {
    return std::get<std::vector<std::string>>(values_.at(i));
  }
  bool flag(size_t i) const { return std::get<bool>(values_.at(i)); }

 private:
  std::vector<Value> values_;
};

using Impl = PyObject* (*)(const Args&);

struct FunctionSpec {
  const char* name;
  std::vector<Param> params;
  std::vector<const char*> doc_lines;
  Impl impl;
};

// The module functions in registration order.
const std::vector<FunctionSpec>& function_specs();

// "name(a, b=None, c=\"x\")": the text signature of a function.
std::string text_signature(const FunctionSpec& spec);

// Converts the call's arguments; on failure sets TypeError and returns
// nullopt.
std::optional<Args> bind_args(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);

// Results.
PyObject* text_result(std::string_view text);
PyObject* none_result();

// Raises RuntimeError with `message` (invalid UTF-8 replaced); returns nullptr.
PyObject* raise_runtime(std::string_view message);
// Raises the internal-failure exception (derived from BaseException).
PyObject* raise_internal(std::string_view message);
// The error of an operation that is not wired into the module yet.
PyObject* not_available(const char* function);

// Converts the arguments and calls the function's implementation; no C++
// exception leaves it: an InternalFailure becomes the internal-failure
// exception, std::bad_alloc MemoryError, any other RuntimeError with its
// text.
PyObject* guarded_call(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Converts an error value of any area: RuntimeError with its display text.
template <class E>
PyObject* to_py_err(const E& error) {
  return raise_runtime(error.display());
}

}  // namespace tarv::py
