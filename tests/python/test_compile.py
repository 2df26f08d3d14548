import json
import os
import subprocess
import sys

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


def compiled_text(workspace, name):
    """The text compile gives asset `name` of the workspace, compiled elsewhere."""
    elsewhere = workspace / "elsewhere"
    core.compile_assets(str(workspace / "resources"), str(elsewhere))
    return (elsewhere / "assets" / (name + ".yaml")).read_text()


@pytest.mark.parametrize("outside_text", ["precious data\n", None], ids=["other-content", "same-content"])
def test_compile_replaces_links_in_the_target_and_leaves_what_they_point_to(workspace, outside_text):
    # A link at a compiled file's name is replaced by a regular file, also
    # when what it points to already holds the compiled text.
    raw_text = compiled_text(workspace, "raw")
    outside = workspace / "outside"
    outside.mkdir()
    (outside / "raw.yaml").write_text(raw_text if outside_text is None else outside_text)
    (outside / "graph.json").write_text("precious graph\n")
    target = workspace / "target"
    (target / "assets").mkdir(parents=True)
    os.symlink(outside / "raw.yaml", target / "assets" / "raw.yaml")
    os.symlink(outside / "graph.json", target / "graph.json")

    core.compile_assets(str(workspace / "resources"), str(target))

    assert (outside / "raw.yaml").read_text() == (raw_text if outside_text is None else outside_text)
    assert (outside / "graph.json").read_text() == "precious graph\n"
    for path in (target / "assets" / "raw.yaml", target / "graph.json"):
        assert not path.is_symlink() and path.is_file()
    assert (target / "assets" / "raw.yaml").read_text() == raw_text
    assert [n["name"] for n in json.loads((target / "graph.json").read_text())["nodes"]] == ["orders", "raw", "report"]


RECOMPILER = """
import os, sys
import _tarv_core as core
first, second, target, stop = sys.argv[1:]
for i in range(5000):
    if os.path.exists(stop):
        break
    core.compile_assets(first if i % 2 == 0 else second, target)
    if i == 1:
        print("compiling", flush=True)
"""


def write_many_assets(resources, tag, count):
    # Assets without drift handlers: evaluating one reads its file and runs nothing.
    resources.mkdir()
    (resources / "assets.yaml").write_text("---\n".join(
        "apiVersion: tarv.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: a%03d\nspec:\n  tags: [%s]\n"
        % (i, ", ".join(["%s_%d" % (tag, k) for k in range(1 + i % 20)])) for i in range(count)))


def test_readers_never_meet_a_half_written_file_while_another_process_recompiles(tmp_path):
    # Two resource trees that differ in every asset, compiled in turn into
    # one target by another process, so every compile rewrites every file.
    count = 300
    write_many_assets(tmp_path / "first", "one", count)
    write_many_assets(tmp_path / "second", "two", count)
    target = tmp_path / "target"
    core.compile_assets(str(tmp_path / "first"), str(target))
    stop = tmp_path / "stop"
    log = open(tmp_path / "recompiler.log", "w")
    recompiler = subprocess.Popen([sys.executable, "-c", RECOMPILER, str(tmp_path / "first"),
                                   str(tmp_path / "second"), str(target), str(stop)],
                                  stdout=subprocess.PIPE, stderr=log, text=True,
                                  env=dict(os.environ, TARV_LOG_LEVEL="error"))
    failures = []
    try:
        assert recompiler.stdout.readline() == "compiling\n"
        for _ in range(12):
            for call in (lambda: core.evaluate_all(str(target), [], str(tmp_path / "cache")),
                         lambda: core.list_resources(str(target), [])):
                try:
                    call()
                except RuntimeError as e:
                    failures.append(str(e))
    finally:
        stop.touch()
        recompiler.communicate(timeout=300)
        log.close()
    assert failures == []
    assert recompiler.returncode == 0, (tmp_path / "recompiler.log").read_text()
    assert len(json.loads(core.list_resources(str(target), []))["assets"]) == count


@pytest.mark.parametrize("first,second", [("a", "a.json"), ("a.json", "a"), ("x.json", "x.json.json")])
def test_compile_refuses_asset_names_that_share_a_state_file(workspace, first, second):
    (workspace / "resources" / "clash.yaml").write_text(asset(first) + "---\n" + asset(second))
    shorter, longer = sorted([first, second], key=len)
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(workspace / "resources"), str(workspace / "target"))
    assert str(e.value) == ("assets '%s' and '%s' would share the state file 'cache/evaluate/%s'"
                            % (shorter, longer, longer))
    assert not (workspace / "target").exists()


def test_compile_accepts_names_whose_state_files_differ(workspace):
    (workspace / "resources" / "near.yaml").write_text(
        "---\n".join(asset(n) for n in ["a", "a.JSON", "a.yaml", "a.lock", "b.json"]))
    out = json.loads(core.compile_assets(str(workspace / "resources"), str(workspace / "target")))
    assert out["nodes"] == 8


def test_compile_removes_the_temporary_files_a_killed_compile_left(workspace):
    # Named as a compile's temporary files are: one of a process that no
    # longer runs (a process id at the system's limit is never given out)
    # and one of a running process, which may be a compile at work.
    with open("/proc/sys/kernel/pid_max") as f:
        gone = int(f.read())
    target = workspace / "target"
    (target / "assets").mkdir(parents=True)
    left = [target / "assets" / (".tarv-%d-7-00000000000000ab.tmp" % gone),
            target / (".tarv-%d-8-00000000000000ab.tmp" % gone)]
    running = [target / "assets" / (".tarv-%d-1-00000000000000cd.tmp" % os.getpid()),
               target / (".tarv-%d-2-00000000000000cd.tmp" % os.getpid()),
               # Not a compile's: a name only like theirs stays too.
               target / (".tarv-%d-notes.tmp" % gone)]
    for path in left + running:
        path.write_text("apiVersion: half")
    core.compile_assets(str(workspace / "resources"), str(target))
    assert [p for p in left if p.exists()] == []
    assert all(p.exists() for p in running)
    assert sorted(os.listdir(target / "assets")) == sorted(["orders.yaml", "raw.yaml", "report.yaml", running[0].name])
    assert [a["name"] for a in json.loads(core.list_resources(str(target), []))["assets"]] == ["orders", "raw", "report"]
    assert [r["assetName"] for r in json.loads(core.evaluate_all(str(target), [], str(workspace / "cache")))] == \
        ["orders", "raw", "report"]
