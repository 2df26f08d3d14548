#include "interface/py/functions.hpp"

namespace tarv::py {

PyObject* asset_status(const Args& /*a*/) { return not_available("asset_status"); }

}  // namespace tarv::py
