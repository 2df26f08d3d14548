"""The serve call, driven in a child interpreter over small workspaces.

Each test writes a workspace (resources, "tarv.yaml" with its own state
directory), starts serve in a child process whose log lines it reads, stops
it with a signal and looks at what the run left behind. Time bounds are
generous: the machine running the tests may be busy."""

import os
import re
import resource as rlimits
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from datetime import datetime

import pytest

import test_hardening as hardening
from child_signals import AS_AT_A_TERMINAL
from test_dbt_origins import FAKE_DBT_DIR

API = "apiVersion: tarv.dev/v1alpha1\n"
WAIT = 90  # seconds allowed for anything the server is expected to do

# Runs serve on the workspace in the current directory. A Python SIGTERM
# handler is installed first: serve must take SIGTERM over while it runs
# and hand it back afterwards, as it must hand back SIGINT (the handling
# of AS_AT_A_TERMINAL, which Server puts before everything else).
CHILD = r"""
import os, signal, sys, time
import _tarv_core as core
seen = []
signal.signal(signal.SIGTERM, lambda s, f: seen.append(s))
try:
    core.serve(*ARGS)
except RuntimeError as e:
    print("serve failed: " + str(e), flush=True)
    sys.exit(3)
print("serve returned", flush=True)
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(2)
    print("no KeyboardInterrupt", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt after serve", flush=True)
os.kill(os.getpid(), signal.SIGTERM)
time.sleep(0.2)
print("python SIGTERM handler ran" if seen else "python SIGTERM handler lost", flush=True)
"""


def resource(kind, name, spec):
    return API + "kind: %s\nmetadata:\n  name: %s\nspec:\n%s" % (kind, name, spec)


def command_asset(name, condition_args, sync_args, connection=None, cache_ttl=None):
    """An asset with one Command condition (every second; its result reused
    for `cache_ttl` when one is given) and a Command sync."""
    run = "".join("  - '%s'\n" % a for a in condition_args)
    sync = "".join("      - '%s'\n" % a for a in sync_args)
    ttl = "  evaluateCacheTtl: %s\n" % cache_ttl if cache_ttl else ""
    return "---\n".join([
        resource("Conditions", name + "-ok",
                 "- type: Command\n  name: check\n  interval: 1s\n" + ttl + "  run:\n" + run),
        resource("Sync", name + "-fix", "  run:\n    type: Command\n    args:\n" + sync),
        resource("Asset", name,
                 ("  connection: %s\n" % connection if connection else "")
                 + "  onDrift:\n  - conditions: %s-ok\n    sync: %s-fix\n" % (name, name)),
    ])


class Workspace:
    def __init__(self, root, config=""):
        self.root = root
        self.state = root / "state"
        self.state.mkdir()
        self.resources = root / "resources"
        self.resources.mkdir()
        (root / "tarv.yaml").write_text("tarvDir: %s\n%s" % (self.state, config))

    def add(self, file_name, text):
        (self.resources / file_name).write_text(text)


def duckdb_workspace(root, config=""):
    """A DuckDB table that starts empty (asset "loaded", drifted until its
    sync inserts a row) and a marker file (asset "marked"): two assets
    without a link, so two controllers."""
    ws = Workspace(root, config)
    subprocess.run(["duckdb", "w.duckdb", "CREATE TABLE t (id INTEGER)"], cwd=root, check=True,
                   stdout=subprocess.DEVNULL)
    ws.add("connection.yaml", resource("Connection", "wh", "  type: duckdb\n  path: w.duckdb\n"))
    ws.add("loaded.yaml", "---\n".join([
        resource("Conditions", "has-rows",
                 "- type: SQL\n  name: not-empty\n  query: SELECT count(*) > 0 FROM t\n  interval: 1s\n"),
        resource("Sync", "insert", "  run:\n    type: Command\n    args: [duckdb, w.duckdb, 'INSERT INTO t VALUES (1)']\n"),
        resource("Asset", "loaded", "  connection: wh\n  onDrift:\n  - conditions: has-rows\n    sync: insert\n"),
    ]))
    ws.add("marked.yaml", command_asset("marked", ["test", "-f", "marker"], ["touch", "marker"]))
    return ws


# Servers started by the running test; any still running when it ends (a
# failed assertion before its stop) is stopped as Ctrl-C twice would, so
# that neither it nor its children outlive the test.
STARTED = []


@pytest.fixture(autouse=True)
def stop_servers_left_running():
    yield
    while STARTED:
        proc = STARTED.pop()
        if proc.poll() is not None:
            continue
        for _ in range(2):
            proc.send_signal(signal.SIGINT)
            time.sleep(0.3)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Server:
    """serve in a child interpreter; its standard error is collected.

    The child logs at level info without colours unless `env` says
    otherwise: each of its entries is set in the child's environment, or
    removed from it where the value is None. Its SIGINT and SIGTERM are
    those of an interpreter started at a terminal (AS_AT_A_TERMINAL), set
    before `prelude`, whatever this process inherited."""

    def __init__(self, root, args, prelude="", env=None):
        child_env = dict(os.environ, HOME=str(root), NO_COLOR="1", TARV_LOG_LEVEL="info", TARV_TEST_OWNER=str(root))
        for name, value in (env or {}).items():
            if value is None:
                child_env.pop(name, None)
            else:
                child_env[name] = value
        code = "%s%s\nARGS = %r\n%s" % (AS_AT_A_TERMINAL, prelude, tuple(args), CHILD)
        self.proc = subprocess.Popen([sys.executable, "-c", code], cwd=root, env=child_env, text=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        STARTED.append(self.proc)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def log(self):
        with self.lock:
            return list(self.lines)

    def wait_for(self, text, count=1, timeout=WAIT):
        """Waits for `count` lines holding `text`. `timeout` bounds the
        wait for each of them from the one before: the server has to keep
        making progress, at whatever speed the machine allows."""
        deadline = time.monotonic() + timeout
        seen = 0
        while time.monotonic() < deadline:
            found = [line for line in self.log() if text in line]
            if len(found) >= count:
                return found
            if len(found) > seen:
                seen = len(found)
                deadline = time.monotonic() + timeout
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        self.kill()
        raise AssertionError("no %d line(s) with %r; log:\n%s" % (count, text, "\n".join(self.log())))

    def finish(self, timeout=WAIT):
        # Standard error belongs to the reader thread; the little the
        # child prints on standard output fits into the pipe.
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        self.reader.join(timeout=10)
        return self.proc.returncode, self.proc.stdout.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def serve_args(resources, selectors=(), project_dir=None):
    return [str(resources), "target", list(selectors), None, project_dir]


def stamp(line):
    return datetime.fromisoformat(line.split()[0].replace("Z", "+00:00")).timestamp()


def processes_with(argument, owner):
    """The processes with `argument` on their command line that the server
    of the test `owner` (its directory) started. Other servers on the
    machine, such as another run of this same test, start the same
    commands."""
    return hardening.processes_of(owner, lambda command_line: argument.encode() in command_line.split(b"\0"))


def signal_and_finish(server, sig, within=10):
    """Sends `sig` and checks that serve ends cleanly within `within`
    seconds (about 2 of them are the child's own Ctrl-C check after
    serve); returns its log."""
    sent = time.monotonic()
    server.proc.send_signal(sig)
    log, _ = finish_cleanly(server)
    assert time.monotonic() - sent < within
    return log


def finish_cleanly(server):
    """Waits for the child's end and checks that serve returned cleanly;
    returns its log and standard output."""
    code, stdout = server.finish()
    log = "\n".join(server.log())
    assert code == 0, log
    assert_clean_return(server, stdout)
    return log, stdout


def wait_for_process(argument, owner):
    deadline = time.monotonic() + WAIT
    while not processes_with(argument, owner):
        assert time.monotonic() < deadline, "no process with %r" % argument
        time.sleep(0.05)


def assert_clean_return(server, stdout):
    assert "serve returned" in stdout, "\n".join(server.log())
    assert "KeyboardInterrupt after serve" in stdout
    assert "python SIGTERM handler ran" in stdout


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM])
def test_serve_repairs_drift_and_stops_on_signal(tmp_path, stop):
    ws = duckdb_workspace(tmp_path)
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("started controllers, press Ctrl-C to stop")
    assert any("controllers=2" in line for line in server.wait_for("started controllers"))
    db = sqlite3.connect(str(ws.state / "logs.db"))
    deadline = time.monotonic() + WAIT
    ready = set()
    while time.monotonic() < deadline and ready != {"loaded", "marked"}:
        time.sleep(0.5)
        rows = db.execute("SELECT asset_name FROM evaluate_logs WHERE result = 'Ready'").fetchall()
        ready = {r[0] for r in rows}
    server.proc.send_signal(stop)
    code, stdout = server.finish()
    log = "\n".join(server.log())
    assert ready == {"loaded", "marked"}, log
    assert code == 0, log
    assert_clean_return(server, stdout)
    assert "received Ctrl-C, shutting down..." in log

    drifted = db.execute("SELECT DISTINCT asset_name FROM evaluate_logs WHERE result = 'Drifted'").fetchall()
    assert {r[0] for r in drifted} == {"loaded", "marked"}
    synced = db.execute("SELECT DISTINCT asset_name FROM sync_logs WHERE sync_type = 'sync' AND exit_code = 0")
    assert {r[0] for r in synced.fetchall()} == {"loaded", "marked"}
    for asset in ("loaded", "marked"):
        assert (ws.state / "readiness" / (asset + ".json")).read_text().strip() == "true"
    assert (tmp_path / "marker").exists()


def test_no_selected_asset_runs_no_controller(tmp_path):
    ws = Workspace(tmp_path)
    ws.add("connection.yaml", resource("Connection", "wh", "  type: duckdb\n  path: w.duckdb\n"))
    server = Server(tmp_path, serve_args(ws.resources))
    assert any("controllers=0" in line for line in server.wait_for("started controllers"))
    server.proc.send_signal(signal.SIGINT)
    code, stdout = server.finish()
    assert code == 0, "\n".join(server.log())
    assert_clean_return(server, stdout)


@pytest.mark.parametrize("stage", [["sleep", "61.5"], ["sh", "-c", "sleep 61.5; true"]])
def test_each_hanging_controller_gets_its_own_grace_period(tmp_path, stage):
    ws = Workspace(tmp_path, "terminationGracePeriodSeconds: 1\n")
    for name in ("first", "second"):
        ws.add(name + ".yaml", command_asset(name, ["false"], stage))
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("starting sync", count=2)
    # Both stages run (a sync whose stages have not begun by the signal no
    # longer starts them).
    deadline = time.monotonic() + WAIT
    while len(processes_with("61.5", tmp_path)) < 2:
        assert time.monotonic() < deadline, "\n".join(server.log())
        time.sleep(0.05)
    server.proc.send_signal(signal.SIGINT)
    code, stdout = server.finish()
    log = server.log()
    assert code == 0, "\n".join(log)
    assert_clean_return(server, stdout)
    received = stamp(next(line for line in log if "received Ctrl-C" in line))
    warnings = [line for line in log if "controller did not shut down within timeout, aborting" in line]
    assert len(warnings) == 2, "\n".join(log)
    assert all("timeout=1s" in line for line in warnings)
    first, second = stamp(warnings[0]), stamp(warnings[1])
    assert 1.0 <= first - received < 30
    assert 1.0 <= second - first < 30
    assert processes_with("61.5", tmp_path) == []


def test_final_export_runs_after_the_controllers(tmp_path):
    ws = duckdb_workspace(tmp_path, "export:\n  connection: wh\n  dataset: main\n")
    server = Server(tmp_path, serve_args(ws.resources, ["loaded", "marked"]))
    server.wait_for("started controllers")
    db = sqlite3.connect(str(ws.state / "logs.db"))
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and not db.execute("SELECT count(*) FROM evaluate_logs").fetchone()[0]:
        time.sleep(0.5)
    server.proc.send_signal(signal.SIGINT)
    code, stdout = server.finish()
    log = server.log()
    assert code == 0, "\n".join(log)
    assert_clean_return(server, stdout)
    start = next(i for i, line in enumerate(log) if "running final export..." in line)
    assert start > next(i for i, line in enumerate(log) if "received Ctrl-C" in line)
    done = [line for line in log[start:] if "export complete" in line]
    assert [re.search(r"table=(\w+)", line).group(1) for line in done] == [
        "evaluate_logs", "sync_logs", "sync_evaluations"]
    rows = int(re.search(r"rows=(-?\d+)", done[0]).group(1))
    assert rows >= 1
    exported = subprocess.run(["duckdb", "w.duckdb", "SELECT count(*) AS n FROM main.evaluate_logs", "-json"],
                              cwd=tmp_path, capture_output=True, text=True, check=True)
    assert '"n":%d' % rows in exported.stdout.replace(" ", "")


def test_failing_final_export_still_succeeds(tmp_path):
    ws = Workspace(tmp_path, "export:\n  connection: nowhere\n  dataset: main\n")
    ws.add("marked.yaml", command_asset("marked", ["true"], ["true"]))
    server = Server(tmp_path, serve_args(ws.resources, ["marked"]))
    server.wait_for("started controllers")
    server.proc.send_signal(signal.SIGINT)
    code, stdout = server.finish()
    log = "\n".join(server.log())
    assert code == 0, log
    assert_clean_return(server, stdout)
    assert "running final export..." in log
    assert "export connection resolution failed" in log
    assert "export complete" not in log


@pytest.mark.parametrize("project_dir, token, message, reason", [
    (False, "xoxb-secret-1", "slack notifications are off", "serve was given no project_dir"),
    (True, None, "slack notifications are off", "SLACK_BOT_TOKEN is not set"),
    (True, "", "slack notifications are posted with an empty token",
     "SLACK_BOT_TOKEN is empty: every notice is posted with an empty bearer token, which Slack refuses"),
    (True, "xoxb-secret-1", None, None),
])
def test_start_up_says_once_what_becomes_of_slack_notices(tmp_path, project_dir, token, message, reason):
    ws = Workspace(tmp_path, "notify:\n  slack:\n    channel: '#ops'\n")
    ws.add("ready.yaml", command_asset("ready", ["true"], ["true"]))
    prelude = "import os\nos.environ.pop('SLACK_BOT_TOKEN', None)\n"
    if token is not None:
        prelude += "os.environ['SLACK_BOT_TOKEN'] = %r\n" % token
    server = Server(tmp_path, serve_args(ws.resources, project_dir=str(tmp_path) if project_dir else None),
                    prelude=prelude)
    server.wait_for("started controllers")
    log = signal_and_finish(server, signal.SIGINT)
    said = [line for line in log.splitlines() if "slack notifications" in line]
    if reason is None:
        assert said == [], log
    else:
        assert len(said) == 1 and message in said[0] and reason in said[0] and " INFO " in said[0], log
    assert "secret" not in log


def two_components(ws):
    ws.add("a.yaml", command_asset("a", ["true"], ["true"]))
    ws.add("b.yaml", command_asset("b", ["true"], ["true"]))


@pytest.mark.parametrize("config, prepare, expected", [
    ("tarvDir: [\n", two_components, "parse error: failed to load config: yaml parse error: "),
    ("backend:\n  type: S3\n", two_components, "parse error: unknown backend type: S3"),
    ("maxControllers: 1\n", two_components,
     "parse error: dependency graph has 2 connected components, but maxControllers is set to 1. Reduce the "
     "number of independent asset groups or increase maxControllers in tarv.yaml."),
    ("", lambda ws: (two_components(ws), ws.add("bad.yaml", "kind: [\n")),
     "compile error: failed to parse YAML: %(root)s/resources/bad.yaml: "),
    # A state directory that does not exist is named, with what to do
    # (and is no parse error).
    ("tarvDir: %(root)s/missing/state\n", two_components,
     "failed to open log store: sqlite error: %(root)s/missing/state/logs.db: unable to open database "
     "file (the directory %(root)s/missing/state does not exist; create it first, with "
     "init_workspace(tarv_dir='%(root)s/missing/state') or mkdir -p -- '%(root)s/missing/state')"),
])
def test_start_up_failures_end_the_call_before_any_controller(tmp_path, config, prepare, expected):
    expected = expected % {"root": tmp_path}
    ws = Workspace(tmp_path)
    if "tarvDir" in config:  # replaces the workspace's own state directory
        (tmp_path / "tarv.yaml").write_text(config % {"root": tmp_path})
    else:
        (tmp_path / "tarv.yaml").write_text("tarvDir: %s\n%s" % (ws.state, config))
    prepare(ws)
    server = Server(tmp_path, serve_args(ws.resources))
    code, stdout = server.finish()
    log = "\n".join(server.log())
    assert code == 3, log
    assert ("serve failed: " + expected) in stdout, stdout + log
    assert "started controllers" not in log
    assert not (ws.state / "logs.db").exists()


def test_shutdown_kills_what_a_running_evaluation_started(tmp_path):
    ws = Workspace(tmp_path)
    ws.add("slow.yaml", command_asset("slow", ["sh", "-c", "sleep 62.5; true"], ["true"]))
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("started controllers")
    wait_for_process("62.5", tmp_path)
    signal_and_finish(server, signal.SIGINT)
    assert processes_with("62.5", tmp_path) == []


def test_a_signal_during_a_hanging_dbt_compile_ends_serve(tmp_path):
    ws = Workspace(tmp_path)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    dbt = bin_dir / "dbt"
    dbt.write_text('#!/bin/sh\necho $$ > "%s/dbt.pid"\nsleep 63.5\ntrue\n' % tmp_path)
    dbt.chmod(0o755)
    (tmp_path / "shop").mkdir()
    ws.add("shop.yaml", resource("Connection", "wh", "  type: dbt\n  profile: shop\n") + "---\n"
           + resource("Origin", "shop", "  type: DBT\n  connection: wh\n  projectDir: %s\n" % (tmp_path / "shop")))
    os.environ["PATH"], saved = str(bin_dir) + os.pathsep + os.environ["PATH"], os.environ["PATH"]
    try:
        server = Server(tmp_path, serve_args(ws.resources))
    finally:
        os.environ["PATH"] = saved
    server.wait_for("compiling resources...")
    wait_for_process("63.5", tmp_path)
    log = signal_and_finish(server, signal.SIGTERM)
    assert "started controllers" not in log
    assert processes_with("63.5", tmp_path) == []
    assert not (tmp_path / "target").exists()


@pytest.mark.parametrize("kind", ["fifo", "dev-zero-link"])
def test_a_manifest_that_is_no_regular_file_ends_serve_at_once(tmp_path, kind):
    # The fake dbt leaves the manifest as it is: a FIFO (before, serve hung
    # on it and ignored SIGINT) or a link to /dev/zero (before, it read
    # until memory ran out). One SIGINT as dbt has run finds serve failed
    # with the error, or ends it.
    ws = Workspace(tmp_path)
    project = tmp_path / "shop"
    (project / "target").mkdir(parents=True)
    (project / "fake_dbt.json").write_text('{"compile": {"writeManifest": false}}')
    manifest = project / "target" / "manifest.json"
    if kind == "fifo":
        os.mkfifo(manifest)
    else:
        os.symlink("/dev/zero", manifest)
    ws.add("shop.yaml", resource("Connection", "wh", "  type: dbt\n  profile: shop\n") + "---\n"
           + resource("Origin", "shop", "  type: DBT\n  connection: wh\n  projectDir: %s\n" % project))
    called = tmp_path / "dbt.log"
    saved = dict(os.environ)
    os.environ["PATH"] = FAKE_DBT_DIR + os.pathsep + os.environ["PATH"]
    os.environ["FAKE_DBT_LOG"] = str(called)
    try:
        # Serve takes SIGINT over while it runs; outside it this host
        # ignores it, so a signal that comes after serve has already failed
        # (as it now does, at once) finds the failure reported, not a
        # KeyboardInterrupt in the middle of reporting it.
        server = Server(tmp_path, serve_args(ws.resources),
                        prelude="import resource, signal\nresource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))\n"
                                "signal.signal(signal.SIGINT, signal.SIG_IGN)")
    finally:
        os.environ.clear()
        os.environ.update(saved)
    deadline = time.monotonic() + WAIT
    while not called.exists() and server.proc.poll() is None:
        assert time.monotonic() < deadline, "\n".join(server.log())
        time.sleep(0.05)
    sent = time.monotonic()
    server.proc.send_signal(signal.SIGINT)
    code, stdout = server.finish()
    assert time.monotonic() - sent < 10
    log = "\n".join(server.log())
    if code == 3:
        says = "failed to read assets directory: failed to read %s: %s is not a regular file" % (manifest, manifest)
        assert "serve failed: compile error: " + says in stdout, stdout + log
    else:
        # The signal came while dbt still ran: serve stopped, and handed
        # back the host's own disposition of SIGINT (ignored here).
        assert code == 0, log
        assert stdout == "serve returned\nno KeyboardInterrupt\npython SIGTERM handler ran\n", stdout + log
    assert "started controllers" not in log


def test_one_signal_ends_a_sync_that_waits_for_a_lock(tmp_path):
    ws = Workspace(tmp_path, "lockRetryIntervalSeconds: 900\nlockRetryMaxAttempts: 3\n")
    ws.add("locked.yaml", command_asset("locked", ["false"], ["true"]))
    (ws.state / "locks").mkdir()
    held = '{"execution_id": "another-server", "acquired_at_epoch_secs": %d, "ttl_secs": 36000}' % time.time()
    (ws.state / "locks" / "locked.lock").write_text(held)
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("lock held, waiting")
    # The wait for the lock ends at the stop: no second signal is needed.
    log = signal_and_finish(server, signal.SIGINT)
    assert "skipping sync, shutting down" in log
    assert "received a second stop signal" not in log
    assert (ws.state / "locks" / "locked.lock").read_text() == held  # another owner's lock stays


FIRST_STOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "serve_first_stop.py")


def test_one_signal_at_any_moment_of_the_start_up_ends_serve():
    # 30 real servers, each given one SIGINT a random delay below 0.1 s
    # after the child says it calls serve: in the start-up, also before the
    # call has taken the signals over. Each must end within 10 s and return
    # as after any first stop. (The program also runs hundreds of servers
    # over their whole first second.)
    done = subprocess.run([sys.executable, FIRST_STOP, "30", "4", "0.1"], capture_output=True, text=True,
                          timeout=900)
    assert "verdict: ok" in done.stdout, done.stdout + done.stderr


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def test_special_files_in_the_state_directory_neither_hang_nor_fill_memory(tmp_path):
    # A FIFO as a lock, and a FIFO and /dev/zero as readiness entries: the
    # controllers start and repair drift, the lock counts as held (one
    # warning naming it), memory stays small and SIGINT ends the server.
    ws = Workspace(tmp_path, "lockRetryIntervalSeconds: 1\nlockRetryMaxAttempts: 3\n")
    for name in ("piped", "zeroed", "locked"):
        ws.add(name + ".yaml", command_asset(name, ["test", "-f", name + ".done"], ["touch", name + ".done"]))
    for sub in ("locks", "readiness"):
        (ws.state / sub).mkdir()
    os.mkfifo(ws.state / "locks" / "locked.lock")
    os.mkfifo(ws.state / "readiness" / "piped.json")
    os.symlink("/dev/zero", ws.state / "readiness" / "zeroed.json")
    server = Server(tmp_path, serve_args(ws.resources))
    assert any("controllers=3" in line for line in server.wait_for("started controllers"))
    server.wait_for("skipping sync, lock unavailable")
    deadline = time.monotonic() + WAIT
    while not all((tmp_path / (n + ".done")).exists() for n in ("piped", "zeroed")):
        assert time.monotonic() < deadline, "\n".join(server.log())
        time.sleep(0.2)
    assert peak_memory_kib(server.proc.pid) < 512 * 1024
    log = signal_and_finish(server, signal.SIGINT)
    warnings = [line for line in log.splitlines() if "lock file cannot be read; the lock counts as held" in line]
    assert len(warnings) == 1, log
    assert str(ws.state / "locks" / "locked.lock") in warnings[0]
    assert "is not a regular file" in warnings[0]
    assert not (tmp_path / "locked.done").exists()
    assert (ws.state / "locks" / "locked.lock").is_fifo()


ARENA_SPAN = 64 << 20  # glibc reserves each arena other than the main one in regions of this size and alignment


def arena_regions(pid):
    """The allocator's arenas beside the main one, as seen in the maps of
    `pid`: a region of ARENA_SPAN at an address aligned to it, made of
    contiguous anonymous mappings (the part in use, then the reserve)."""
    maps = []
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            maps.append((start, end, len(fields) > 5))
    found = 0
    for i, (start, end, named) in enumerate(maps):
        if named or start % ARENA_SPAN:
            continue
        j = i
        while maps[j][1] < start + ARENA_SPAN and j + 1 < len(maps) and maps[j + 1][0] == maps[j][1] \
                and not maps[j + 1][2]:
            j += 1
        found += maps[j][1] == start + ARENA_SPAN
    return found


def test_the_servers_threads_share_two_arenas(tmp_path, monkeypatch):
    # glibc gives each thread that allocates an arena of its own, up to 8 per
    # core, and keeps the pages freed in each: the runtime's workers, the
    # blocking threads and every HTTPS connection would spread over dozens.
    # The server caps them before its runtime starts its threads: the main
    # arena and one more.
    monkeypatch.delenv("MALLOC_ARENA_MAX", raising=False)
    ws = Workspace(tmp_path)
    for i in range(16):
        ws.add("a%d.yaml" % i, command_asset("a%d" % i, ["true"], ["true"]))
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("started controllers")
    db = ws.state / "logs.db"
    deadline = time.monotonic() + WAIT
    while not db.exists() or sqlite3.connect(str(db)).execute("SELECT count(*) FROM evaluate_logs").fetchone()[0] < 64:
        assert time.monotonic() < deadline, "\n".join(server.log())
        time.sleep(0.2)
    assert arena_regions(server.proc.pid) <= 1
    signal_and_finish(server, signal.SIGINT)


def test_a_sync_writing_400_mb_keeps_the_server_small_and_the_ends_of_its_output(tmp_path):
    ws = Workspace(tmp_path)
    loud = 'printf first; head -c 400000000 /dev/zero | tr "\\000" x; printf last; touch marker'
    ws.add("loud.yaml", command_asset("loud", ["test", "-f", "marker"], ["sh", "-c", loud]))
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("sync completed")
    query = "SELECT stdout_path, stderr_path FROM sync_logs WHERE asset_name = 'loud' AND stage = 'run'"
    with sqlite3.connect(ws.state / "logs.db") as db:
        assert wait_until(lambda: db.execute(query).fetchall()), "\n".join(server.log())
        (out_path, err_path), = db.execute(query).fetchall()
    peak = peak_memory_kib(server.proc.pid)
    log = signal_and_finish(server, signal.SIGINT)
    assert "success=true" in [line for line in log.splitlines() if "sync completed" in line][0], log
    assert peak < 256 * 1024, log
    limit = 8 * 1024 * 1024
    cut = 400000000 + 9 - limit
    with open(out_path, "rb") as f:
        out = f.read()
    assert out == (b"first" + b"x" * (limit // 2 - 5) + b"\n[... %d bytes cut ...]\n" % cut
                   + b"x" * (limit // 2 - 4) + b"last")
    assert os.path.getsize(err_path) == 0


def descriptor_limits(soft, hard):
    """A prelude for Server: the child's descriptor limits, and its soft
    limit printed once the interpreter ends."""
    return ("import atexit, resource\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d))\n"
            "atexit.register(lambda: print('soft limit at exit', resource.getrlimit(resource.RLIMIT_NOFILE)[0],"
            " flush=True))\n" % (soft, hard))


def test_a_thousand_assets_under_256_descriptors_are_all_evaluated(tmp_path):
    # Soft and hard limit alike, so that raising the soft one cannot help:
    # evaluations wait for room instead of failing.
    assets = 1000
    ws = Workspace(tmp_path)
    ws.add("assets.yaml", "---\n".join(command_asset("a%04d" % i, ["true"], ["true"]) for i in range(assets)))
    server = Server(tmp_path, serve_args(ws.resources), prelude=descriptor_limits(256, 256))
    # Every asset evaluated at least once (some are evaluated twice before
    # the last one's first evaluation on a busy machine).
    deadline = time.monotonic() + 3 * WAIT
    while len({line.split("asset=")[1].split()[0] for line in server.log() if " evaluated " in line}) < assets:
        assert time.monotonic() < deadline and server.proc.poll() is None, "\n".join(server.log()[-40:])
        time.sleep(0.2)
    log = signal_and_finish(server, signal.SIGINT, within=WAIT)
    failures = [line for line in log.splitlines() if " WARN " in line or " ERROR " in line]
    assert failures == [], "\n".join(failures[:20])
    with sqlite3.connect(ws.state / "logs.db") as db:
        logged = db.execute("SELECT count(DISTINCT asset_name) FROM evaluate_logs WHERE result = 'Ready'").fetchone()
    assert logged == (assets,)


def test_a_component_larger_than_its_descriptors_persists_its_readiness(tmp_path):
    # One controller whose 301 assets outnumber the descriptors: its
    # readiness is written at its end all the same.
    below = 300
    ws = Workspace(tmp_path)
    assets = [command_asset("hub", ["true"], ["true"])]
    assets += [command_asset("d%03d" % i, ["true"], ["true"]).replace("  onDrift:", "  upstreams: [hub]\n  onDrift:")
               for i in range(below)]
    ws.add("assets.yaml", "---\n".join(assets))
    server = Server(tmp_path, serve_args(ws.resources), prelude=descriptor_limits(256, 256))
    deadline = time.monotonic() + 3 * WAIT
    while len({line.split("asset=")[1].split()[0] for line in server.log() if " evaluated " in line}) <= below:
        assert time.monotonic() < deadline and server.proc.poll() is None, "\n".join(server.log()[-40:])
        time.sleep(0.2)
    log = signal_and_finish(server, signal.SIGINT, within=WAIT)
    failures = [line for line in log.splitlines() if " WARN " in line or " ERROR " in line]
    assert failures == [], "\n".join(failures[:20])
    readiness = {p.stem: p.read_text() for p in (ws.state / "readiness").glob("*.json")}
    assert len(readiness) == below + 1 and set(readiness.values()) == {"true"}


def test_serve_raises_the_soft_descriptor_limit_for_its_run_only(tmp_path):
    ws = Workspace(tmp_path)
    ws.add("limit.yaml", command_asset("limit", ["sh", "-c", "ulimit -Sn > child-limit"], ["true"]))
    # Below the hard limit this process has (a non-root process cannot raise it).
    hard = min(4096, rlimits.getrlimit(rlimits.RLIMIT_NOFILE)[1])
    server = Server(tmp_path, serve_args(ws.resources), prelude=descriptor_limits(128, hard))
    server.wait_for(" evaluated ")
    server.proc.send_signal(signal.SIGINT)
    code, stdout = server.finish()
    assert code == 0, "\n".join(server.log())
    assert (tmp_path / "child-limit").read_text().split() == [str(hard)]
    # The host's later calls have their own limit back.
    assert "soft limit at exit 128" in stdout


class HeldLogDatabase:
    """Another connection holding the write lock of the state's logs.db,
    as a second server paused in a write or a person's sqlite3 would."""

    def __init__(self, state):
        self.db = sqlite3.connect(str(state / "logs.db"), timeout=30, isolation_level=None)
        self.db.execute("BEGIN IMMEDIATE")

    def release(self):
        self.db.execute("COMMIT")
        self.db.close()


def repairable_marker(tmp_path, config=""):
    """One asset whose condition is the file "marker" (checked every
    second) and whose sync creates it."""
    ws = Workspace(tmp_path, config)
    ws.add("marked.yaml", command_asset("marked", ["test", "-f", "marker"], ["touch", "marker"]))
    (tmp_path / "marker").touch()
    return ws


def wait_until(condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def test_a_held_log_database_stops_no_controller_and_loses_no_row(tmp_path):
    ws = repairable_marker(tmp_path)
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("started controllers")
    time.sleep(1.5)
    held = HeldLogDatabase(ws.state)
    held_at = time.time()
    try:
        # The drift found while the database is held is still acted on.
        (tmp_path / "marker").unlink()
        repaired = wait_until(lambda: (tmp_path / "marker").exists(), timeout=8)
        time.sleep(max(0.0, held_at + 10 - time.time()))
    finally:
        held.release()
    released_at = time.time()
    assert repaired, "\n".join(server.log())
    server.wait_for("log database free again, queued rows written")
    log = signal_and_finish(server, signal.SIGINT)
    assert "log database is busy, rows stay queued" in log
    assert "log rows not written" not in log
    db = sqlite3.connect(str(ws.state / "logs.db"))
    # The evaluations and the sync of the hold were written afterwards.
    stamps = [datetime.fromisoformat(t.replace("Z", "+00:00")).timestamp()
              for (t,) in db.execute("SELECT DISTINCT started_at FROM evaluate_logs")]
    assert len([s for s in stamps if held_at + 1 < s < released_at - 1]) >= 3, stamps
    syncs = db.execute("SELECT count(DISTINCT execution_id) FROM sync_logs WHERE asset_name = 'marked'").fetchone()[0]
    assert syncs >= 1


def test_a_signal_while_the_log_database_is_held_ends_serve_within_the_grace_period(tmp_path):
    ws = repairable_marker(tmp_path, "terminationGracePeriodSeconds: 3\n")
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("started controllers")
    time.sleep(1.5)
    held = HeldLogDatabase(ws.state)
    try:
        server.wait_for("log database is busy, rows stay queued")
        time.sleep(2)
        log = signal_and_finish(server, signal.SIGINT, within=3 + 7)
    finally:
        held.release()
    warnings = [line for line in log.splitlines() if "log rows not written" in line]
    assert len(warnings) == 1, log
    assert re.search(r"count=[1-9]", warnings[0]), warnings[0]


def test_a_second_signal_ends_hundreds_of_running_syncs_at_once(tmp_path):
    ws = Workspace(tmp_path)
    for i in range(300):
        ws.add("a%d.yaml" % i, command_asset("a%d" % i, ["false"], ["sleep", "64.5"]))
    server = Server(tmp_path, serve_args(ws.resources))
    # Under a low descriptor limit fewer run at once; the rest wait for room.
    slots = int(re.search(r"slots=(\d+)", server.wait_for("bounded concurrent evaluations and syncs")[0]).group(1))
    running = min(300, slots)
    server.wait_for("started controllers")
    sleeping = lambda: processes_with("64.5", tmp_path)  # noqa: E731
    assert wait_until(lambda: len(sleeping()) >= running), len(sleeping())
    server.proc.send_signal(signal.SIGINT)
    server.wait_for("waiting for in-flight sync tasks to finish", count=running)
    log = signal_and_finish(server, signal.SIGINT, within=10)
    assert "received a second stop signal, aborting controller" in log
    assert wait_until(lambda: sleeping() == [], timeout=2), sleeping()


def test_a_signal_stops_a_start_up_request_to_a_host_that_never_answers(tmp_path, monkeypatch):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)  # connections are taken, never answered
    monkeypatch.setenv("TARV_HTTP_CONNECT_TO", "acme.dbt.test:443:127.0.0.1:%d" % silent.getsockname()[1])
    for name in ("no_proxy", "NO_PROXY"):  # straight there, past any proxy the environment names
        monkeypatch.setenv(name, "acme.dbt.test")
    credentials = tmp_path / "dbt_cloud.yml"
    credentials.write_text("account-id: 5\ntoken-value: secret-token\naccount-host: acme.dbt.test\n")
    ws = Workspace(tmp_path)
    ws.add("shop.yaml", resource("Connection", "shop", "  type: dbt\n  profile: shop\n  dbtCloud:\n"
                                 "    credentialsFile: %s\n" % credentials))
    ws.add("orders.yaml", command_asset("orders", ["true"], ["true"], connection="shop"))
    try:
        server = Server(tmp_path, serve_args(ws.resources))
        server.wait_for("compiling resources...")
        time.sleep(3)
        log = signal_and_finish(server, signal.SIGINT, within=6)
    finally:
        silent.close()
    assert "started controllers" not in log


# Wraps serve so that the child reports, right after serve returns, the
# threads of its process and the children it still has.
AFTER_SERVE = r"""
import os
import _tarv_core

def _children():
    found = 0
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % pid) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                    found += 1
        except (OSError, ValueError, IndexError):
            pass
    return found

def _serve(*args, _serve=_tarv_core.serve):
    try:
        return _serve(*args)
    finally:
        print("after serve: threads=%d children=%d" % (len(os.listdir("/proc/self/task")), _children()), flush=True)

_tarv_core.serve = _serve
"""

S3_HOST = "bkt.s3.eu-west-1.amazonaws.com"


def s3_workspace(tmp_path, https_fake, monkeypatch, routes, settings=""):
    """A workspace on the object-store fake (bucket bkt, prefix team)."""
    fake = https_fake([S3_HOST], "object_store_fake.py")
    fake.script(routes)
    for name, value in fake.env().items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDFAKE")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "fake-secret")
    for name in ("AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_PROFILE"):
        monkeypatch.delenv(name, raising=False)
    ws = Workspace(tmp_path, settings + "backend:\n  type: s3\n  bucket: bkt\n  region: eu-west-1\n  prefix: team\n")
    return fake, ws


def lock_requests(fake, method):
    """The requests of `method` for the lock of asset a."""
    return [r for r in fake.requests() if r["method"] == method and "/team/locks/a.lock" in r["path"]]


def server_with_a_hanging_lock_create(tmp_path, https_fake, monkeypatch, delay_ms, grace_seconds):
    """A server on the bucket fake whose lock creates are stored at once
    but answered `delay_ms` late, once asset a's sync has sent its create;
    returns the fake and the server."""
    fake, ws = s3_workspace(tmp_path, https_fake, monkeypatch,
                            [{"method": "PUT", "path_prefix": "/team/locks/",
                              "responses": [{"store": True, "delay_ms": delay_ms}]}],
                            "terminationGracePeriodSeconds: %d\n" % grace_seconds)
    ws.add("a.yaml", command_asset("a", ["false"], ["true"]))
    server = Server(tmp_path, serve_args(ws.resources), prelude=AFTER_SERVE)
    wait_until(lambda: lock_requests(fake, "PUT") or server.proc.poll() is not None)
    assert lock_requests(fake, "PUT"), "\n".join(server.log())
    return fake, server


def test_two_signals_end_serve_while_a_bucket_lock_request_hangs(tmp_path, https_fake, monkeypatch):
    # The lock's create is answered two minutes late.
    _, server = server_with_a_hanging_lock_create(tmp_path, https_fake, monkeypatch, 120000, 60)
    # The first signal lets the sync finish: it still waits for its lock.
    server.proc.send_signal(signal.SIGINT)
    server.wait_for("waiting for in-flight sync tasks to finish")
    time.sleep(1)
    assert server.proc.poll() is None
    sent = time.monotonic()
    server.proc.send_signal(signal.SIGINT)
    log, stdout = finish_cleanly(server)
    # Serve's own part: the child spends about 2 s after it on its checks.
    assert time.monotonic() - sent < 8, log
    assert "after serve: threads=1 children=0" in stdout, stdout
    # No export is configured: none is abandoned.
    assert "final export" not in log, log


def test_a_sync_cut_off_at_its_grace_deadline_gives_its_bucket_lock_back(tmp_path, https_fake, monkeypatch):
    # Every lock read is answered 1.5 s late: the release of the lock of a
    # sync cut off at the deadline is still under way when the run would end.
    fake, ws = s3_workspace(tmp_path, https_fake, monkeypatch,
                            [{"method": "GET", "path_prefix": "/team/locks/",
                              "responses": [{"store": True, "delay_ms": 1500}]}],
                            "terminationGracePeriodSeconds: 1\n")
    ws.add("a.yaml", command_asset("a", ["false"], ["sleep", "30"]))
    server = Server(tmp_path, serve_args(ws.resources))

    wait_until(lambda: lock_requests(fake, "PUT") or server.proc.poll() is not None)
    assert lock_requests(fake, "PUT"), "\n".join(server.log())
    time.sleep(1)  # the sync's stage runs
    log = signal_and_finish(server, signal.SIGINT, within=WAIT)
    assert "controller did not shut down within timeout, aborting" in log, log
    assert "failed to release sync lock" not in log, log
    assert "sync lock left behind" not in log, log
    assert lock_requests(fake, "DELETE"), log


def test_one_signal_ends_serve_while_a_bucket_lock_request_hangs_and_its_lock_is_given_back(
        tmp_path, https_fake, monkeypatch):
    # The lock's create is answered a minute late: the sync cut off at its
    # grace deadline still waits for it when the run ends; every other
    # request is answered at once.
    fake, server = server_with_a_hanging_lock_create(tmp_path, https_fake, monkeypatch, 60000, 2)
    sent = time.monotonic()
    server.proc.send_signal(signal.SIGINT)
    log, stdout = finish_cleanly(server)
    # The grace period, a few seconds, and the child's own 2 s of checks.
    assert time.monotonic() - sent < 15, log
    assert "controller did not shut down within timeout, aborting" in log, log
    # The hanging request keeps no thread alive.
    assert "after serve: threads=1 children=0" in stdout, stdout
    # The lock the unanswered create stored is given back by its owner.
    assert lock_requests(fake, "DELETE"), log
    assert "sync lock left behind" not in log, log
    assert "belongs to another execution" not in log, log


def test_a_bucket_listing_that_repeats_its_token_leaves_the_server_working(tmp_path, https_fake, monkeypatch):
    # Every listing of the bucket says more follow, with the token it gave
    # before: readiness cannot be restored, the server says why, starts
    # fresh and repairs drift, and one signal ends it.
    fake, ws = s3_workspace(tmp_path, https_fake, monkeypatch,
                            [{"method": "GET", "path": "/", "responses": [{"listing": "repeat"}]}])
    ws.add("a.yaml", command_asset("a", ["test", "-f", "a.done"], ["touch", "a.done"]))
    server = Server(tmp_path, serve_args(ws.resources))
    line = server.wait_for("failed to restore readiness, starting fresh")[0]
    assert "S3 listing of bucket bkt under prefix team/readiness/ repeats the continuation token" in line, line
    wait_until(lambda: (tmp_path / "a.done").exists() or server.proc.poll() is not None)
    assert (tmp_path / "a.done").exists(), "\n".join(server.log())
    signal_and_finish(server, signal.SIGINT)
    assert len([r for r in fake.requests() if r["method"] == "GET" and r["path_only"] == "/"]) == 2
