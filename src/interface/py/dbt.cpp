#include "interface/py/functions.hpp"

namespace tarv::py {

PyObject* load_dbt_profiles(const Args& /*a*/) { return not_available("load_dbt_profiles"); }

PyObject* list_dbt_origin_dirs(const Args& /*a*/) { return not_available("list_dbt_origin_dirs"); }

PyObject* run_dbt_debug(const Args& /*a*/) { return not_available("run_dbt_debug"); }

}  // namespace tarv::py
