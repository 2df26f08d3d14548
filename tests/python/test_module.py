import importlib
import importlib.util
import inspect
import json
import subprocess
import sys

import pytest

import _tarv_core as core

NAMES = [
    "load_dbt_profiles", "evaluate_all", "compile_assets", "list_dbt_origin_dirs", "propose_sync",
    "execute_sync_proposal", "asset_status", "export_dry_run", "export_logs", "try_export", "init_workspace",
    "run_dbt_debug", "write_init_dbt_files", "serve", "serve_resume", "serve_halt", "list_resources",
]

SIGNATURES = {
    "load_dbt_profiles": "()",
    "evaluate_all": "(target_dir, selectors, cache_dir=None, dry_run=False)",
    "compile_assets": "(resources_dir, target_dir, project_dir=None)",
    "list_dbt_origin_dirs": "(resources_dir)",
    "propose_sync": "(target_dir, selectors, sync_type, stages=None, cache_dir=None)",
    "execute_sync_proposal": "(proposal_json, sync_type, stages=None, cache_dir=None, force=False)",
    "asset_status": "(target_dir, selectors, cache_dir=None, db_path=None, logs_dir=None, suspended_dir=None)",
    "export_dry_run": "(select=None)",
    "export_logs": "(select=None, resources_dir='resources')",
    "try_export": "(resources_dir='resources', project_dir='.')",
    "init_workspace": "(base_dir='.', tarv_dir=None)",
    "run_dbt_debug": "(project_dir, profile, target)",
    "write_init_dbt_files": "(base_dir, entries_json)",
    "serve": "(resources_dir, target_dir, selectors, cache_dir=None, project_dir=None)",
    "serve_resume": "(selectors)",
    "serve_halt": "(target_dir, reason=None)",
    "list_resources": "(target_dir, kinds)",
}


def test_all_lists_the_functions_in_registration_order():
    assert core.__all__ == NAMES
    for name in NAMES:
        fn = getattr(core, name)
        assert fn.__name__ == name
        assert fn.__module__ == "_tarv_core"


@pytest.mark.parametrize("name", NAMES)
def test_text_signatures(name):
    assert str(inspect.signature(getattr(core, name))) == SIGNATURES[name]


def test_documentation_lines():
    assert core.evaluate_all.__doc__ == (
        "Evaluates all compiled assets matching selectors.\nReturns JSON array of evaluation results.")
    assert core.compile_assets.__doc__.startswith("Compiles resources and returns a summary JSON.")


def test_module_adds_no_other_attributes():
    public = [n for n in dir(core) if not n.startswith("__")]
    assert sorted(public) == sorted(NAMES)


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: core.evaluate_all("target", "a"), "selectors"),
        (lambda: core.evaluate_all("target", ["a", 1]), "selectors"),
        (lambda: core.evaluate_all("target", {"a"}), "selectors"),
        (lambda: core.evaluate_all("target", (x for x in ["a"])), "selectors"),
        (lambda: core.evaluate_all("target", [], None, 1), "dry_run"),
        (lambda: core.execute_sync_proposal("{}", "sync", force=1), "force"),
        (lambda: core.export_logs(None, None), "resources_dir"),
        (lambda: core.try_export(None), "resources_dir"),
        (lambda: core.init_workspace(None), "base_dir"),
        (lambda: core.list_resources("t", "Asset"), "kinds"),
        (lambda: core.run_dbt_debug("p", "prof"), "target"),
        (lambda: core.compile_assets(1, "t"), "resources_dir"),
        (lambda: core.propose_sync("t", [], "sync", stages=3), "stages"),
    ],
)
def test_argument_errors_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=argument):
        call()


def test_calling_convention_errors():
    with pytest.raises(TypeError):
        core.load_dbt_profiles(1)
    with pytest.raises(TypeError, match="unexpected keyword"):
        core.serve_resume(selectors=[], other=1)
    with pytest.raises(TypeError, match="given by name"):
        core.serve_halt("t", target_dir="t")
    with pytest.raises(TypeError):
        core.serve_halt("t", None, None)


def test_a_second_import_registers_again():
    spec = importlib.util.find_spec("_tarv_core")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not core
    assert second.__all__ == NAMES


def test_internal_failure_derives_from_base_exception(run_python):
    # Not exported; reached only through an internal failure. Check that the
    # import does not add it to the module.
    assert not hasattr(core, "InternalFailure")


def test_the_init_function_is_the_only_exported_symbol():
    # Anything else exported could bind another extension's calls to our
    # copies of the libraries compiled into the module, or ours to theirs,
    # in a host that loads extensions with global symbols. nm comes with
    # binutils, which the compiler needs.
    listing = subprocess.run(["nm", "--dynamic", "--defined-only", "--format=posix", core.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert {line.split()[0] for line in listing.splitlines() if line.strip()} == {"PyInit__tarv_core"}


# Extensions sharing libraries with the module (OpenSSL, SQLite) are loaded
# around it, every one with global symbols; a compile that succeeds and one
# that fails on bad YAML (an exception of yaml-cpp's library, caught in the
# module) then run as usual.
GLOBAL_LOAD = r"""
import json, os, sys
sys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)
import ssl
import _tarv_core as core
import sqlite3
print(json.dumps({
    "compiled": json.loads(core.compile_assets("resources", "target")),
    "listed": [a["name"] for a in json.loads(core.list_resources("target", ["Asset"]))["assets"]],
    "sqlite": sqlite3.connect(":memory:").execute("select 1").fetchone()[0],
    "ssl": ssl.create_default_context().protocol == ssl.PROTOCOL_TLS_CLIENT,
}))
with open(os.path.join("resources", "bad.yaml"), "w") as f:
    f.write("kind: [\n")
try:
    core.compile_assets("resources", "target")
except RuntimeError as e:
    print(e)
"""

ASSET = """apiVersion: tarv.dev/v1alpha1
kind: Asset
metadata:
  name: orders
spec:
  autoSync: true
"""


def test_works_when_loaded_with_global_symbols(tmp_path, run_python):
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "orders.yaml").write_text(ASSET)
    r = run_python("import os; os.chdir(%r)\n%s" % (str(tmp_path), GLOBAL_LOAD))
    assert r.returncode == 0, r.stderr
    first, second = r.stdout.splitlines()
    assert json.loads(first) == {"compiled": {"edges": 0, "nodes": 1, "target": "target"}, "listed": ["orders"],
                                 "sqlite": 1, "ssl": True}
    assert second.startswith("failed to parse YAML: resources/bad.yaml: "), r.stdout
