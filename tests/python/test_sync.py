import json
import subprocess
import sys

import pytest

import _tarv_core as core


def asset_yaml(name, marker):
    return f"""apiVersion: tarv.dev/v1alpha1
kind: Asset
metadata:
  name: {name}
spec:
  onDrift:
  - conditions:
    - type: Command
      name: has_marker
      run:
      - test
      - -f
      - {marker}
    conditionsRef: checks
    sync:
      pre:
        type: Command
        args:
        - echo
        - pre
      run:
        type: Command
        args:
        - touch
        - {marker}
    syncRefName: rebuild
  modelName: {name}
"""


@pytest.fixture
def target(tmp_path):
    target = tmp_path / "target"
    (target / "assets").mkdir(parents=True)
    nodes = []
    for name in ("orders", "customers"):
        (target / "assets" / f"{name}.yaml").write_text(asset_yaml(name, tmp_path / f"{name}.marker"))
        nodes.append({"name": name, "kind": "Asset", "tags": []})
    (target / "graph.json").write_text(json.dumps({"nodes": nodes, "edges": []}))
    return target


def test_proposal_passed_back_unchanged_runs_the_sync_of_its_yaml(tmp_path, target):
    cache = str(tmp_path / "cache")
    proposals = json.loads(core.propose_sync(str(target), ["orders"], "sync", None, cache))
    assert len(proposals) == 1
    p = proposals[0]
    assert list(p) == ["_yaml", "asset", "evaluation", "stages", "syncType"]
    assert p["_yaml"] == (target / "assets" / "orders.yaml").read_text()
    assert p["asset"] == "orders" and p["syncType"] == "sync"
    assert list(p["evaluation"]) == ["conditions", "ready"]  # no evaluationId without a log store
    assert p["evaluation"]["ready"] is False
    assert p["stages"] == [
        {"args": ["echo", "pre"], "stage": "pre"},
        {"args": ["touch", str(tmp_path / "orders.marker")], "stage": "run"},
    ]

    # The asset comes from "_yaml" alone; the "asset" member is ignored.
    p["asset"] = "customers"
    result = json.loads(core.execute_sync_proposal(json.dumps(p), "sync", cache_dir=cache))
    assert result["assetName"] == "orders"
    assert result["success"] is True
    assert [s["stage"] for s in result["stages"]] == ["pre", "run"]
    assert result["stages"][0]["stdout"] == "pre\n"
    assert (tmp_path / "orders.marker").exists()
    assert not (tmp_path / "customers.marker").exists()
    assert json.loads((tmp_path / "cache" / "orders.json").read_text())["ready"] is True

    again = json.loads(core.propose_sync(str(target), ["orders"], "sync", cache_dir=cache))
    assert again[0]["evaluation"]["ready"] is True


def test_execute_with_stage_list_and_force(tmp_path, target):
    cache = str(tmp_path / "cache")
    proposals = json.loads(core.propose_sync(str(target), [], "sync", "run", cache))
    assert [p["asset"] for p in proposals] == ["customers", "orders"]
    assert [s["stage"] for s in proposals[0]["stages"]] == ["run"]
    text = core.execute_sync_proposal(json.dumps(proposals[0]), "sync", "pre", cache, True)
    result = json.loads(text)
    assert [s["stage"] for s in result["stages"]] == ["pre"]
    assert list(result) == ["executionId", "assetName", "syncType", "stages", "success"]


@pytest.mark.parametrize("proposal", ['{}', '{"_yaml": null}', '{"_yaml": 1}', '[]', 'null', '"x"'])
def test_proposal_without_yaml_text(proposal):
    with pytest.raises(RuntimeError, match="^proposal missing _yaml field$"):
        core.execute_sync_proposal(proposal, "sync")


def test_proposal_that_is_not_json():
    with pytest.raises(RuntimeError) as e:
        core.execute_sync_proposal("{not json", "sync")
    assert "proposal missing _yaml field" not in str(e.value)


def test_sync_errors_become_runtime_errors(tmp_path, target):
    with pytest.raises(RuntimeError, match="^invalid sync_type: SYNC$"):
        core.propose_sync(str(target), [], "SYNC")
    with pytest.raises(RuntimeError, match="^compile error: "):
        core.propose_sync(str(tmp_path / "missing"), [], "SYNC")
    p = json.dumps({"_yaml": asset_yaml("orders", tmp_path / "m")})
    with pytest.raises(RuntimeError, match="^invalid sync_type: Sync$"):
        core.execute_sync_proposal(p, "Sync")
    with pytest.raises(RuntimeError, match="^stage 'deploy' is not defined in sync spec$"):
        core.execute_sync_proposal(p, "sync", "run,deploy")
    with pytest.raises(RuntimeError, match="^failed to parse compiled asset: "):
        core.execute_sync_proposal(json.dumps({"_yaml": "spec: ["}), "sync")


def test_argument_types(target):
    with pytest.raises(TypeError):
        core.propose_sync(str(target), "orders", "sync")
    with pytest.raises(TypeError):
        core.execute_sync_proposal("{}", "sync", force=1)


def cloud_asset_yaml(marker, credentials):
    return asset_yaml("orders", marker).replace(
        "  modelName: orders\n", "  modelName: orders\n  dbtCloudJobIds:\n  - 7\n"
    ) + f"""connection:
  type: dbt
  name: warehouse
  profile: shop
  target: null
  profilesDir: null
  dbtCloudCredentialsFile: {credentials}
"""


def test_execute_refused_while_a_dbt_cloud_job_runs_and_forced(tmp_path, dbt_cloud):
    fake, credentials = dbt_cloud
    fake.script([{"method": "GET", "path": "/api/v2/accounts/5/runs/",
                  "responses": [{"status": 200, "json": {"data": [
                      {"id": 70, "job_id": 7, "status_humanized": "Running"}]}}]}])
    marker = tmp_path / "orders.marker"
    proposal = json.dumps({"_yaml": cloud_asset_yaml(marker, credentials)})
    cache = str(tmp_path / "cache")

    with pytest.raises(RuntimeError) as refused:
        core.execute_sync_proposal(proposal, "sync", cache_dir=cache)
    assert str(refused.value) == (
        "dbt Cloud error: dbt Cloud has running jobs that include asset 'orders':\n"
        "  job-7 (Running)\nUse --force to override.")
    assert "secret-token" not in str(refused.value)
    assert not marker.exists()
    requests = fake.requests()
    assert [r["path"] for r in requests] == ["/api/v2/accounts/5/runs/?status=3"]
    assert requests[0]["headers"]["authorization"] == "Token secret-token"

    result = json.loads(core.execute_sync_proposal(proposal, "sync", cache_dir=cache, force=True))
    assert result["success"] is True
    assert marker.exists()
    assert len(fake.requests()) == 1  # the forced sync asked nothing

    marker.unlink()
    fake.script([{"method": "GET", "responses": [{"status": 200, "json": {"data": []}}]}])
    result = json.loads(core.execute_sync_proposal(proposal, "sync", cache_dir=cache))
    assert result["success"] is True
    assert marker.exists()


def test_the_exact_texts_of_a_proposal_and_a_sync(tmp_path, target):
    cache = str(tmp_path / "cache")
    marker = str(tmp_path / "orders.marker")
    yaml = (target / "assets" / "orders.yaml").read_text()
    text = core.propose_sync(str(target), ["orders"], "sync", None, cache)
    assert text == (
        '[{"_yaml":' + json.dumps(yaml, ensure_ascii=False) + ',"asset":"orders","evaluation":{"conditions":['
        '{"conditionName":"has_marker","conditionType":"Command","status":{"reason":"\'test\' exited with code 1",'
        '"state":"drifted"}}],"ready":false},"stages":[{"args":["echo","pre"],"stage":"pre"},'
        '{"args":["touch",' + json.dumps(marker) + '],"stage":"run"}],"syncType":"sync"}]'
    )
    text = core.execute_sync_proposal(json.dumps(json.loads(text)[0]), "sync", cache_dir=cache)
    r = json.loads(text)
    pre, run = r["stages"]
    assert text == (
        '{"executionId":"%s","assetName":"orders","syncType":"sync","stages":['
        '{"stage":"pre","exitCode":0,"stdout":"pre\\n","stderr":"","startedAt":"%s","finishedAt":"%s",'
        '"args":["echo","pre"]},'
        '{"stage":"run","exitCode":0,"stdout":"","stderr":"","startedAt":"%s","finishedAt":"%s",'
        '"args":["touch",%s]}],"success":true}'
        % (r["executionId"], pre["startedAt"], pre["finishedAt"], run["startedAt"], run["finishedAt"],
           json.dumps(marker))
    )


LOUD_STAGE = "printf first; head -c 400000000 /dev/zero | tr '\\000' x; printf last"

# A sync whose run stage writes 400 MB to standard output, run by the
# module function in a fresh interpreter that then reports its peak
# memory and what the result kept of the output.
LOUD_SYNC = r"""
import json, sys
import _tarv_core as core
yaml = sys.argv[1]
result = json.loads(core.execute_sync_proposal(json.dumps({"_yaml": yaml}), "sync", "run"))
stage = result["stages"][0]
out = stage["stdout"]
with open("/proc/self/status") as f:
    peak = [int(line.split()[1]) for line in f if line.startswith("VmHWM:")][0]
print(json.dumps({"exit": stage["exitCode"], "size": len(out), "start": out[:5], "end": out[-4:],
                  "cut": [line for line in out.split("\n") if line.startswith("[")], "peak_kib": peak}))
"""


def test_a_stage_writing_400_mb_keeps_the_ends_of_its_output_in_bounded_memory(tmp_path):
    yaml = asset_yaml("loud", tmp_path / "m").replace(
        "        - touch\n        - %s\n" % (tmp_path / "m"), "        - sh\n        - -c\n        - %s\n"
        % json.dumps(LOUD_STAGE))
    done = subprocess.run([sys.executable, "-c", LOUD_SYNC, yaml], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    limit = 8 * 1024 * 1024
    assert report["exit"] == 0
    assert report["start"] == "first" and report["end"] == "last"
    assert report["cut"] == ["[... %d bytes cut ...]" % (400000000 + 9 - limit)]
    assert report["size"] == limit + len("\n[... %d bytes cut ...]\n" % (400000000 + 9 - limit))
    assert report["peak_kib"] < 256 * 1024


SIGCHLD_CHILD = r"""
import json, signal, sys
import _tarv_core as core
signal.signal(signal.SIGCHLD, getattr(signal, sys.argv[1]))
target, cache, ran = sys.argv[2:5]
out = {}
try:
    out["evaluation"] = json.loads(core.evaluate_all(target, ["orders"], cache))[0]
except RuntimeError as e:
    out["evaluation"] = "error: " + str(e)
yaml = (open(target + "/assets/orders.yaml").read()
        .replace("- touch\n", "- sh\n        - -c\n        - touch '%s'; exit 3\n        - touch\n" % ran))
proposal = {"asset": "orders", "syncType": "sync", "_yaml": yaml}
try:
    out["sync"] = json.loads(core.execute_sync_proposal(json.dumps(proposal), "sync", "run"))
except RuntimeError as e:
    out["sync"] = "error: " + str(e)
print(json.dumps(out))
"""


@pytest.mark.parametrize("disposition", ["SIG_DFL", "SIG_IGN"])
def test_a_host_that_ignores_sigchld_runs_no_command_and_says_why(tmp_path, target, run_python, disposition):
    # With SIGCHLD ignored the system reaps every child and drops its exit
    # status: a condition or stage would run with its outcome unknown.
    ran = tmp_path / "ran"
    code = ("import sys\nsys.argv = ['-c', %r, %r, %r, %r]\n" % (disposition, str(target), str(tmp_path / "cache"), str(ran))
            + SIGCHLD_CHILD)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    if disposition == "SIG_DFL":
        evaluation, sync = out["evaluation"], out["sync"]
        assert evaluation["ready"] is False
        assert evaluation["conditions"][0]["status"] == {"state": "drifted", "reason": "'test' exited with code 1"}
        assert sync["success"] is False and [s["exitCode"] for s in sync["stages"]] == [3]
        assert ran.exists()
        return
    cause = ("this process ignores SIGCHLD, so its exit status could not be read (the system then discards every "
             "child's exit status); start the process with SIGCHLD at its default action")
    assert out["evaluation"] == ("error: command error: 'test' was not started: " + cause
                                 + " (asset 'orders', condition 'has_marker')")
    assert out["sync"] == "error: I/O error: 'sh' was not started: " + cause
    assert not ran.exists()
