#include "interface/py/functions.hpp"

namespace tarv::py {

PyObject* serve(const Args& /*a*/) { return not_available("serve"); }

PyObject* serve_resume(const Args& /*a*/) { return not_available("serve_resume"); }

PyObject* serve_halt(const Args& /*a*/) { return not_available("serve_halt"); }

}  // namespace tarv::py
