#include "interface/py/functions.hpp"

namespace tarv::py {

PyObject* init_workspace(const Args& /*a*/) { return not_available("init_workspace"); }

PyObject* write_init_dbt_files(const Args& /*a*/) { return not_available("write_init_dbt_files"); }

}  // namespace tarv::py
