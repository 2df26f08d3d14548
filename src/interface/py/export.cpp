#include "interface/py/functions.hpp"

namespace tarv::py {

PyObject* export_dry_run(const Args& /*a*/) { return not_available("export_dry_run"); }

PyObject* export_logs(const Args& /*a*/) { return not_available("export_logs"); }

PyObject* try_export(const Args& /*a*/) { return not_available("try_export"); }

}  // namespace tarv::py
