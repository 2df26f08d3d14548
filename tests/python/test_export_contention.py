"""The log export next to other exports and a busy log database: several
hosts exporting into one dataset, a server writing while a large backlog
goes out, and a table whose export lock another process holds."""

import fcntl
import json
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _tarv_core as core
from child_signals import AS_AT_A_TERMINAL

WAIT = 120  # seconds allowed for anything expected to finish


def make_project(root, warehouse, rows=()):
    """A project in `root` exporting into the DuckDB file `warehouse`, its
    log database holding evaluate_logs rows with the given ids."""
    state = root / "state"
    core.init_workspace(str(root), str(state))
    (root / "tarv.yaml").write_text("tarvDir: %s\nexport:\n  connection: wh\n  dataset: main\n" % state)
    (root / "resources" / "connection.yaml").write_text(
        "apiVersion: tarv.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: wh\n"
        "spec:\n  type: duckdb\n  path: %s\n" % warehouse)
    db = sqlite3.connect(str(state / "logs.db"))
    db.executemany("INSERT INTO evaluate_logs VALUES (?,'c','a','SQL','2024-01-01T00:00:00Z',"
                   "'2024-01-01T00:00:01Z','Ready','','2024-01-01')", [(r,) for r in rows])
    db.execute("INSERT INTO sync_logs VALUES ('x-%s','run','a','sync','s','f',0,NULL,NULL,'2024-01-01')" % root.name)
    db.commit()
    db.close()
    return state


def warehouse_rows(warehouse, sql):
    out = subprocess.run(["duckdb", str(warehouse), sql, "-json"], capture_output=True, text=True, check=True)
    return json.loads(out.stdout) if out.stdout.strip() else []


def hold_table_lock(state, table):
    """Takes the export lock of `table` as another export would; close the
    returned file to let it go."""
    (state / "watermarks").mkdir(exist_ok=True)
    f = open(state / "watermarks" / (table + ".lock"), "a")
    fcntl.flock(f, fcntl.LOCK_EX)
    return f


def child(root, code, env=None):
    """An interpreter running `code` in `root`, its output piped, its log
    at level info without colours; Ctrl-C raises KeyboardInterrupt in it."""
    full = "%simport os, sys, time\nimport _tarv_core as core\nos.chdir(%r)\n%s" % (
        AS_AT_A_TERMINAL, str(root), textwrap.dedent(code))
    return subprocess.Popen([sys.executable, "-c", full], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=dict(os.environ, NO_COLOR="1", TARV_LOG_LEVEL="info", **(env or {})))


def kill_if_running(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def wait_for_file(path, proc):
    deadline = time.monotonic() + WAIT
    while not path.exists():
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "%s never appeared" % path
        time.sleep(0.05)


# A duckdb that runs the real tool one call at a time and, when HOLD names
# a path, stops after a staging load until that path with ".go" exists
# (having made it with ".loaded"): another export can then run between
# this export's load and its merge.
DELAYED_DUCKDB = r"""#!%s
import fcntl, os, subprocess, sys, time
with open(os.environ["DUCKDB_SERIAL"], "a") as serial:
    fcntl.flock(serial, fcntl.LOCK_EX)
    rc = subprocess.call([os.environ["DUCKDB_REAL"]] + sys.argv[1:])
hold = os.environ.get("HOLD")
if hold and any("read_json" in a for a in sys.argv[1:]):
    open(hold + ".loaded", "w").close()
    while not os.path.exists(hold + ".go"):
        time.sleep(0.05)
sys.exit(rc)
"""


def test_two_hosts_exporting_into_one_dataset_each_land_their_own_rows(tmp_path):
    warehouse = tmp_path / "shared.duckdb"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    wrapper = bin_dir / "duckdb"
    wrapper.write_text(DELAYED_DUCKDB % sys.executable)
    wrapper.chmod(0o755)
    env = {"PATH": "%s:%s" % (bin_dir, os.environ["PATH"]), "DUCKDB_REAL": shutil.which("duckdb"),
           "DUCKDB_SERIAL": str(tmp_path / "serial")}
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    state_a = make_project(tmp_path / "a", warehouse, ["a1", "a2", "a3"])
    state_b = make_project(tmp_path / "b", warehouse, ["b1", "b2"])
    export = "print(core.export_logs(select='evaluate_logs'))"

    hold = tmp_path / "hold"
    first = child(tmp_path / "a", export, dict(env, HOLD=str(hold)))
    second = None
    try:
        wait_for_file(tmp_path / "hold.loaded", first)
        # The second host loads, merges and finishes while the first one
        # sits between its load and its merge.
        second = child(tmp_path / "b", export, env)
        out_b, err_b = second.communicate(timeout=WAIT)
        (tmp_path / "hold.go").touch()
        out_a, err_a = first.communicate(timeout=WAIT)
    finally:
        for proc in (first, second):
            if proc:
                kill_if_running(proc)
    assert first.returncode == 0 and second.returncode == 0, err_a + err_b
    assert json.loads(out_a) == [{"table": "evaluate_logs", "rows_exported": 3}]
    assert json.loads(out_b) == [{"table": "evaluate_logs", "rows_exported": 2}]
    rows = warehouse_rows(warehouse, "SELECT evaluation_id AS id, count(*) AS n FROM main.evaluate_logs "
                                     "GROUP BY evaluation_id ORDER BY evaluation_id")
    assert rows == [{"id": i, "n": 1} for i in ["a1", "a2", "a3", "b1", "b2"]]
    # No staging table is left behind.
    assert warehouse_rows(warehouse, "SELECT count(*) AS n FROM information_schema.tables "
                                     "WHERE table_name LIKE '%staging%'") == [{"n": 0}]
    for state in (state_a, state_b):
        db = sqlite3.connect(str(state / "logs.db"))
        (last,) = db.execute("SELECT max(rowid) FROM evaluate_logs").fetchone()
        db.close()
        assert (state / "watermarks" / "evaluate_logs.json").read_text() == '{"last_rowid":%d}' % last


# A server's log writer: one row every 10 ms into sync_evaluations, each
# its own transaction, until STOP exists; prints the rows written, the
# failed writes and the longest write in seconds. What is timed is the
# wait for the database, so the writer's commits skip the disk flush,
# whose time on a busy machine says nothing about the export.
WRITER = r"""
import os, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=5, isolation_level=None)
db.execute("PRAGMA synchronous=OFF")
written = failed = 0
worst = 0.0
while not os.path.exists(sys.argv[2]):
    start = time.monotonic()
    try:
        db.execute("INSERT INTO sync_evaluations VALUES (?, 'w')", ("w%d" % written,))
        written += 1
    except sqlite3.Error as e:
        failed += 1
        print(e, file=sys.stderr, flush=True)
    worst = max(worst, time.monotonic() - start)
    if written == 1:
        print("writing", file=sys.stderr, flush=True)
    time.sleep(0.01)
print(written, failed, worst, flush=True)
"""

BACKLOG = 1_000_000


def test_a_large_export_does_not_hold_up_a_writer_or_lose_its_rows(tmp_path, monkeypatch):
    state = make_project(tmp_path, tmp_path / "w.duckdb")
    db = sqlite3.connect(str(state / "logs.db"))
    db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
               "INSERT INTO sync_evaluations SELECT 'x' || i, 'e' || i FROM n" % BACKLOG)
    db.commit()
    stop = tmp_path / "stop"
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(state / "logs.db"), str(stop)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert writer.stderr.readline() == "writing\n"
        monkeypatch.chdir(tmp_path)
        results = json.loads(core.export_logs(select="sync_evaluations"))
        stop.touch()
        out, err = writer.communicate(timeout=WAIT)
    finally:
        kill_if_running(writer)
    written, failed, worst = out.split()
    assert int(failed) == 0, err
    assert float(worst) < 0.1
    exported = results[0]["rows_exported"]
    assert exported >= BACKLOG
    (total,) = db.execute("SELECT count(*) FROM sync_evaluations").fetchone()
    db.close()
    assert total == BACKLOG + int(written)
    # Every row is either in the warehouse or still pending.
    pending = json.loads(core.export_dry_run("sync_evaluations"))[0]["count"]
    assert exported + pending == total
    assert warehouse_rows(tmp_path / "w.duckdb", "SELECT count(*) AS n FROM main.sync_evaluations") == [
        {"n": exported}]


# export_logs of one table in a child: "finished" or "interrupted".
EXPORT_UNTIL_INTERRUPTED = """
    try:
        core.export_logs(select=%r)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
"""


def test_ctrl_c_ends_export_logs_waiting_for_a_held_table(tmp_path):
    state = make_project(tmp_path, tmp_path / "w.duckdb", ["e1"])
    held = hold_table_lock(state, "evaluate_logs")
    proc = child(tmp_path, EXPORT_UNTIL_INTERRUPTED % "evaluate_logs")
    lines = []

    def read():
        for line in proc.stderr:
            lines.append(line)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + WAIT
        while not any("export: waiting for another export of the table" in line for line in list(lines)):
            assert proc.poll() is None, lines
            assert time.monotonic() < deadline, "the export never waited for the lock"
            time.sleep(0.05)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=WAIT)
        took = time.monotonic() - sent
        out = proc.stdout.read()
        reader.join(WAIT)
    finally:
        kill_if_running(proc)
        held.close()
    assert proc.returncode == 0, lines
    assert out == "interrupted\n"
    assert took < 3  # about 0.1 s plus the interpreter's exit
    assert not (state / "watermarks" / "evaluate_logs.json").exists()


def extraction_started(tmpdir):
    """Whether an export is writing a non-empty extraction file under `tmpdir`."""
    for path in tmpdir.rglob("*.jsonl"):
        try:
            if path.stat().st_size > 0:
                return True
        except FileNotFoundError:
            pass
    return False


EXTRACTION_BACKLOG = 4_000_000


def test_ctrl_c_during_the_extraction_of_a_large_backlog_ends_export_logs(tmp_path):
    state = make_project(tmp_path, tmp_path / "w.duckdb")
    db = sqlite3.connect(str(state / "logs.db"))
    db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
               "INSERT INTO sync_evaluations SELECT 'x' || i, 'e' || i FROM n" % EXTRACTION_BACKLOG)
    db.commit()
    db.close()
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir(mode=0o700)
    proc = child(tmp_path, EXPORT_UNTIL_INTERRUPTED % "sync_evaluations", {"TMPDIR": str(tmpdir)})
    try:
        deadline = time.monotonic() + WAIT
        while not extraction_started(tmpdir):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the extraction never started"
            time.sleep(0.01)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=WAIT)
        took = time.monotonic() - sent
    finally:
        kill_if_running(proc)
    assert proc.returncode == 0, err
    assert out == "interrupted\n"
    assert took < 3  # the extraction of the whole backlog takes longer
    assert list(tmpdir.iterdir()) == []  # the working directory and its file are gone
    assert not (state / "watermarks" / "sync_evaluations.json").exists()
    assert warehouse_rows(tmp_path / "w.duckdb", "SELECT count(*) AS n FROM information_schema.tables") == [
        {"n": 0}]


def test_try_export_skips_a_held_table_at_once(tmp_path):
    state = make_project(tmp_path, tmp_path / "w.duckdb", ["e1"])
    held = hold_table_lock(state, "evaluate_logs")
    try:
        proc = child(tmp_path, """
            start = time.monotonic()
            core.try_export()
            print(time.monotonic() - start)
        """)
        out, err = proc.communicate(timeout=WAIT)
    finally:
        kill_if_running(proc)
        held.close()
    assert proc.returncode == 0, err
    assert float(out) < 30  # a held lock no longer holds it up
    skipped = [line for line in err.splitlines() if "export: table is locked by another export, skipped" in line]
    assert len(skipped) == 1 and "table=evaluate_logs" in skipped[0], err
    assert "table=sync_logs rows=1" in err
    assert (state / "watermarks" / "_last_export_time").exists()
    assert not (state / "watermarks" / "evaluate_logs.json").exists()
    assert (state / "watermarks" / "sync_logs.json").read_text() == '{"last_rowid":1}'


@pytest.mark.parametrize("kind", ["missing", "file"])
def test_export_with_an_unusable_tmpdir(tmp_path, kind):
    state = make_project(tmp_path, tmp_path / "w.duckdb", ["e1"])
    tmpdir = tmp_path / "tmp" / "deeper"
    if kind == "file":
        tmpdir.parent.mkdir()
        tmpdir.write_text("")
    proc = child(tmp_path, "print(core.export_logs(select='evaluate_logs'))", {"TMPDIR": str(tmpdir)})
    out, err = proc.communicate(timeout=WAIT)
    assert proc.returncode == 0, err
    assert json.loads(out) == [{"table": "evaluate_logs", "rows_exported": 1}]
    if kind == "missing":
        assert stat.S_IMODE(tmpdir.stat().st_mode) == 0o700
        assert list(tmpdir.iterdir()) == []  # the private directory went with the call
    assert (state / "watermarks" / "evaluate_logs.json").read_text() == '{"last_rowid":1}'
