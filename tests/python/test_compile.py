import json
import os

import pytest

import _tarv_core as core

CONDITIONS = """apiVersion: tarv.dev/v1alpha1
kind: Conditions
metadata:
  name: checks
spec:
- type: Command
  name: exists
  run: [test, -n, "{{ asset.name }}"]
  interval: 5m
---
apiVersion: tarv.dev/v1alpha1
kind: Sync
metadata:
  name: load
spec:
  run:
    type: Command
    args: [echo, "{{ asset.modelName }}"]
"""


def asset(name, upstreams=()):
    ups = "".join("\n  - " + u for u in upstreams)
    return f"""apiVersion: tarv.dev/v1alpha1
kind: Asset
metadata:
  name: {name}
spec:
  upstreams:{ups if ups else " []"}
  onDrift:
  - conditions: checks
    sync: load
"""


@pytest.fixture
def workspace(tmp_path):
    resources = tmp_path / "resources"
    resources.mkdir()
    (resources / "defs.yaml").write_text(CONDITIONS)
    (resources / "assets.yaml").write_text(asset("raw") + "---\n" + asset("orders", ["raw"]) + "---\n" + asset("report", ["orders", "raw"]))
    return tmp_path


def test_compile_assets_summary(workspace, monkeypatch):
    target = str(workspace / "target")
    out = core.compile_assets(str(workspace / "resources"), target)
    assert out == '{"edges":3,"nodes":3,"target":"%s"}' % target
    assert sorted(os.listdir(workspace / "target" / "assets")) == ["orders.yaml", "raw.yaml", "report.yaml"]
    text = (workspace / "target" / "assets" / "orders.yaml").read_text()
    assert "- orders\n" in text  # templates expanded
    graph = json.loads((workspace / "target" / "graph.json").read_text())
    assert [n["name"] for n in graph["nodes"]] == ["orders", "raw", "report"]
    # The target is reported exactly as given.
    monkeypatch.chdir(workspace)
    out = core.compile_assets("resources", "./t2/")
    assert json.loads(out)["target"] == "./t2/"


def test_compile_assets_reads_config_only_with_project_dir(workspace):
    (workspace / "tarv.yaml").write_text("backend: [broken\n")
    target = str(workspace / "target")
    assert json.loads(core.compile_assets(str(workspace / "resources"), target))["nodes"] == 3
    with pytest.raises(RuntimeError, match="yaml parse error"):
        core.compile_assets(str(workspace / "resources"), str(workspace / "t3"), str(workspace))
    assert not (workspace / "t3").exists()
    (workspace / "tarv.yaml").write_text("maxControllers: 4\n")
    out = core.compile_assets(str(workspace / "resources"), str(workspace / "t4"), project_dir=str(workspace))
    assert json.loads(out)["edges"] == 3


def test_compile_assets_errors(workspace):
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(workspace / "nowhere"), str(workspace / "target"))
    assert str(e.value) == "failed to read assets directory: assets directory not found: " + str(workspace / "nowhere")
    (workspace / "resources" / "bad.yaml").write_text(asset("x", ["ghost"]))
    with pytest.raises(RuntimeError, match="^unresolved reference: Asset 'ghost' not found$"):
        core.compile_assets(str(workspace / "resources"), str(workspace / "target"))
    assert not (workspace / "target").exists()
    with pytest.raises(TypeError):
        core.compile_assets(str(workspace / "resources"), None)


def test_compile_gives_assets_the_dbt_cloud_jobs_of_their_model(tmp_path, dbt_cloud):
    fake, credentials = dbt_cloud
    fake.script([{"method": "GET", "path": "/api/v2/accounts/5/jobs/",
                  "responses": [{"status": 200, "json": {"data": [
                      {"id": 31, "execute_steps": ["dbt run -s +orders"]},
                      {"id": 32, "execute_steps": ["dbt test --select orders", "dbt run -s customers"]}]}}]}])
    resources = tmp_path / "resources"
    resources.mkdir()
    (resources / "r.yaml").write_text(CONDITIONS + f"""---
apiVersion: tarv.dev/v1alpha1
kind: Connection
metadata:
  name: shop
spec:
  type: dbt
  profile: shop
  dbtCloud:
    credentialsFile: {credentials}
---
""" + asset("orders").replace("spec:\n", "spec:\n  connection: shop\n") + "---\n" + asset("payments"))
    target = tmp_path / "target"
    core.compile_assets(str(resources), str(target))
    orders = (target / "assets" / "orders.yaml").read_text()
    assert "dbtCloudJobIds:\n  - 31\n  - 32\n" in orders
    assert "dbtCloudJobIds" not in (target / "assets" / "payments.yaml").read_text()
    assert len(fake.requests()) == 1

    fake.script([{"method": "GET", "responses": [{"status": 500, "body": "down"}]}])
    (target / "assets" / "orders.yaml").write_text("old")
    with pytest.raises(RuntimeError) as failed:
        core.compile_assets(str(resources), str(target))
    assert str(failed.value) == ("dbt Cloud API error: unexpected API response: HTTP 500 Internal Server Error "
                                 "from https://acme.dbt.test/api/v2/accounts/5/jobs/")
    assert (target / "assets" / "orders.yaml").read_text() == "old"
