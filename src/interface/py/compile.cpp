#include "interface/py/functions.hpp"

namespace tarv::py {

PyObject* compile_assets(const Args& /*a*/) { return not_available("compile_assets"); }

}  // namespace tarv::py
