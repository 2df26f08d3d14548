#include "interface/py/functions.hpp"

namespace tarv::py {

PyObject* evaluate_all(const Args& /*a*/) { return not_available("evaluate_all"); }

}  // namespace tarv::py
