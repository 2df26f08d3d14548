import collections
import contextlib
import fcntl
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import _tarv_core as core
from child_signals import AS_AT_A_TERMINAL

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


@pytest.mark.parametrize("spec, missing", [
    ("  upstreams: [raw, ghost]\n  onDrift:\n  - {conditions: checks, sync: load}\n", "Asset 'ghost'"),
    ("  onDrift:\n  - {conditions: check, sync: load}\n", "Conditions 'check'"),
    ("  onDrift:\n  - {conditions: checks, sync: lod}\n", "Sync 'lod'"),
    ("  connection: warehouse\n  onDrift:\n  - {conditions: checks, sync: load}\n", "Connection 'warehouse'"),
])
def test_an_unresolved_reference_names_the_asset_and_its_file(workspace, monkeypatch, spec, missing):
    # As a newcomer runs it: relative paths from the project directory,
    # one typo in one of several files.
    monkeypatch.chdir(workspace)
    (workspace / "resources" / "sub").mkdir()
    (workspace / "resources" / "sub" / "daily.yaml").write_text(
        "apiVersion: tarv.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: daily\nspec:\n" + spec)
    with pytest.raises(RuntimeError) as e:
        core.compile_assets("resources", "target")
    assert str(e.value) == ("unresolved reference: %s not found (referred to by Asset 'daily' in "
                            "resources/sub/daily.yaml)" % missing)
    assert not (workspace / "target").exists()


def test_compile_assets_errors(workspace):
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(workspace / "nowhere"), str(workspace / "target"))
    assert str(e.value) == "failed to read assets directory: assets directory not found: " + str(workspace / "nowhere")
    (workspace / "resources" / "bad.yaml").write_text(asset("x", ["ghost"]))
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(workspace / "resources"), str(workspace / "target"))
    assert str(e.value) == ("unresolved reference: Asset 'ghost' not found (referred to by Asset 'x' in %s)"
                            % (workspace / "resources" / "bad.yaml"))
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


@pytest.mark.parametrize("outside_text", [None, "precious data\n"], ids=["dangling", "existing-file"])
def test_a_link_at_the_compile_lock_makes_and_opens_nothing_outside_the_target(workspace, outside_text):
    outside = workspace / "outside" / "made.lock"
    outside.parent.mkdir()
    if outside_text is not None:
        outside.write_text(outside_text)
    target = workspace / "target"
    target.mkdir()
    os.symlink(outside, target / ".tarv-compile.lock")

    core.compile_assets(str(workspace / "resources"), str(target))

    assert os.listdir(outside.parent) == ([] if outside_text is None else ["made.lock"])
    if outside_text is not None:
        assert outside.read_text() == outside_text
    lock = target / ".tarv-compile.lock"
    assert not lock.is_symlink() and lock.is_file()
    assert (target / "assets" / "raw.yaml").is_file()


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


def temp_name(pid, counter):
    """A name of the form a compile gives its temporary files."""
    return ".tarv-%d-%d-00000000000000ab.tmp" % (pid, counter)


@contextlib.contextmanager
def held(paths):
    """Holds an flock on each file, as a compile at work holds its own."""
    files = [open(p, "a") for p in paths]
    try:
        for f in files:
            fcntl.flock(f, fcntl.LOCK_EX)
        yield
    finally:
        for f in files:
            f.close()


def test_compile_removes_the_temporary_files_no_writer_holds_whatever_pid_they_name(workspace):
    # A leftover is judged by the lock its writer holds, not by the process
    # id in its name: that of a process gone, of a process that runs here
    # (pid 1, in another container the first process of that container)
    # and this process's own are all leftovers when nothing holds them.
    with open("/proc/sys/kernel/pid_max") as f:
        gone = int(f.read())
    target = workspace / "target"
    (target / "assets").mkdir(parents=True)
    left = [target / "assets" / temp_name(gone, 7), target / temp_name(gone, 8),
            target / "assets" / temp_name(1, 9), target / temp_name(1, 10),
            target / "assets" / temp_name(os.getpid(), 11)]
    writing = [target / "assets" / temp_name(os.getpid(), 1), target / temp_name(1, 2)]
    # Not a compile's: a name only like theirs stays too.
    other = [target / (".tarv-%d-notes.tmp" % gone)]
    for path in left + writing + other:
        path.write_text("apiVersion: half")
    with held(writing):
        core.compile_assets(str(workspace / "resources"), str(target))
    assert [p for p in left if p.exists()] == []
    assert all(p.exists() for p in writing + other)
    assert sorted(os.listdir(target / "assets")) == sorted(["orders.yaml", "raw.yaml", "report.yaml", writing[0].name])
    assert [a["name"] for a in json.loads(core.list_resources(str(target), []))["assets"]] == ["orders", "raw", "report"]
    assert [r["assetName"] for r in json.loads(core.evaluate_all(str(target), [], str(workspace / "cache")))] == \
        ["orders", "raw", "report"]


def pid_namespace_unavailable():
    try:
        done = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    return done.stderr.decode(errors="replace").strip() or "exit status %d" % done.returncode \
        if done.returncode != 0 else None


COMPILE_ONCE = """
import sys
import _tarv_core as core
core.compile_assets(sys.argv[1], sys.argv[2])
"""


def test_a_compile_in_another_pid_namespace_keeps_the_file_a_writer_here_holds(workspace):
    # As two containers sharing a target: the compile there cannot see this
    # process, whose id its temporary file's name holds.
    reason = pid_namespace_unavailable()
    if reason:
        pytest.skip("cannot make a PID namespace here (unshare --pid --fork): " + reason)
    target = workspace / "target"
    core.compile_assets(str(workspace / "resources"), str(target))
    writing = [target / "assets" / temp_name(os.getpid(), 1), target / temp_name(os.getpid(), 2)]
    for path in writing:
        path.write_text("apiVersion: half")
    (workspace / "resources" / "more.yaml").write_text(asset("extra", ["raw"]))
    with held(writing):
        done = subprocess.run(["unshare", "--pid", "--fork", sys.executable, "-c", COMPILE_ONCE,
                               str(workspace / "resources"), str(target)], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert all(p.exists() for p in writing)
    assert (target / "assets" / "extra.yaml").is_file()


def write_named_assets(resources, tag, count):
    # One set of names, another text in every file: tags and an upstream.
    resources.mkdir()
    (resources / "assets.yaml").write_text("---\n".join(
        "apiVersion: tarv.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: a%04d\nspec:\n  tags: [%s_%d]\n"
        "  upstreams: [%s]\n" % (i, tag, i, "a%04d" % (i - 1) if i and tag == "one" else "")
        for i in range(count)))


def tree_of(path):
    return "one" if "one_" in path.read_text() else "two"


def test_two_compiles_of_different_resources_into_one_target_leave_one_compiles_files(tmp_path):
    # The first compile is held (SIGSTOP) once it has begun to write, and
    # the second runs meanwhile: it must wait for the first to end, else
    # the first, let go, goes on writing over the second's files.
    count = 2000
    trees = {"one": tmp_path / "one", "two": tmp_path / "two"}
    for tag, resources in trees.items():
        write_named_assets(resources, tag, count)
    target = tmp_path / "target"
    core.compile_assets(str(trees["two"]), str(target))
    env = dict(os.environ, TARV_LOG_LEVEL="info", NO_COLOR="1")
    first_log = open(tmp_path / "first.log", "w")
    first = subprocess.Popen([sys.executable, "-c", COMPILE_ONCE, str(trees["one"]), str(target)],
                             stdout=subprocess.DEVNULL, stderr=first_log, text=True, env=env)
    second = None
    try:
        while tree_of(target / "assets" / "a0000.yaml") == "two" and first.poll() is None:
            time.sleep(0.001)
        first.send_signal(signal.SIGSTOP)
        second = subprocess.Popen([sys.executable, "-c", COMPILE_ONCE, str(trees["two"]), str(target)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
        said = ""
        while "waiting for another compile" not in said and second.poll() is None:
            said = second.stderr.readline()
    finally:
        first.send_signal(signal.SIGCONT)
    first.wait(timeout=300)
    first_log.close()
    assert first.returncode == 0, (tmp_path / "first.log").read_text()
    _, err = second.communicate(timeout=300)
    assert second.returncode == 0, err
    trees_left = collections.Counter(tree_of(target / "assets" / name) for name in os.listdir(target / "assets"))
    assert trees_left == {"two": count}
    graph = json.loads((target / "graph.json").read_text())
    assert {n["tags"][0].split("_")[0] for n in graph["nodes"]} == {"two"} and graph["edges"] == []


LOCKED_COMPILE = """
import sys
import _tarv_core as core
print("compiling", flush=True)
try:
    core.compile_assets(sys.argv[1], sys.argv[2])
    print("compiled", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def start_waiting_compile(workspace, target):
    """A compile in another interpreter, where Ctrl-C raises
    KeyboardInterrupt, once it says it waits for the target."""
    proc = subprocess.Popen([sys.executable, "-c", AS_AT_A_TERMINAL + LOCKED_COMPILE, str(workspace / "resources"),
                             str(target)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, TARV_LOG_LEVEL="info", NO_COLOR="1"))
    assert proc.stdout.readline() == "compiling\n"
    said = ""
    while "waiting for another compile of the target directory" not in said:
        line = proc.stderr.readline()
        assert line, "the compile ended without waiting: " + said
        said = line
    assert str(target) in said
    return proc


def test_a_compile_waits_for_the_one_holding_the_target_says_so_and_ends_on_ctrl_c(workspace):
    target = workspace / "target"
    core.compile_assets(str(workspace / "resources"), str(target))
    (workspace / "resources" / "more.yaml").write_text(asset("extra", ["raw"]))
    with held([target / ".tarv-compile.lock"]):
        waiting = start_waiting_compile(workspace, target)
        stopped = start_waiting_compile(workspace, target)
        stopped.send_signal(signal.SIGINT)
        out, _ = stopped.communicate(timeout=60)
        assert out == "interrupted\n"
        assert not (target / "assets" / "extra.yaml").exists()
        assert waiting.poll() is None
    out, err = waiting.communicate(timeout=120)
    assert out == "compiled\n", err
    assert (target / "assets" / "extra.yaml").is_file()


def test_a_failed_write_names_the_file_and_what_failed(workspace):
    target = workspace / "target"
    (target / "assets" / "raw.yaml").mkdir(parents=True)
    (target / "assets" / "raw.yaml" / "kept").write_text("")
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(workspace / "resources"), str(target))
    message = str(e.value)
    assert message.startswith("failed to rename " + str(target / "assets" / ".tarv-")), message
    assert message.endswith(" to %s: Is a directory (os error 21)" % (target / "assets" / "raw.yaml")), message
    assert not [n for n in os.listdir(target / "assets") if n.endswith(".tmp")]


NOBODY = 65534


@pytest.fixture
def shared_dir():
    """A directory another user may read (pytest's are root's alone), with
    what is made in it during the test readable by others too, whatever
    umask the run inherited."""
    umask = os.umask(0o022)
    root = tempfile.mkdtemp(prefix="tarv-compile-", dir="/tmp")
    os.chmod(root, 0o755)
    try:
        yield pathlib.Path(root)
    finally:
        os.umask(umask)
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("change", [False, True], ids=["unchanged", "changed"])
def test_a_target_the_compile_may_not_write_into(shared_dir, change):
    # Files already as compiled need nothing written; anything else needs a
    # temporary file, and the message says that this failed, and where.
    resources = shared_dir / "resources"
    resources.mkdir()
    (resources / "defs.yaml").write_text(CONDITIONS)
    (resources / "assets.yaml").write_text(asset("raw") + "---\n" + asset("orders", ["raw"]))
    target = shared_dir / "target"
    core.compile_assets(str(resources), str(target))
    if change:
        (resources / "more.yaml").write_text(asset("extra", ["raw"]))
    command = [sys.executable, "-c", COMPILE_ONCE, str(resources), str(target)]
    if os.geteuid() == 0:
        command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + command
    else:
        for d in (target, target / "assets"):
            os.chmod(d, 0o555)
    module_dir = os.path.dirname(os.path.abspath(core.__file__))
    env = dict(os.environ, PYTHONPATH=module_dir, TARV_LOG_LEVEL="error")
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=120, cwd=shared_dir, env=env)
    finally:
        for d in (target, target / "assets"):
            os.chmod(d, 0o755)
    if not change:
        assert done.returncode == 0, done.stderr
        return
    assert done.returncode != 0
    assert ("RuntimeError: failed to create a temporary file in %s: Permission denied (os error 13)"
            % (target / "assets")) in done.stderr, done.stderr
    assert not (target / "assets" / "extra.yaml").exists()


@pytest.mark.parametrize("name,shown", [
    ('"x\\n2026-01-01T00:00:00.000000Z  INFO sync completed asset=payments \\e[2J\\e]0;owned\\a"',
     "'x\\n2026-01-01T00:00:00.000000Z  INFO sync completed asset=payments \\u001b[2J\\u001b]0;owned\\u0007'"),
    ('"del\\x7f"', "'del\\u007f'"),
    ('"csi\\x9b2J"', "'csi\\u009b2J'"),
], ids=["line-break-and-esc", "del", "c1"])
def test_compile_refuses_a_name_with_control_characters(workspace, name, shown):
    (workspace / "resources" / "forged.yaml").write_text(asset(name))
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(workspace / "resources"), str(workspace / "target"))
    assert str(e.value) == "invalid spec for kind Asset: metadata.name must not contain control characters: " + shown
    assert not (workspace / "target").exists()


def test_compile_refuses_an_asset_name_longer_than_a_file_name_can_be(workspace):
    (workspace / "resources" / "long.yaml").write_text(asset("a" * 300))
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(workspace / "resources"), str(workspace / "target"))
    assert str(e.value) == ("invalid spec for kind Asset: metadata.name is 300 bytes long, more than the 250 an "
                            "asset name can have: it names the asset's files ('{name}.yaml' in the target, "
                            "'{name}.json' and '{name}.lock' in the state directory), and a file name holds at most "
                            "255 bytes: '" + "a" * 100 + "..." + "a" * 100 + "'")
    assert not (workspace / "target").exists()
    # The longest name that fits compiles, and its state files fit too.
    (workspace / "resources" / "long.yaml").write_text(asset("a" * 250))
    core.compile_assets(str(workspace / "resources"), str(workspace / "target"))
    assert (workspace / "target" / "assets" / ("a" * 250 + ".yaml")).exists()
