#include "interface/py/functions.hpp"

namespace tarv::py {

PyObject* list_resources(const Args& /*a*/) { return not_available("list_resources"); }

}  // namespace tarv::py
