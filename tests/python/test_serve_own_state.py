"""Failures of the server's own state (lock, suspension and cache stores
that cannot be written or cannot answer) are not the asset's: they hold a
sync back or let it through as the store's answer warrants, count no sync
failure, suspend nothing, and are made good once the store works again.

Denied writes are real: when the tests run as root the server runs as the
user nobody on a workspace of its own, so that a directory without write
permission stops it."""

import json
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import _tarv_core
from child_signals import AS_AT_A_TERMINAL
from test_serve import (CHILD, STARTED, WAIT, Server, Workspace, command_asset, resource, serve_args,  # noqa: F401
                        signal_and_finish, stamp, stop_servers_left_running)
from test_serve_state_truth import DEGRADING_SYNC, degrading_asset, wait_until

S3_HOST = "bkt.s3.eu-west-1.amazonaws.com"
NOBODY = 65534
AWS_SETTINGS = ("AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_PROFILE")


class OwnServer(Server):
    """serve in a child interpreter as test_serve.Server runs it (its
    signal handling set first), with `env_extra` in its environment and,
    when `as_nobody` and this process is root, as the user nobody."""

    def __init__(self, root, env_extra=None, as_nobody=False, project_dir=None, child=CHILD):
        env = dict(os.environ, HOME=str(root), NO_COLOR="1", TARV_LOG_LEVEL="info")
        for name in AWS_SETTINGS:
            env.pop(name, None)
        env.update(env_extra or {})
        # The module is found from whatever working directory.
        module_dir = os.path.dirname(os.path.abspath(_tarv_core.__file__))
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH", "")]))
        args = tuple(serve_args(root / "resources", project_dir=project_dir))
        code = "%sARGS = %r\n%s" % (AS_AT_A_TERMINAL, args, child)
        command = [sys.executable, "-c", code]
        if as_nobody and os.geteuid() == 0:
            command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + command
        self.proc = subprocess.Popen(command, cwd=root, env=env, text=True, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        STARTED.append(self.proc)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()


@pytest.fixture
def own_dir():
    """A workspace directory the server may write as nobody (pytest's
    temporary directories are root's alone)."""
    root = tempfile.mkdtemp(prefix="tarv-own-state-", dir="/tmp")
    os.chmod(root, 0o755)
    yield pathlib.Path(root)
    shutil.rmtree(root, ignore_errors=True)


def give_to_nobody(root):
    if os.geteuid() != 0:
        return
    for dirpath, dirnames, filenames in os.walk(root):
        os.chown(dirpath, NOBODY, NOBODY)
        for name in filenames:
            os.chown(os.path.join(dirpath, name), NOBODY, NOBODY)


def lines_with(server, *texts):
    return [line for line in server.log() if all(t in line for t in texts)]


def bucket_workspace(root, https_fake):
    fake = https_fake([S3_HOST], "object_store_fake.py")
    env = dict(fake.env(), AWS_ACCESS_KEY_ID="AKIDFAKE", AWS_SECRET_ACCESS_KEY="fake-secret")
    ws = Workspace(root, "backend:\n  type: s3\n  bucket: bkt\n  region: eu-west-1\n  prefix: team\n")
    return ws, fake, env


def test_a_suspension_check_that_fails_syncs_nothing_and_warns_once(tmp_path, https_fake):
    ws, fake, env = bucket_workspace(tmp_path, https_fake)
    ws.add("m.yaml", command_asset("m", ["test", "-f", "marker"], ["touch", "marker"]))
    fake.script([{"method": "HEAD", "path_prefix": "/team/suspended/",
                  "responses": [{"status": 503, "body": "Slow Down"}]}])
    server = OwnServer(tmp_path, env)
    wait_until("three drifted evaluations", lambda: len(lines_with(server, "asset=m", "ready=false")) >= 3, server)
    assert "starting sync" not in "\n".join(server.log())
    assert not (tmp_path / "marker").exists()
    warned = lines_with(server, "cannot tell whether the asset is suspended, no sync for now")
    assert len(warned) == 1, "\n".join(server.log())
    assert "asset=m" in warned[0] and "503" in warned[0]

    # The store answers again: the next evaluation asks it and syncs.
    fake.script([])
    wait_until("the repair", lambda: (tmp_path / "marker").exists(), server)
    signal_and_finish(server, signal.SIGINT)


def two_conditions_asset(name):
    """Ready while both "first" and "second" exist; its sync makes both."""
    checks = "".join("- type: Command\n  name: %s\n  interval: 1s\n  run: [test, -f, %s]\n" % (c, c)
                     for c in ("first", "second"))
    return "---\n".join([
        resource("Conditions", name + "-ok", checks),
        resource("Sync", name + "-fix", "  run:\n    type: Command\n    args: [touch, first, second]\n"),
        resource("Asset", name, "  onDrift:\n  - conditions: %s-ok\n    sync: %s-fix\n" % (name, name)),
    ])


def test_a_failed_lock_request_and_a_condition_broken_meanwhile_suspend_nothing(tmp_path, https_fake):
    ws, fake, env = bucket_workspace(tmp_path, https_fake)
    ws.add("m.yaml", two_conditions_asset("m"))
    (tmp_path / "first").touch()  # one Ready condition of two
    # Every lock request fails, slowly enough for the test to break the
    # first condition while it is under way.
    fake.script([{"method": "PUT", "path_prefix": "/team/locks/",
                  "responses": [{"status": 503, "body": "Slow Down", "delay_ms": 3000}]}])
    server = OwnServer(tmp_path, env)
    server.wait_for("starting sync")
    (tmp_path / "first").unlink()
    server.wait_for("skipping sync, lock store failed")
    seen = len(server.log())
    wait_until("three evaluations after the sync", lambda: sum(
        "asset=m" in line and "ready=false" in line for line in server.log()[seen:]) >= 3, server)
    log = signal_and_finish(server, signal.SIGINT)
    assert "suspended" not in log.replace("cannot tell whether the asset is suspended", ""), log
    assert "sync failed" not in log, log
    assert not [r for r in fake.requests() if r["method"] == "PUT" and "/suspended/" in r["path"]]


def marker_workspace(root, sync_args, config=""):
    ws = Workspace(root, config)
    ws.add("m.yaml", command_asset("m", ["test", "-f", "marker"], sync_args))
    return ws


def test_a_lock_whose_release_failed_is_released_later_and_the_asset_syncs_again_at_once(own_dir):
    # A lock left behind would hold the next sync for ten minutes.
    ws = marker_workspace(own_dir, ["sh", "-c", "touch started; while [ ! -f go ]; do sleep 0.1; done; touch marker"],
                          "lockRetryIntervalSeconds: 600\nlockRetryMaxAttempts: 2\n")
    locks = ws.state / "locks"
    locks.mkdir()
    give_to_nobody(own_dir)
    server = OwnServer(own_dir, as_nobody=True)
    wait_until("the sync's start", lambda: (own_dir / "started").exists(), server)
    locks.chmod(0o555)
    try:
        (own_dir / "go").touch()
        server.wait_for("failed to release sync lock")
        assert (locks / "m.lock").exists()
        wait_until("the repair", lambda: (own_dir / "marker").exists(), server)
    finally:
        locks.chmod(0o755)
    server.wait_for("released sync lock after an earlier failure")
    assert not (locks / "m.lock").exists()

    (own_dir / "marker").unlink()
    wait_until("the second repair", lambda: (own_dir / "marker").exists(), server, timeout=30)
    log = signal_and_finish(server, signal.SIGINT)
    assert "lock held, waiting" not in log, log
    assert len(lines_with(server, "released sync lock after an earlier failure", "asset_name=m")) == 1, log
    assert os.listdir(locks) == [] or set(os.listdir(locks)) == {".lock-guard"}


def test_an_unwritable_lock_directory_suspends_nothing_and_the_asset_is_repaired_soon_after(own_dir):
    ws = marker_workspace(own_dir, ["touch", "marker"])
    locks = ws.state / "locks"
    locks.mkdir()
    give_to_nobody(own_dir)
    locks.chmod(0o555)
    try:
        server = OwnServer(own_dir, as_nobody=True)
        server.wait_for("skipping sync, lock store failed")
        # Its hold-back is that of a lock skip: the next evaluations ask
        # for no sync and nothing counts as a failure.
        seen = len(server.log())
        wait_until("three drifted evaluations", lambda: sum(
            "asset=m" in line and "ready=false" in line for line in server.log()[seen:]) >= 3, server)
    finally:
        locks.chmod(0o755)
    writable_at = time.monotonic()
    wait_until("the repair", lambda: (own_dir / "marker").exists(), server)
    # Within the hold-back of one lock skip (30 s) and an evaluation.
    assert time.monotonic() - writable_at < 45
    log = signal_and_finish(server, signal.SIGINT)
    assert "sync failed" not in log, log
    assert "suspended" not in log, log
    assert not (ws.state / "suspended").exists() or os.listdir(ws.state / "suspended") == []


def test_an_unwritable_evaluation_cache_runs_no_sync_for_a_ready_asset(tmp_path):
    ws = marker_workspace(tmp_path, ["touch", "synced"])
    (tmp_path / "marker").touch()
    # Whoever runs it, nothing can be written below a regular file.
    (ws.state / "cache").mkdir()
    (ws.state / "cache" / "evaluate").write_text("not a directory")
    server = OwnServer(tmp_path)
    wait_until("three Ready evaluations", lambda: len(lines_with(server, "asset=m", "ready=true")) >= 3, server)
    log = signal_and_finish(server, signal.SIGINT)
    assert "failed to write evaluation cache" in log, log
    assert "evaluation failed" not in log, log
    assert "starting sync" not in log, log
    assert not (tmp_path / "synced").exists()
    assert stat.S_ISREG((ws.state / "cache" / "evaluate").stat().st_mode)


TWO_RUNS = r"""
import sys
import _tarv_core as core
for run in (1, 2):
    core.serve(*ARGS)
    print("serve run %d returned" % run, file=sys.stderr, flush=True)
"""


@pytest.mark.parametrize("names", ["ab", "b"])
def test_a_broken_evaluation_cache_warns_once_in_each_run_and_a_healthy_one_says_nothing(tmp_path, names):
    # b's cache file cannot be replaced, a's can: a's writes say nothing of
    # b's, and a second run in the same interpreter warns of b afresh.
    ws = Workspace(tmp_path)
    for name in names:
        ws.add(name + ".yaml", command_asset(name, ["true"], ["true"]))
    (ws.state / "cache" / "evaluate" / "b.json").mkdir(parents=True)
    (ws.state / "cache" / "evaluate" / "b.json" / "inside").write_text("x")
    server = OwnServer(tmp_path, child=TWO_RUNS)
    for run in (1, 2):
        wait_until("three Ready evaluations of each asset in run %d" % run,
                   lambda: all(len(lines_with(server, "asset=" + name, "ready=true")) >= 3 * run for name in names),
                   server)
        server.proc.send_signal(signal.SIGINT)
        server.wait_for("serve run %d returned" % run)
    code, _ = server.finish()
    log = "\n".join(server.log())
    assert code == 0, log
    warned = lines_with(server, "failed to write evaluation cache")
    assert len(warned) == 2 and all("asset=b" in line for line in warned), log
    assert lines_with(server, "written again") == [], log
    assert (ws.state / "cache" / "evaluate" / "a.json").is_file() == ("a" in names)


def test_a_suspension_that_cannot_be_written_holds_and_is_stored_and_announced_later(own_dir, https_fake):
    slack = https_fake(["slack.com"])
    slack.script([{"method": "POST", "path": "/api/chat.postMessage",
                   "responses": [{"status": 200, "json": {"ok": True, "ts": "1.0"}}]}])
    ca = own_dir / "ca.pem"  # where the user nobody can read it
    shutil.copy(slack.ca, ca)
    ca.chmod(0o644)
    ws = marker_workspace(own_dir, ["sh", "-c", "echo run >> runs; exit 1"],
                          "notify:\n  slack:\n    channel: '#ops'\n")
    suspended = ws.state / "suspended"
    suspended.mkdir()
    give_to_nobody(own_dir)
    suspended.chmod(0o555)
    env = dict(slack.env(), SSL_CERT_FILE=str(ca), SLACK_BOT_TOKEN="xoxb-test")
    runs = lambda: (own_dir / "runs").read_text().split() if (own_dir / "runs").exists() else []
    notices = lambda: [r for r in slack.requests() if "suspended" in r.get("body", "")]
    try:
        server = OwnServer(own_dir, env, as_nobody=True, project_dir=str(own_dir))
        # The third failure comes after the back-offs of the first two
        # (30 s and 60 s).
        server.wait_for("failed to write suspended flag", timeout=240)
        assert len(runs()) == 3, "\n".join(server.log())
        seen = len(server.log())
        wait_until("five drifted evaluations", lambda: sum(
            "asset=m" in line and "ready=false" in line for line in server.log()[seen:]) >= 5, server)
        assert not notices()
    finally:
        suspended.chmod(0o755)
    wait_until("the record", lambda: (suspended / "m.json").exists(), server, timeout=30)
    wait_until("the notice", notices, server, timeout=30)
    seen = len(server.log())
    wait_until("five more drifted evaluations", lambda: sum(
        "asset=m" in line and "ready=false" in line for line in server.log()[seen:]) >= 5, server)
    log = signal_and_finish(server, signal.SIGINT)
    assert len(runs()) == 3, log
    assert len(lines_with(server, "failed to write suspended flag")) == 1, log
    assert len(lines_with(server, "asset suspended", "asset=m")) == 1, log
    record = json.loads((suspended / "m.json").read_text())
    assert record["reason"] == "3 consecutive sync failures"
    assert record["execution_id"]
    assert len(notices()) == 1, slack.requests()
    assert "3 consecutive sync failures" in notices()[0]["body"]


def degrading_asset_below(name, upstream):
    """test_serve_state_truth's degrading asset, downstream of `upstream`."""
    return degrading_asset(name).replace("  onDrift:", "  upstreams: [%s]\n  onDrift:" % upstream)


def test_a_suspension_the_bucket_refuses_slowly_holds_up_no_evaluation_of_its_controller(tmp_path, https_fake):
    # `m`, downstream of `up` (one controller), degrades and is suspended;
    # every write of its record, the first one included, is answered 503
    # after 6 s, longer than the pause between two writes. `up` (1 s
    # interval) is evaluated every second all the same, from the moment
    # `m` degrades on.
    ws, fake, env = bucket_workspace(tmp_path, https_fake)
    ws.add("up.yaml", command_asset("up", ["true"], ["true"]))
    # A first run leaves `up` known Ready: the next one evaluates `m`
    # before its first sync, so that sync is checked and found degrading.
    first = OwnServer(tmp_path, env)
    first.wait_for("ready=true")
    signal_and_finish(first, signal.SIGINT)
    ws.add("m.yaml", degrading_asset_below("m", "up"))
    (tmp_path / "a").write_text("")
    record = "/team/suspended/m.json"
    fake.script([{"method": "PUT", "path": record,
                  "responses": [{"status": 503, "body": "Slow Down", "delay_ms": 6000}]}])
    writes = lambda: [r for r in fake.requests() if r["method"] == "PUT" and r["path"] == record]
    server = OwnServer(tmp_path, env)
    synced = lambda: lines_with(server, "sync completed", "asset=m")
    wait_until("the sync of m", synced, server)
    server.wait_for("failed to write suspended flag")
    wait_until("the first write again", lambda: len(writes()) >= 2, server)
    seen = len(server.log())
    window = 24
    time.sleep(window)
    end = time.time()
    lines = server.log()
    log = signal_and_finish(server, signal.SIGINT)
    up = lambda line: "evaluated" in line and "asset=up " in line + " "
    assert len([line for line in lines[seen:] if up(line)]) >= window // 3, log
    # From the check that suspends `m` on (its first write included),
    # no wait for the bucket comes between two evaluations of `up`.
    since = stamp(synced()[0])
    times = [since] + [stamp(line) for line in lines if up(line) and stamp(line) >= since] + [end]
    gaps = [later - earlier for earlier, later in zip(times, times[1:])]
    assert max(gaps) < 5, (gaps, log)
    # The write was tried again all along, and the suspension held.
    assert len(writes()) >= 3, (writes(), log)
    assert len(lines_with(server, "starting sync", "asset=m")) == 1, log
    assert len(lines_with(server, "failed to write suspended flag")) == 1, log
    assert not lines_with(server, "asset suspended"), log


def waiting_command(go, then):
    """A shell line that waits for the file `go` (polled, no time bound
    of its own) and then runs `then`."""
    return "while [ ! -f %s ]; do sleep 0.1; done; %s" % (go, then)


def sh(name, line, interval="1s"):
    return "- type: Command\n  name: %s\n  interval: %s\n  run: [sh, -c, '%s']\n" % (name, interval, line)


def test_a_sync_queued_before_a_suspension_is_decided_does_not_start_while_its_record_is_unstored(tmp_path,
                                                                                                   https_fake):
    # One slot for syncs. `m`'s first sync degrades it; `x` takes the slot
    # as that sync ends; while `m`'s check after the sync runs, its
    # upstream `up` turns Ready, which queues a second sync of `m`; the
    # check then suspends `m`, whose record the bucket refuses. When `x`
    # gives the slot back, the queued sync of `m` must not start. Each step
    # waits for the one before (files the test creates as the log shows
    # it), not for a time.
    ws, fake, env = bucket_workspace(tmp_path, https_fake)
    (tmp_path / "tarv.yaml").write_text((tmp_path / "tarv.yaml").read_text() + "maxSyncConcurrency: 1\n")
    ws.add("up.yaml", "---\n".join([
        resource("Conditions", "up-ok", sh("has-up", "test -f up-ok")),
        resource("Sync", "up-fix", "  run:\n    type: Command\n    args: [\"true\"]\n"),
        resource("Asset", "up", "  autoSync: false\n  onDrift:\n  - conditions: up-ok\n    sync: up-fix\n"),
    ]))
    # A first run leaves `up` known Ready: the next one evaluates `m`
    # before its first sync, so that sync is checked.
    (tmp_path / "up-ok").write_text("")
    first = OwnServer(tmp_path, env)
    first.wait_for("ready=true")
    signal_and_finish(first, signal.SIGINT)
    ws.add("x.yaml", "---\n".join([
        resource("Conditions", "x-ok", sh("has-x", waiting_command("m-started", "test -f x-ok"))),
        resource("Sync", "x-fix", "  run:\n    type: Command\n    args: [sh, -c, '%s']\n"
                 % waiting_command("x-go", "touch x-ok")),
        resource("Asset", "x", "  upstreams: [up]\n  onDrift:\n  - conditions: x-ok\n    sync: x-fix\n"),
    ]))
    # Two conditions ("a" and "b"); the first sync removes "a" (and
    # "up-ok"), a later one would make both.
    m_sync = ("echo run >> m-runs; touch m-started; "
              "if [ -f first-done ]; then touch a b; else touch first-done; rm -f a up-ok; fi; "
              + waiting_command("m-go", "true"))
    ws.add("m.yaml", "---\n".join([
        resource("Conditions", "m-ok",
                 sh("has-a", "if [ -f first-done ]; then %s; fi; test -f a" % waiting_command("check-go", "true"))
                 + sh("has-b", "test -f b")),
        resource("Sync", "m-fix", "  run:\n    type: Command\n    args: [sh, -c, '%s']\n" % m_sync),
        resource("Asset", "m", "  upstreams: [up]\n  onDrift:\n  - conditions: m-ok\n    sync: m-fix\n"),
    ]))
    (tmp_path / "a").write_text("")
    fake.script([{"method": "PUT", "path": "/team/suspended/m.json",
                  "responses": [{"status": 503, "body": "Slow Down"}]}])
    server = OwnServer(tmp_path, env)
    touch = lambda name: (tmp_path / name).write_text("")
    after = lambda mark, *texts: [line for line in server.log()[mark:] if all(t in line for t in texts)]

    # x's first evaluation ends once m's sync runs: x's sync is queued
    # behind it. That sync also leaves `up` not Ready.
    server.wait_for("starting sync asset=m")
    wait_until("x drifted", lambda: lines_with(server, "evaluated", "asset=x", "ready=false"), server)
    wait_until("up not Ready", lambda: lines_with(server, "evaluated", "asset=up", "ready=false"), server)
    touch("m-go")
    server.wait_for("sync completed asset=m")
    server.wait_for("starting sync asset=x")
    # up turns Ready while m's check waits: a second sync of m is queued.
    mark = len(server.log())
    touch("up-ok")
    wait_until("up Ready", lambda: after(mark, "evaluated", "asset=up", "ready=true"), server)
    mark = len(server.log())
    touch("check-go")
    wait_until("m's check", lambda: after(mark, "evaluated", "asset=m", "ready=false"), server)
    wait_until("a write of m's record", lambda: any(
        r["method"] == "PUT" and r["path"] == "/team/suspended/m.json" for r in fake.requests()), server)
    mark = len(server.log())
    touch("x-go")
    server.wait_for("sync completed asset=x")
    wait_until("three evaluations of m after x's sync", lambda: len(after(mark, "evaluated", "asset=m")) >= 3, server)
    log = signal_and_finish(server, signal.SIGINT)
    assert (tmp_path / "m-runs").read_text().split() == ["run"], log
    assert len(lines_with(server, "starting sync", "asset=m")) == 1, log
    assert len(lines_with(server, "failed to write suspended flag", "asset=m")) == 1, log


def test_a_directory_at_the_record_path_met_when_the_server_suspends_holds_the_asset(tmp_path):
    # The degrading sync also leaves a directory where the record goes:
    # every reader counts that as a suspension, and so does the server's
    # own write, once, without trying again.
    ws = Workspace(tmp_path)
    place = ws.state / "suspended" / "m.json"
    ws.add("m.yaml", degrading_asset("m").replace(
        DEGRADING_SYNC, '%s; mkdir -p "%s/inside"' % (DEGRADING_SYNC, place)))
    (tmp_path / "a").write_text("")
    server = OwnServer(tmp_path)
    server.wait_for("asset suspended meanwhile, suspended flag not written")
    mark = len(server.log())
    # Longer than the pause before a write is tried again.
    wait_until("eight evaluations of m", lambda: sum(
        "evaluated" in line and "asset=m" in line for line in server.log()[mark:]) >= 8, server)
    log = signal_and_finish(server, signal.SIGINT)
    assert len(lines_with(server, "asset suspended meanwhile, suspended flag not written", "asset=m")) == 1, log
    assert "failed to write suspended flag" not in log, log
    assert not lines_with(server, "asset suspended", "reason="), log
    assert len(lines_with(server, "starting sync", "asset=m")) == 1, log
    assert (place / "inside").is_dir()


def test_a_suspension_stored_while_a_second_one_is_decided_is_announced_once(tmp_path, https_fake):
    # The third failing sync also leaves the asset worse (its check after
    # the sync suspends it a second time); the bucket stores the first
    # record at once and answers 8 s late, so the second suspension comes
    # while the first write is under way. The record stored is announced:
    # one WARN, one notice.
    ws, fake, env = bucket_workspace(tmp_path, https_fake)
    slack = https_fake(["slack.com"])
    slack.script([{"method": "POST", "path": "/api/chat.postMessage",
                   "responses": [{"status": 200, "json": {"ok": True, "ts": "1.0"}}]}])
    bundle = tmp_path / "ca-bundle.pem"
    bundle.write_text(pathlib.Path(env["SSL_CERT_FILE"]).read_text() + pathlib.Path(slack.ca).read_text())
    both = {name: env[name] + "," + slack.env()[name] for name in ("TARV_HTTP_CONNECT_TO", "no_proxy", "NO_PROXY")}
    env = dict(env, SSL_CERT_FILE=str(bundle), SLACK_BOT_TOKEN="xoxb-test", **both)
    (tmp_path / "tarv.yaml").write_text((tmp_path / "tarv.yaml").read_text()
                                        + "notify:\n  slack:\n    channel: '#ops'\n")
    sync = "echo run >> runs; if [ $(wc -l < runs) -ge 3 ]; then rm -f a; fi; exit 1"
    ws.add("m.yaml", "---\n".join([
        resource("Conditions", "m-ok", sh("has-a", "test -f a") + sh("has-b", "test -f b")),
        resource("Sync", "m-fix", "  run:\n    type: Command\n    args: [sh, -c, '%s']\n" % sync),
        resource("Asset", "m", "  onDrift:\n  - conditions: m-ok\n    sync: m-fix\n"),
    ]))
    (tmp_path / "a").write_text("")
    fake.script([{"method": "PUT", "path": "/team/suspended/m.json",
                  "responses": [{"store": True, "delay_ms": 8000}]}])
    notices = lambda: [r for r in slack.requests() if "suspended" in r.get("body", "")]
    server = OwnServer(tmp_path, env, project_dir=str(tmp_path))
    # The third failure comes after the back-offs of the first two (30 s
    # and 60 s).
    wait_until("the check after the third sync", lambda: lines_with(server, "evaluated", "asset=m", "ready=false")
               and (tmp_path / "runs").exists() and len((tmp_path / "runs").read_text().split()) == 3
               and not (tmp_path / "a").exists()
               and len(lines_with(server, "sync completed", "asset=m")) == 3, server, timeout=240)
    wait_until("the notice", notices, server, timeout=60)
    mark = len(server.log())
    # Longer than the pause before a write is tried again.
    wait_until("eight evaluations after it", lambda: sum(
        "evaluated" in line and "asset=m" in line for line in server.log()[mark:]) >= 8, server)
    log = signal_and_finish(server, signal.SIGINT)
    assert len(lines_with(server, "asset suspended", "asset=m", "reason=")) == 1, log
    assert not lines_with(server, "asset suspended meanwhile"), log
    assert len(notices()) == 1, slack.requests()
    assert "3 consecutive sync failures" in notices()[0]["body"]
    puts = [r for r in fake.requests() if r["method"] == "PUT" and r["path"] == "/team/suspended/m.json"]
    assert len(puts) == 1, (puts, log)
    assert (tmp_path / "runs").read_text().split() == ["run"] * 3
