// The implementations of the module functions, one file per family.
#pragma once

#include "interface/py/py.hpp"

namespace tarv::py {

// dbt.cpp
PyObject* load_dbt_profiles(const Args& a);
PyObject* list_dbt_origin_dirs(const Args& a);
PyObject* run_dbt_debug(const Args& a);
// evaluate.cpp
PyObject* evaluate_all(const Args& a);
// compile.cpp
PyObject* compile_assets(const Args& a);
// sync.cpp
PyObject* propose_sync(const Args& a);
PyObject* execute_sync_proposal(const Args& a);
// status.cpp
PyObject* asset_status(const Args& a);
// export.cpp
PyObject* export_dry_run(const Args& a);
PyObject* export_logs(const Args& a);
PyObject* try_export(const Args& a);
// init.cpp
PyObject* init_workspace(const Args& a);
PyObject* write_init_dbt_files(const Args& a);
// serve.cpp
PyObject* serve(const Args& a);
PyObject* serve_resume(const Args& a);
PyObject* serve_halt(const Args& a);
// ls.cpp
PyObject* list_resources(const Args& a);

}  // namespace tarv::py
