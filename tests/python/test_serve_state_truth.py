"""What a server records and holds to: one DuckDB query at a time per
server and a bounded wait for another process's file lock, halts that
hold until resumed, no sync after the stop signal, syncs that end during
the stop recorded, one state directory for the whole run."""

import json
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

import _tarv_core as core

from test_serve import (WAIT, Server, Workspace, command_asset, resource, serve_args, signal_and_finish,  # noqa: F401
                        stop_servers_left_running)


def sql_asset(name):
    return "---\n".join([
        resource("Conditions", name + "-ok",
                 "- type: SQL\n  name: answers\n  query: SELECT true\n  interval: 1s\n"),
        resource("Sync", name + "-fix", "  run:\n    type: Command\n    args: [touch, synced-%s]\n" % name),
        resource("Asset", name, "  connection: wh\n  onDrift:\n  - conditions: %s-ok\n    sync: %s-fix\n" % (name, name)),
    ])


# Evaluates every asset of the target every few tenths of a second until
# the file "stop" appears, printing each result that is not Ready.
EVALUATE_LOOP = r"""
import json, os, sys, time
import _tarv_core as core
rounds = 0
while not os.path.exists("stop"):
    time.sleep(0.3)
    for r in json.loads(core.evaluate_all("target", [], "other-cache")):
        if not r["ready"]:
            print("not ready: " + json.dumps(r), flush=True)
    rounds += 1
print("rounds %d" % rounds, flush=True)
"""


def test_duckdb_assets_of_one_connection_never_meet_the_file_lock(tmp_path):
    # Five assets on one DuckDB file, each in a component of its own, and a
    # second process querying the same file all along.
    ws = Workspace(tmp_path)
    subprocess.run(["duckdb", "w.duckdb", "CREATE TABLE t (id INTEGER)"], cwd=tmp_path, check=True,
                   stdout=subprocess.DEVNULL)
    ws.add("connection.yaml", resource("Connection", "wh", "  type: duckdb\n  path: w.duckdb\n"))
    names = ["a%d" % i for i in range(5)]
    for name in names:
        ws.add(name + ".yaml", sql_asset(name))
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("started controllers")
    other = subprocess.Popen([sys.executable, "-c", EVALUATE_LOOP], cwd=tmp_path, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        server.wait_for("evaluated", count=3 * len(names))
    finally:
        (tmp_path / "stop").write_text("")
        out, err = other.communicate(timeout=WAIT)
    log = signal_and_finish(server, signal.SIGINT)
    assert "Could not set lock" not in log, log
    assert "evaluation failed" not in log, log
    assert not list(tmp_path.glob("synced-*")), log
    assert other.returncode == 0, err
    assert "not ready" not in out, out
    assert "rounds 0" not in out, out


def marker_asset(name, marker):
    return command_asset(name, ["test", "-f", marker], ["touch", marker])


def ready_lines(server, asset):
    return [l for l in server.log() if "evaluated" in l and "asset=%s " % asset in l + " " and "ready=true" in l]


def wait_until(what, condition, server, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline or server.proc.poll() is not None:
            server.kill()
            raise AssertionError("%s did not happen; log:\n%s" % (what, "\n".join(server.log())))
        time.sleep(0.1)


def test_a_halt_holds_through_ready_evaluations_until_resumed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ws = Workspace(tmp_path)
    ws.add("m.yaml", marker_asset("m", "marker"))
    server = Server(tmp_path, serve_args(ws.resources))
    wait_until("a first repair", lambda: len(ready_lines(server, "m")) >= 1, server)

    assert core.serve_halt(str(tmp_path / "target")) == '["m"]'
    halted_at = len(server.log())
    seen = len(ready_lines(server, "m"))
    wait_until("three Ready evaluations", lambda: len(ready_lines(server, "m")) >= seen + 3, server)
    assert (ws.state / "suspended" / "m.json").exists(), "\n".join(server.log())

    # Drifted while halted: not repaired.
    (tmp_path / "marker").unlink()
    drifted = lambda: [l for l in server.log() if "asset=m" in l and "ready=false" in l]
    wait_until("three drifted evaluations", lambda: len(drifted()) >= 3, server)
    assert not (tmp_path / "marker").exists()
    assert not [l for l in server.log()[halted_at:] if "starting sync" in l], "\n".join(server.log())

    assert core.serve_resume(["m"]) == '["m"]'
    wait_until("the repair after the resume", lambda: (tmp_path / "marker").exists(), server)
    signal_and_finish(server, signal.SIGINT)


def test_sigint_during_a_lock_wait_starts_no_sync(tmp_path):
    ws = Workspace(tmp_path, "lockRetryIntervalSeconds: 600\nlockRetryMaxAttempts: 3\n")
    ws.add("m.yaml", marker_asset("m", "marker"))
    locks = ws.state / "locks"
    locks.mkdir()
    (locks / "m.lock").write_text(json.dumps(
        {"execution_id": "another-server", "acquired_at_epoch_secs": int(time.time()), "ttl_secs": 3600}))
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("lock held, waiting")
    log = signal_and_finish(server, signal.SIGINT)
    assert not (tmp_path / "marker").exists(), log
    assert "skipping sync, shutting down" in log, log
    with sqlite3.connect(ws.state / "logs.db") as db:
        rows = db.execute("SELECT stage, sync_type FROM sync_logs ORDER BY rowid").fetchall()
    assert rows == [("lock_retry_1", "waiting")], (rows, log)


def test_a_sync_ending_during_the_stop_is_recorded(tmp_path):
    ws = Workspace(tmp_path)
    ws.add("m.yaml", command_asset("m", ["test", "-f", "m/x"],
                                   ["sh", "-c", "touch begun; sleep 3; mkdir -p m; touch m/x"]))
    server = Server(tmp_path, serve_args(ws.resources))
    wait_until("the sync's start", lambda: (tmp_path / "begun").exists(), server)
    log = signal_and_finish(server, signal.SIGINT, within=30)
    assert (tmp_path / "m" / "x").exists(), log
    with sqlite3.connect(ws.state / "logs.db") as db:
        rows = db.execute("SELECT asset_name, stage, exit_code FROM sync_logs").fetchall()
    assert rows == [("m", "run", 0)], (rows, log)
    assert "sync completed" in log, log


def test_a_broken_configuration_mid_run_changes_no_state_directory(tmp_path):
    ws = Workspace(tmp_path)
    ws.add("m.yaml", marker_asset("m", "marker"))
    (tmp_path / "marker").write_text("")
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("evaluated")
    (tmp_path / "tarv.yaml").write_text("tarvDir: [not, a, path\n")
    seen = len(server.log())
    wait_until("three evaluations", lambda: sum("evaluated" in l for l in server.log()[seen:]) >= 3, server)
    signal_and_finish(server, signal.SIGINT)
    # The server's home is the test directory: nothing under ~/.tarv.
    assert not (tmp_path / ".tarv").exists(), sorted(str(p) for p in (tmp_path / ".tarv").rglob("*"))
    assert list((ws.state / "cache" / "evaluate").rglob("*.json"))


S3_HOST = "bkt.s3.eu-west-1.amazonaws.com"
BUCKET = "backend:\n  type: s3\n  bucket: bkt\n  region: eu-west-1\n  prefix: team\n"


def use_bucket(https_fake, monkeypatch):
    """The object-store fake as the bucket of this process and of the
    servers it starts."""
    fake = https_fake([S3_HOST], "object_store_fake.py")
    for name, value in dict(fake.env(), AWS_ACCESS_KEY_ID="AKIDFAKE", AWS_SECRET_ACCESS_KEY="fake-secret").items():
        monkeypatch.setenv(name, value)
    for name in ("AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_PROFILE"):
        monkeypatch.delenv(name, raising=False)
    return fake


# Two conditions (files "a" and "b"); the first sync removes "a", which
# leaves the asset worse than before (the server suspends it for that),
# every later one makes both files.
DEGRADING_SYNC = "if [ -f first-done ]; then touch a b; else touch first-done; rm -f a; fi"


def degrading_asset(name):
    return "---\n".join([
        resource("Conditions", name + "-ok",
                 "- type: Command\n  name: has-a\n  interval: 1s\n  run: [test, -f, a]\n"
                 "- type: Command\n  name: has-b\n  interval: 1s\n  run: [test, -f, b]\n"),
        resource("Sync", name + "-fix", "  run:\n    type: Command\n    args: [sh, -c, '%s']\n" % DEGRADING_SYNC),
        resource("Asset", name, "  onDrift:\n  - conditions: %s-ok\n    sync: %s-fix\n" % (name, name)),
    ])


def suspension(asset):
    record = json.loads(core.asset_status("target", [asset]))["assets"][0]
    return record.get("suspended")


@pytest.mark.parametrize("backend", ["local", "bucket"])
def test_a_halt_over_the_servers_own_suspension_holds_until_resumed(tmp_path, monkeypatch, https_fake, backend):
    # The server's suspension, made in the configured store, is what halt,
    # asset_status and resume see; halt writes over it, so a Ready
    # evaluation no longer lifts it.
    monkeypatch.chdir(tmp_path)
    ws = Workspace(tmp_path, BUCKET if backend == "bucket" else "")
    if backend == "bucket":
        use_bucket(https_fake, monkeypatch)
    ws.add("m.yaml", degrading_asset("m"))
    (tmp_path / "a").write_text("")
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("asset suspended")
    assert suspension("m")["reason"].startswith("degradation after sync"), "\n".join(server.log())

    assert core.serve_halt("target") == '["m"]'
    halted_at = len(server.log())
    seen = len(ready_lines(server, "m"))
    assert suspension("m")["reason"] == "manual halt"
    # Ready while halted: the halt stays.
    (tmp_path / "a").write_text("")
    (tmp_path / "b").write_text("")
    wait_until("three Ready evaluations", lambda: len(ready_lines(server, "m")) >= seen + 3, server)
    assert suspension("m")["reason"] == "manual halt", "\n".join(server.log())
    # Drifted while halted: not synced.
    (tmp_path / "b").unlink()
    drifted = lambda: [l for l in server.log()[halted_at:] if "asset=m" in l and "ready=false" in l]
    wait_until("three drifted evaluations", lambda: len(drifted()) >= 3, server)
    assert not (tmp_path / "b").exists()
    assert not [l for l in server.log()[halted_at:] if "starting sync" in l], "\n".join(server.log())
    if backend == "bucket":
        assert not (ws.state / "suspended").exists()

    assert core.serve_resume(["m"]) == '["m"]'
    assert suspension("m") is None
    wait_until("the repair after the resume", lambda: (tmp_path / "b").exists(), server)
    signal_and_finish(server, signal.SIGINT)


def test_a_halt_written_while_the_server_lifts_its_own_suspension_stays(tmp_path, monkeypatch, https_fake):
    # The server reads its own suspension, finds the asset Ready and lifts
    # it; a halt written over the record between that read and the delete
    # must stay. The bucket answers the server's read late, and the halt
    # is written meanwhile.
    monkeypatch.chdir(tmp_path)
    ws = Workspace(tmp_path, BUCKET)
    fake = use_bucket(https_fake, monkeypatch)
    ws.add("m.yaml", degrading_asset("m"))
    (tmp_path / "a").write_text("")
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("asset suspended")
    assert suspension("m")["reason"].startswith("degradation after sync"), "\n".join(server.log())

    fake.script([{"method": "GET", "path": "/team/suspended/m.json",
                  "responses": [{"store": True, "delay_ms": 6000}]}])
    seen = len(fake.requests())
    (tmp_path / "a").write_text("")
    (tmp_path / "b").write_text("")
    reads = lambda: [r for r in fake.requests()[seen:]
                     if r["method"] == "GET" and r["path"] == "/team/suspended/m.json"]
    wait_until("the server's read of its suspension", reads, server)
    fake.script([])
    assert core.serve_halt("target") == '["m"]'
    halted = len(fake.requests())
    # What the server does with the record once the late answer is in.
    wait_until("the server's next request for the record", lambda: [
        r for r in fake.requests()[halted:] if r["path"] == "/team/suspended/m.json"], server)
    seen = len(ready_lines(server, "m"))
    wait_until("three more Ready evaluations", lambda: len(ready_lines(server, "m")) >= seen + 3, server)
    log = signal_and_finish(server, signal.SIGINT)
    assert (suspension("m") or {}).get("reason") == "manual halt", log
    assert "suspension changed since it was read, left in place" in log, log
    assert "auto-unsuspending" not in log, log
    assert not [r for r in fake.requests() if r["method"] == "DELETE" and "/suspended/" in r["path"]], log


def test_a_halt_holds_for_a_sync_waiting_for_another_owners_lock(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ws = Workspace(tmp_path, "lockRetryIntervalSeconds: 1\nlockRetryMaxAttempts: 60\n")
    # The sync notes when it starts.
    ws.add("m.yaml", command_asset("m", ["test", "-f", "marker"], ["sh", "-c", "date +%s.%N >> started; touch marker"]))
    locks = ws.state / "locks"
    locks.mkdir()
    lock_ttl = 6
    (locks / "m.lock").write_text(json.dumps(
        {"execution_id": "another-server", "acquired_at_epoch_secs": int(time.time()), "ttl_secs": lock_ttl}))
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("lock held, waiting")
    assert core.serve_halt(str(tmp_path / "target")) == '["m"]'
    halted = time.time()
    # Past the other owner's lock: the waiting sync takes it, then finds
    # the halt and gives up.
    wait_until("the end of the sync's wait",
               lambda: (tmp_path / "started").exists()
               or any("skipping sync, asset suspended" in l for l in server.log()), server)
    log = signal_and_finish(server, signal.SIGINT)
    started = (tmp_path / "started").read_text().split() if (tmp_path / "started").exists() else []
    assert not [t for t in started if float(t) >= halted], log
    assert not (tmp_path / "marker").exists(), log
    assert not (locks / "m.lock").exists(), log  # given back
    with sqlite3.connect(ws.state / "logs.db") as db:
        types = {t for (t,) in db.execute("SELECT sync_type FROM sync_logs")}
    assert types <= {"waiting"}, (types, log)
