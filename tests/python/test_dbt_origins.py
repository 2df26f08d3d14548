import json
import os

import pytest

import _tarv_core as core

FAKE_DBT_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes", "dbt")

CONNECTION = """apiVersion: tarv.dev/v1alpha1
kind: Connection
metadata:
  name: wh
spec:
  type: dbt
  profile: shop
"""

MANIFEST = {
    "metadata": {"dbt_version": "1.8.0"},
    "nodes": {
        "model.shop.orders": {
            "unique_id": "model.shop.orders", "resource_type": "model", "package_name": "shop", "name": "orders",
            "tags": ["daily"], "depends_on": {"nodes": ["source.shop.raw.orders"]},
        },
        "test.shop.not_null_orders_id": {
            "unique_id": "test.shop.not_null_orders_id", "resource_type": "test", "package_name": "shop",
            "name": "not_null_orders_id", "depends_on": {"nodes": ["model.shop.orders"]},
            "test_metadata": {"name": "not_null", "kwargs": {"column_name": "id"}},
        },
    },
    "sources": {
        "source.shop.raw.orders": {"unique_id": "source.shop.raw.orders", "source_name": "raw", "name": "orders"},
    },
}


def origin(name, project_dir):
    return f"""apiVersion: tarv.dev/v1alpha1
kind: Origin
metadata:
  name: {name}
spec:
  type: DBT
  connection: wh
  projectDir: {project_dir}
"""


@pytest.fixture
def fake_dbt(monkeypatch, tmp_path):
    """Puts the fake dbt first on the search path; returns a function that
    lists the argument lists it was called with."""
    log = tmp_path / "dbt.log"
    monkeypatch.setenv("PATH", FAKE_DBT_DIR + os.pathsep + os.environ.get("PATH", ""))
    monkeypatch.setenv("FAKE_DBT_LOG", str(log))
    return lambda: [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def test_list_dbt_origin_dirs(tmp_path, fake_dbt):
    resources = tmp_path / "resources"
    resources.mkdir()
    assert core.list_dbt_origin_dirs(str(resources)) == ""
    (resources / "a.yaml").write_text(CONNECTION + "---\n" + origin("A", "projects/a") + "---\n" + origin("B", "b dir"))
    assert core.list_dbt_origin_dirs(str(resources)) == "projects/a, b dir"
    assert fake_dbt() == []
    with pytest.raises(RuntimeError, match="^failed to read assets directory: assets directory not found: "):
        core.list_dbt_origin_dirs(str(tmp_path / "missing"))


def test_run_dbt_debug(tmp_path, fake_dbt, monkeypatch):
    project = tmp_path / "proj"
    project.mkdir()
    assert core.run_dbt_debug(str(project), "shop", None) is None
    assert core.run_dbt_debug(str(project), "shop", "prod") is None
    assert fake_dbt() == [
        ["debug", "--project-dir", str(project), "--profile", "shop"],
        ["debug", "--project-dir", str(project), "--profile", "shop", "--target", "prod"],
    ]
    (project / "fake_dbt.json").write_text(json.dumps({"debug": {"exit": 1, "stderr": "\n Could not connect \n"}}))
    with pytest.raises(RuntimeError) as e:
        core.run_dbt_debug(str(project), "shop", None)
    assert str(e.value) == "dbt debug failed: Could not connect"
    # A dbt that explains itself on standard output only.
    (project / "fake_dbt.json").write_text(
        json.dumps({"debug": {"exit": 1, "stdout": "  Connection test: [ERROR]\n\n"}}))
    with pytest.raises(RuntimeError) as e:
        core.run_dbt_debug(str(project), "shop", None)
    assert str(e.value) == "dbt debug failed: Connection test: [ERROR]"
    monkeypatch.setenv("PATH", str(tmp_path / "nothing"))
    with pytest.raises(RuntimeError) as e:
        core.run_dbt_debug(str(project), "shop", None)
    assert str(e.value) == "dbt command not found"


def workspace(tmp_path, manifest):
    """A dbt project "shop" whose compile leaves `manifest`, and resources
    with its Origin; returns the project, resources and target paths."""
    project = tmp_path / "shop"
    project.mkdir()
    (project / "manifest.json").write_text(json.dumps(manifest))
    resources = tmp_path / "resources"
    resources.mkdir()
    (resources / "shop.yaml").write_text(CONNECTION + "---\n" + origin("shop", str(project)))
    return project, resources, tmp_path / "target"


def test_compile_a_workspace_with_an_origin(tmp_path, fake_dbt):
    project, resources, target = workspace(tmp_path, MANIFEST)
    out = json.loads(core.compile_assets(str(resources), str(target)))
    assert out == {"edges": 1, "nodes": 2, "target": str(target)}
    assert fake_dbt() == [["compile", "--project-dir", str(project), "--profile", "shop"]]
    assert sorted(os.listdir(target / "assets")) == ["shop.orders.yaml", "shop.raw.orders.yaml"]
    graph = json.loads((target / "graph.json").read_text())
    assert graph["edges"] == [{"from": "shop.raw.orders", "to": "shop.orders"}]
    orders = (target / "assets" / "shop.orders.yaml").read_text()
    assert "dbt-test-not_null_orders_id" in orders
    assert "- orders\n" in orders  # the model name filled into `dbt run --select`

    (project / "fake_dbt.json").write_text(json.dumps({"compile": {"exit": 2, "stderr": "Compilation Error\n"}}))
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(resources), str(target))
    assert str(e.value) == "origin expansion failed: dbt compile exited with exit status: 2: Compilation Error"


def manifest_with_model(model):
    """MANIFEST with its model "orders" (and the test on it) renamed."""
    manifest = json.loads(json.dumps(MANIFEST))
    node = manifest["nodes"].pop("model.shop.orders")
    node["name"] = model
    node["unique_id"] = "model.shop." + model
    manifest["nodes"][node["unique_id"]] = node
    manifest["nodes"]["test.shop.not_null_orders_id"]["depends_on"]["nodes"] = [node["unique_id"]]
    return manifest


@pytest.mark.parametrize("model", ["o'r`d", "a/b"])
def test_a_model_whose_asset_name_the_name_rule_refuses_fails_the_compile(tmp_path, fake_dbt, model):
    _, resources, target = workspace(tmp_path, manifest_with_model(model))
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(resources), str(target))
    assert str(e.value) == (
        f"origin expansion failed: the asset name 'shop.{model}' made from dbt model '{model}' "
        f"(model.shop.{model}) is refused: metadata.name must not contain path separators, '..', "
        "or SQL metacharacters ('`)"
    )
    assert not (target / "assets").exists()


def test_an_unresolved_reference_of_a_generated_asset_names_its_origin_and_file(tmp_path, fake_dbt):
    # The Origin names a default Sync that no resource defines: the assets
    # made from its models refer to it.
    project, resources, target = workspace(tmp_path, MANIFEST)
    (resources / "shop.yaml").write_text(
        CONNECTION + "---\n" + origin("shop", str(project)) + "  defaultSync:\n    sync: nosync\n")
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(resources), str(target))
    assert str(e.value) == ("unresolved reference: Sync 'nosync' not found (referred to by Asset 'shop.orders', "
                            "generated from Origin 'shop' in %s)" % (resources / "shop.yaml"))


def test_a_model_name_with_shell_syntax_never_reaches_the_users_own_shell_sync(tmp_path, fake_dbt, monkeypatch):
    """Another team's manifest names a model with shell syntax; this
    workspace's own sync puts the model name into `sh -c`."""
    monkeypatch.chdir(tmp_path)
    model = "orders$(touch${IFS}PWNED);id>PWNED2"
    _, resources, target = workspace(tmp_path, manifest_with_model(model))
    (resources / "shop.yaml").write_text(CONNECTION + "---\n" + origin("shop", str(tmp_path / "shop")) + """  defaultSync:
    sync: announce
---
apiVersion: tarv.dev/v1alpha1
kind: Sync
metadata:
  name: announce
spec:
  run:
    type: Command
    args: [sh, -c, "echo building {{ asset.modelName }}"]
""")
    cache = str(tmp_path / "cache")
    try:
        core.compile_assets(str(resources), str(target))
    except RuntimeError as e:
        error = str(e)
    else:
        error = None
        for proposal in json.loads(core.propose_sync(str(target), [], "sync", None, cache)):
            if proposal.get("stages"):
                core.execute_sync_proposal(json.dumps(proposal), "sync", cache_dir=cache)
    assert not (tmp_path / "PWNED").exists() and not (tmp_path / "PWNED2").exists()
    assert error == (
        f"origin expansion failed: dbt model '{model}' (model.shop.{model}) is refused: a name from a dbt project "
        "must not begin with '-' nor hold spaces, control, format or invisible characters, unassigned or "
        "private-use code points, or ASCII other than letters, digits, '_', '-' and '.'; it holds '$' (U+0024)"
    )
    assert not (target / "assets").exists()
