#include "interface/py/functions.hpp"

namespace tarv::py {

PyObject* propose_sync(const Args& /*a*/) { return not_available("propose_sync"); }

PyObject* execute_sync_proposal(const Args& /*a*/) { return not_available("execute_sync_proposal"); }

}  // namespace tarv::py
