/*
 * Binds Python vectorcall arguments to a FunctionSpec's parameters and converts them into Values,
 * raising Python exceptions worded like the builtins' own. bind_args first places positional and
 * then keyword arguments into one slot per parameter. It then fills empty slots from defaults or
 * reports a missing required one, and converts each filled slot by its ArgKind. text_signature
 * renders the same spec as a signature string.
 */
#include <cstring>
#include <string>

#include "interface/py/py.hpp"

namespace tarv::py {
namespace {

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

bool type_error(const FunctionSpec& f, const Param& p, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", f.name, p.name, expected,
               type_name(got).c_str());
  // Returns false so callers can return its result directly, with the Python error already set.
  return false;
}

bool read_text(const FunctionSpec& f, const Param& p, PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return type_error(f, p, "str", o);
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) {
    // The encoding error is replaced by a TypeError that names the function and the parameter.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a str encodable as UTF-8", f.name, p.name);
    return false;
  }
  // Cut at the NUL, the text would name another file or program than the
  // caller gave: refuse it as Python's own file functions do.
  if (std::memchr(s, '\0', static_cast<size_t>(n))) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return false;
  }
  out.assign(s, static_cast<size_t>(n));
  return true;
}

// The items of a sequence of str, taken by iterating it as Python does:
// its __len__ is not trusted for anything.
bool read_text_list(const FunctionSpec& f, const Param& p, PyObject* o, std::vector<std::string>& out) {
  PyObject* iter = PyObject_GetIter(o);
  if (!iter) return false;
  Py_ssize_t i = 0;
  bool ok = true;
  // PyIter_Next returns null both at the end and on an error, and the PyErr_Occurred check after
  // the loop tells the two apart.
  while (PyObject* item = PyIter_Next(iter)) {
    std::string s;
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str, but item %zd is %s", f.name,
                   p.name, i, type_name(item).c_str());
      ok = false;
    } else {
      ok = read_text(f, p, item, s);
    }
    Py_DECREF(item);
    if (!ok) break;
    // i counts the items already accepted, so the message gives the zero-based index of the bad
    // item.
    out.push_back(std::move(s));
    ++i;
  }
  Py_DECREF(iter);
  return ok && !PyErr_Occurred();
}

bool is_numpy_bool(PyObject* o) {
  const char* n = Py_TYPE(o)->tp_name;
  // Matched by type name only, and both spellings of the numpy boolean type name are accepted.
  return std::strcmp(n, "numpy.bool_") == 0 || std::strcmp(n, "numpy.bool") == 0;
}

bool convert(const FunctionSpec& f, const Param& p, PyObject* o, Value& out) {
  switch (p.kind) {
    case ArgKind::Text: {
      std::string s;
      if (!read_text(f, p, o, s)) return false;
      out = std::move(s);
      return true;
    }
    case ArgKind::OptText: {
      if (o == Py_None) {
        out = std::monostate{};
        return true;
      }
      std::string s;
      // Checked here so that a non-str gets the message "str or None" instead of read_text's
      // "str".
      if (!PyUnicode_Check(o)) return type_error(f, p, "str or None", o);
      if (!read_text(f, p, o, s)) return false;
      out = std::move(s);
      return true;
    }
    case ArgKind::TextList: {
      // A str is itself a sequence, so it is refused outright; otherwise "abc" would bind as ["a",
      // "b", "c"].
      if (PyUnicode_Check(o) || !PySequence_Check(o)) return type_error(f, p, "a sequence of str", o);
      std::vector<std::string> items;
      if (!read_text_list(f, p, o, items)) return false;
      out = std::move(items);
      return true;
    }
    case ArgKind::Flag: {
      if (PyBool_Check(o)) {
        // Only real bools and numpy booleans are accepted, so an int such as 1 raises a TypeError.
        out = (o == Py_True);
        return true;
      }
      if (is_numpy_bool(o)) {
        // PyObject_IsTrue returns -1 with an exception set.
        int t = PyObject_IsTrue(o);
        if (t < 0) return false;
        out = (t == 1);
        return true;
      }
      return type_error(f, p, "bool", o);
    }
  }
  return false;
}

}  // namespace

std::string text_signature(const FunctionSpec& spec) {
  std::string s = std::string(spec.name) + "(";
  for (size_t i = 0; i < spec.params.size(); ++i) {
    const Param& p = spec.params[i];
    if (i) s += ", ";
    s += p.name;
    // Required parameters and optional lists show no default, for example f(a, b="x", c=None,
    // d=False).
    if (p.required) continue;
    switch (p.kind) {
      case ArgKind::Text: s += std::string("=\"") + p.text_default + "\""; break;
      case ArgKind::OptText: s += "=None"; break;
      case ArgKind::Flag: s += "=False"; break;
      case ArgKind::TextList: break;
    }
  }
  return s + ")";
}

std::optional<Args> bind_args(const FunctionSpec& f, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  const size_t np = f.params.size();
  if (static_cast<size_t>(nargs) > np) {
    if (np == 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", f.name, nargs);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", f.name, np,
                   np == 1 ? "" : "s", nargs);
    }
    return std::nullopt;
  }
  std::vector<PyObject*> slots(np, nullptr);
  // Positional arguments fill the first nargs slots in parameter order.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<size_t>(i)] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* kname = PyUnicode_AsUTF8(key);
      if (!kname) return std::nullopt;
      // idx left at np means that no parameter has this name.
      size_t idx = np;
      for (size_t i = 0; i < np; ++i)
        if (std::strcmp(f.params[i].name, kname) == 0) idx = i;
      if (idx == np) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", f.name, kname);
        return std::nullopt;
      }
      // A slot already filled by position is refused, and the position is reported one-based.
      if (slots[idx]) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)", f.name,
                     kname, idx + 1);
        return std::nullopt;
      }
      // Keyword values follow the positional ones in args, in kwnames order.
      slots[idx] = args[nargs + k];
    }
  }
  std::vector<Value> values(np);
  for (size_t i = 0; i < np; ++i) {
    const Param& p = f.params[i];
    if (!slots[i]) {
      if (p.required) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", f.name, p.name, i + 1);
        return std::nullopt;
      }
      switch (p.kind) {
        case ArgKind::Text: values[i] = std::string(p.text_default); break;
        case ArgKind::OptText: values[i] = std::monostate{}; break;
        case ArgKind::Flag: values[i] = false; break;
        case ArgKind::TextList: values[i] = std::vector<std::string>{}; break;
      }
      continue;
    }
    // Conversion stops at the first bad argument, and its Python error is left set.
    if (!convert(f, p, slots[i], values[i])) return std::nullopt;
  }
  return Args(std::move(values));
}

}  // namespace tarv::py
