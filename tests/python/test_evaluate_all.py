import json
import os
import pty
import signal
import subprocess
import sys

import pytest

import _tarv_core as core

GRAPH = '{"nodes": [], "edges": []}'


def asset(name, commands):
    """The compiled text of an asset with one drift handler of Command conditions."""
    text = "apiVersion: tarv.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: %s\nspec:\n" % name
    if commands:
        text += "  onDrift:\n  - conditions:\n"
        for cond_name, run in commands:
            text += "    - type: Command\n      name: %s\n      run:\n" % cond_name
            text += "".join("      - '%s'\n" % arg for arg in run)
        text += "    conditionsRef: checks\n    sync:\n      run:\n        type: Command\n        args:\n" \
                "        - 'true'\n    syncRefName: rebuild\n"
    return text + "  autoSync: true\n  modelName: %s\n" % name


@pytest.fixture
def target(tmp_path):
    def make(assets):
        t = tmp_path / "target"
        (t / "assets").mkdir(parents=True)
        (t / "graph.json").write_text(GRAPH)
        for name, commands in assets.items():
            (t / "assets" / (name + ".yaml")).write_text(asset(name, commands))
        return str(t)

    return make


def test_evaluates_every_asset_sorted_and_caches_them(target, tmp_path):
    t = target({"b": [("no", ["false"])], "a": [("ok", ["true"])]})
    cache = tmp_path / "cache"
    out = core.evaluate_all(t, [], str(cache))
    assert out == (
        '[{"assetName":"a","conditions":[{"conditionName":"ok","conditionType":"Command",'
        '"status":{"state":"ready"}}],"ready":true},'
        '{"assetName":"b","conditions":[{"conditionName":"no","conditionType":"Command",'
        '"status":{"reason":"\'false\' exited with code 1","state":"drifted"}}],"ready":false}]'
    )
    assert json.loads((cache / "b.json").read_text())["ready"] is False
    assert (cache / "a.json").exists()


def test_dry_run_lists_conditions_and_runs_nothing(target, tmp_path):
    marker = tmp_path / "ran"
    t = target({"a": [("touch", ["touch", str(marker)])]})
    out = core.evaluate_all(target_dir=t, selectors=(), cache_dir=str(tmp_path / "cache"), dry_run=True)
    assert json.loads(out) == [{"assetName": "a", "conditions": [{
        "env": {}, "evaluateCacheTtl": None, "interval": None, "name": "touch",
        "run": ["touch", str(marker)], "type": "Command"}]}]
    assert not marker.exists()
    assert not (tmp_path / "cache").exists()


def test_default_cache_dir_is_the_state_directory_of_the_current_directory(target, tmp_path, monkeypatch):
    t = target({"a": [("ok", ["true"])]})
    project = tmp_path / "project"
    project.mkdir()
    (project / "tarv.yaml").write_text("tarvDir: %s\n" % (tmp_path / "state"))
    monkeypatch.chdir(project)
    core.evaluate_all(t, [])
    assert (tmp_path / "state" / "cache" / "evaluate" / "a.json").exists()


def test_a_broken_tarv_yaml_falls_back_to_the_home_state_directory(target, tmp_path, monkeypatch):
    t = target({"a": [("ok", ["true"])]})
    project = tmp_path / "project"
    project.mkdir()
    (project / "tarv.yaml").write_text("tarvDir: [\n")
    monkeypatch.chdir(project)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    core.evaluate_all(t, [])
    assert (tmp_path / "home" / ".tarv" / "cache" / "evaluate" / "a.json").exists()


def test_errors_become_runtime_errors(target, tmp_path):
    t = target({"a": [("gone", ["tarv-no-such-program"])], "b": [("ok", ["true"])]})
    with pytest.raises(RuntimeError) as e:
        core.evaluate_all(t, [], str(tmp_path / "cache"))
    assert str(e.value) == ("command error: failed to spawn 'tarv-no-such-program': No such file or directory "
                            "(asset 'a', condition 'gone')")
    # A target never compiled: the error names the file it looked for.
    with pytest.raises(RuntimeError) as e:
        core.evaluate_all(str(tmp_path / "nowhere"), [], str(tmp_path / "cache"))
    assert str(e.value) == ("compile error: failed to read assets directory: %s: No such file or directory (os error 2)"
                            % (tmp_path / "nowhere" / "graph.json"))


@pytest.mark.parametrize("kwargs", [
    {"selectors": "a"},
    {"selectors": ["a", 1]},
    {"selectors": ["a"], "dry_run": 1},
    {"selectors": ["a"], "cache_dir": 5},
])
def test_argument_kinds_are_checked(target, kwargs):
    t = target({})
    with pytest.raises(TypeError):
        core.evaluate_all(t, **kwargs)


DUCKDB_RESOURCES = """apiVersion: tarv.dev/v1alpha1
kind: Connection
metadata:
  name: warehouse
spec:
  type: duckdb
  path: %(db)s
---
apiVersion: tarv.dev/v1alpha1
kind: Conditions
metadata:
  name: answers
spec:
- type: SQL
  name: answers
  query: SELECT count(*) = 1 FROM (SELECT 42)
---
apiVersion: tarv.dev/v1alpha1
kind: Sync
metadata:
  name: noop
spec:
  run:
    type: Command
    args: ['true']
"""

DUCKDB_ASSET = """---
apiVersion: tarv.dev/v1alpha1
kind: Asset
metadata:
  name: %(name)s
spec:
  connection: warehouse
  onDrift:
  - conditions: answers
    sync: noop
"""


def test_assets_on_one_duckdb_file_are_evaluated_in_one_call(tmp_path):
    # Concurrent duckdb processes on one file would meet its lock; the batch
    # runs them one at a time.
    resources = tmp_path / "resources"
    resources.mkdir()
    text = DUCKDB_RESOURCES % {"db": str(tmp_path / "one.duckdb")}
    text += "".join(DUCKDB_ASSET % {"name": n} for n in ("c", "a", "b"))
    (resources / "all.yaml").write_text(text)
    target = str(tmp_path / "target")
    core.compile_assets(str(resources), target)
    out = json.loads(core.evaluate_all(target, [], str(tmp_path / "cache")))
    assert [r["assetName"] for r in out] == ["a", "b", "c"]
    assert all(r["ready"] for r in out), out


def test_the_exact_texts_of_an_evaluation_and_a_dry_run(target, tmp_path):
    # Keys in byte order at every depth, no white space, non-ASCII text as
    # it is, quotes and backslashes escaped.
    t = target({"b": [("prüf", ["sh", "-c", 'echo "x\\y" >&2; exit 2'])], "a": [("ok", ["true"])]})
    out = core.evaluate_all(t, [], str(tmp_path / "cache"))
    assert out == (
        '[{"assetName":"a","conditions":[{"conditionName":"ok","conditionType":"Command",'
        '"status":{"state":"ready"}}],"ready":true},'
        '{"assetName":"b","conditions":[{"conditionName":"prüf","conditionType":"Command",'
        '"status":{"reason":"\'sh\' exited with code 2","state":"drifted"}}],"ready":false}]'
    )
    dry = core.evaluate_all(t, [], str(tmp_path / "cache"), True)
    assert dry == (
        '[{"assetName":"a","conditions":[{"env":{},"evaluateCacheTtl":null,"interval":null,"name":"ok",'
        '"run":["true"],"type":"Command"}]},'
        '{"assetName":"b","conditions":[{"env":{},"evaluateCacheTtl":null,"interval":null,"name":"prüf",'
        '"run":["sh","-c","echo \\"x\\\\y\\" >&2; exit 2"],"type":"Command"}]}]'
    )


# Evaluates the target in argv[2] from a session whose controlling terminal
# is standard input, writing the result to argv[1].
UNDER_A_TERMINAL = """
import fcntl, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
import _tarv_core as core
result = core.evaluate_all(sys.argv[2], [], sys.argv[3])
with open(sys.argv[1], "w") as f:
    f.write(result)
"""


def test_a_condition_reading_standard_input_ends_under_a_terminal(target, tmp_path):
    # A child leads a background process group: were it given the terminal
    # as standard input, reading it would stop it (SIGTTIN) for good.
    t = target({"a": [("reads", ["sh", "-c", "read x; true"])]})
    out = tmp_path / "out.json"
    leader, follower = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-c", UNDER_A_TERMINAL, str(out), t, str(tmp_path / "cache")],
                            stdin=follower, stdout=follower, stderr=follower, start_new_session=True)
    os.close(follower)
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        pytest.fail("evaluate_all did not return")
    finally:
        os.close(leader)
    assert proc.returncode == 0
    assert json.loads(out.read_text())[0]["ready"] is True


# The host sets OpenSSL up first (with its clean-up at exit), as any host
# that imported hashlib before the module does; the module's threads are
# still alive when the interpreter exits.
HASHLIB_FIRST = """
import hashlib, sys
hashlib.sha256(b"set up").hexdigest()
import _tarv_core as core
core.evaluate_all(sys.argv[1], [], sys.argv[2])
hashlib.sha256(b"again").hexdigest()
"""


def test_the_process_exits_cleanly_when_the_host_set_openssl_up_first(target, tmp_path, run_python):
    t = target({"a": [("ok", ["true"])], "b": [("no", ["false"])]})
    for i in range(5):
        code = "import sys; sys.argv = ['-c', %r, %r]\n" % (t, str(tmp_path / ("cache%d" % i))) + HASHLIB_FIRST
        done = run_python(code)
        assert (done.returncode, done.stderr) == (0, "")


# Beside DUCKDB_RESOURCES: a healthy asset, and "orders" whose second
# condition fails.
NEWCOMER_RESOURCES = """---
apiVersion: tarv.dev/v1alpha1
kind: Conditions
metadata:
  name: fine
spec:
- type: Command
  name: always
  run: ['true']
---
apiVersion: tarv.dev/v1alpha1
kind: Conditions
metadata:
  name: checks
spec:
- type: Command
  name: first
  run: ['true']
%(condition)s
---
apiVersion: tarv.dev/v1alpha1
kind: Asset
metadata:
  name: customers
spec:
  onDrift:
  - conditions: fine
    sync: noop
---
apiVersion: tarv.dev/v1alpha1
kind: Asset
metadata:
  name: orders
spec:
%(connection)s  onDrift:
  - conditions: checks
    sync: noop
"""


@pytest.mark.parametrize("condition, connected, expected", [
    ("- type: Command\n  name: loaded\n  run: [tarv-no-such-program]",
     False, "command error: failed to spawn 'tarv-no-such-program': No such file or directory "
            "(asset 'orders', condition 'loaded')"),
    # The text names the condition already.
    ("- type: SQL\n  name: counted\n  query: SELECT true",
     False, "condition 'counted' requires a DB connection, but none is configured (asset 'orders')"),
    ("- type: SQL\n  name: counted\n  query: DELETE FROM orders",
     True, "SQL query must be a single SELECT statement (read-only direct access): DELETE FROM orders "
           "(asset 'orders', condition 'counted')"),
    ("- type: SQL\n  name: counted\n  query: SELECT 1",
     True, "unexpected query result: SQL condition must return a scalar boolean (true/false), got: 1 "
           "(asset 'orders', condition 'counted')"),
    ("- type: Freshness\n  name: fresh\n  maxAge: 1h\n  interval: 5m",
     True, "connection error: query failed: DuckDB does not support metadata-based freshness; specify a column "
           "(asset 'orders', condition 'fresh')"),
])
def test_an_error_that_ends_evaluate_all_names_the_asset_and_the_condition(tmp_path, monkeypatch, condition,
                                                                          connected, expected):
    # As a newcomer runs it: compile, then evaluate everything, from the
    # project directory.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "shop.yaml").write_text(DUCKDB_RESOURCES % {"db": "shop.duckdb"} + NEWCOMER_RESOURCES % {
        "condition": condition, "connection": "  connection: warehouse\n" if connected else ""})
    core.compile_assets("resources", "target")
    with pytest.raises(RuntimeError) as e:
        core.evaluate_all("target", [], "cache")
    assert str(e.value) == expected


def live_processes_in_group(group):
    """The processes of the group that still run (zombies not counted)."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == group and fields[0] not in ("Z", "X"):
            found.append(int(pid))
    return found


# A "duckdb" that writes 2,000,000 rows of 100 bytes (200 MB) and leaves a
# process of its group holding its output open.
LOUD_DUCKDB = """#!/bin/sh
echo $$ > '%(pids)s'
printf '['
yes '{"ok":true,"pad":"%(pad)s"},' | head -c 200000000
printf '{"ok":true}]'
sleep 300 &
"""

# evaluate_all in a fresh interpreter that reports the error and its peak
# memory before and after the call.
EVALUATE_REPORTING_PEAK = r"""
import json, sys
import _tarv_core as core
def peak_kib():
    with open("/proc/self/status") as f:
        return [int(line.split()[1]) for line in f if line.startswith("VmHWM:")][0]
before = peak_kib()
try:
    core.evaluate_all(sys.argv[1], [], sys.argv[2])
    error = None
except RuntimeError as e:
    error = str(e)
print(json.dumps({"error": error, "before_kib": before, "peak_kib": peak_kib()}))
"""


def test_a_sql_condition_whose_output_passes_the_bound_fails_in_bounded_memory(tmp_path):
    resources = tmp_path / "resources"
    resources.mkdir()
    (resources / "all.yaml").write_text(DUCKDB_RESOURCES % {"db": str(tmp_path / "one.duckdb")}
                                        + DUCKDB_ASSET % {"name": "big"})
    target = str(tmp_path / "target")
    core.compile_assets(str(resources), target)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    pids = tmp_path / "pids"
    (bin_dir / "duckdb").write_text(LOUD_DUCKDB % {"pids": pids, "pad": "x" * 78})
    (bin_dir / "duckdb").chmod(0o755)
    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]))
    group = None
    try:
        done = subprocess.run([sys.executable, "-c", EVALUATE_REPORTING_PEAK, target, str(tmp_path / "cache")],
                              env=env, capture_output=True, text=True, timeout=300)
        group = int(pids.read_text())
        assert done.returncode == 0, done.stderr
        report = json.loads(done.stdout)
        assert report["error"] is not None and report["error"].endswith(
            "query failed: the duckdb CLI's output passed 64 MiB; the tool was stopped and its output dropped"
            " (asset 'big', condition 'answers')"), report
        # The output read up to the bound, and little besides.
        assert report["peak_kib"] - report["before_kib"] < 96 * 1024, report
        # No process of the tool's group runs on.
        assert live_processes_in_group(group) == []
    finally:
        if group is not None:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
