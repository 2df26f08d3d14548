"""Three serve processes on one shared state: one state directory, or one
bucket on the object-store fake (each server with a state directory of its
own).

About twenty assets whose condition is a marker file; a sync notes its
start and end in the asset's journal and writes the marker a second after
it starts. The test drifts the assets by removing markers, removes each
marker again right after its first repair (while the other servers still
want to sync it), kills one server's whole process group in the middle of
its syncs, and stops the others with SIGINT. It checks that every drift is
repaired, that no two syncs of one asset ever overlap while the first one's
lock is valid, that nothing is suspended, that the survivors take over the
dead server's locks once they expire, that they stop within their grace
period, and that the servers' bucket requests share their connections. The
figures (syncs per drift, repair times, connections per request) are
printed (pytest -s shows them).

Every verdict holds on a machine however busy: a lock's time-to-live is the
only time the servers' behaviour depends on, and the survivors' locks never
expire while the test runs; the short-lived locks of the server that is
killed are judged by the acquisition time in their own records."""

import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

import pytest

from child_signals import AS_AT_A_TERMINAL

API = "apiVersion: tarv.dev/v1alpha1\n"
ASSETS = ["a%02d" % i for i in range(20)]
SERVERS = ["s0", "s1", "s2"]
# Each server writes its own lockTtlSeconds into the locks it takes. The
# server that is killed (s0) takes locks that expire soon, since the
# survivors must take them over for the test to go on; a lock of s0's that
# expires while its sync still runs (its sync having started late on a busy
# machine) may be taken over then. The survivors' locks outlive the test,
# so no sync of theirs ever loses its lock, however slowly it runs.
VICTIM_TTL = 8
TTL = {"s0": VICTIM_TTL, "s1": 3600, "s2": 3600}
RETRY_INTERVAL = 1
# s0 and s1 wait for a lock until one that a dead holder left behind has
# expired; s2 tries once and gives its sync up at once when it is taken.
ATTEMPTS = {"s0": 12, "s1": 12, "s2": 1}
GRACE = 5
# Bound for anything the servers are expected to do while nothing is in
# their way; the machine running the tests may be busy. Only a failing run
# waits it out.
WAIT = 90
S3_HOST = "bkt.s3.eu-west-1.amazonaws.com"

# A sync notes the lock record it runs under (local back end: the lock
# file, compacted; the bucket's records are in the fake's requests).
SYNC_SCRIPT = """\
lock=$(tr -d ' \\n' < "{locks}/$1.lock" 2>/dev/null)
echo "start $SCALE_SERVER $(date +%s.%N) $lock" >> "{journal}/$1"
sleep 1
touch "{markers}/$1"
echo "end $SCALE_SERVER $(date +%s.%N)" >> "{journal}/$1"
"""

CHILD = AS_AT_A_TERMINAL + r"""
import sys
import _tarv_core as core
try:
    core.serve(sys.argv[1], "target", [], None, None)
except RuntimeError as e:
    print("serve failed: " + str(e), flush=True)
    sys.exit(3)
"""


def resource(kind, name, spec):
    return API + "kind: %s\nmetadata:\n  name: %s\nspec:\n%s" % (kind, name, spec)


def write_resources(root):
    markers, journal, resources = root / "markers", root / "journal", root / "resources"
    for d in (markers, journal, resources):
        d.mkdir()
    script = root / "sync.sh"
    # The shared state directory of the local back end (see workspaces).
    script.write_text(SYNC_SCRIPT.format(journal=journal, markers=markers, locks=root / "state" / "locks"))
    docs = []
    for a in ASSETS:
        docs.append(resource("Conditions", a + "-ok",
                             "- type: Command\n  name: marker\n  interval: 1s\n"
                             "  run: [test, -f, '%s']\n" % (markers / a)))
        docs.append(resource("Sync", a + "-fix", "  run:\n    type: Command\n    args: [sh, '%s', %s]\n" % (script, a)))
        docs.append(resource("Asset", a, "  onDrift:\n  - conditions: %s-ok\n    sync: %s-fix\n" % (a, a)))
    (resources / "assets.yaml").write_text("---\n".join(docs))
    return markers, journal, resources


class Server:
    """One serve process, leader of its own process group; its output
    (log lines on standard error) is collected."""

    def __init__(self, name, cwd, resources, env):
        self.name = name
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, str(resources)], cwd=cwd,
                                     env=dict(env, SCALE_SERVER=name), start_new_session=True, text=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def group_members(self):
        """The live processes of its group (not zombies waiting for a
        parent to reap them)."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == self.proc.pid and fields[0] != "Z":
                found.append(int(pid))
        return found

    def group_gone(self, timeout=30):
        deadline = time.monotonic() + timeout
        while self.group_members():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def kill_group(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def journal_entries(journal):
    """(asset, event, server, time, lock record text or None) of every
    line of every journal."""
    out = []
    for a in ASSETS:
        try:
            text = (journal / a).read_text()
        except FileNotFoundError:
            continue
        for line in text.splitlines():
            fields = line.split(" ", 3)
            lock = fields[3] if len(fields) == 4 and fields[3] else None
            out.append((a, fields[0], fields[1], float(fields[2]), lock))
    return out


def intervals(entries, killed, kill_time):
    """Each asset's syncs as (start, end, server, lock record text); a sync
    of the killed server that never ended ended with it."""
    by_asset = {a: [] for a in ASSETS}
    open_syncs = {}
    for asset, event, server, t, lock in sorted(entries, key=lambda e: e[3]):
        if event == "start":
            assert (asset, server) not in open_syncs, "%s started %s twice at once" % (server, asset)
            open_syncs[(asset, server)] = (t, lock)
        else:
            start, start_lock = open_syncs.pop((asset, server))
            by_asset[asset].append((start, t, server, start_lock))
    for (asset, server), (start, lock) in open_syncs.items():
        assert server == killed, "%s never ended its sync of %s" % (server, asset)
        by_asset[asset].append((start, kill_time, server, lock))
    return by_asset


def victim_bucket_stamps(fake):
    """The acquisition times of the lock records the killed server put in
    the bucket (only its own have its ttl), by asset."""
    stamps = {a: [] for a in ASSETS}
    for r in fake.requests():
        if r["method"] == "PUT" and "/locks/" in r["path_only"]:
            record = json.loads(r["body"])
            if record["ttl_secs"] == VICTIM_TTL:
                stamps[r["path_only"].rsplit("/", 1)[1][:-len(".lock")]].append(record["acquired_at_epoch_secs"])
    return stamps


def victim_acquired_at(bucket_stamps, asset, start, lock_text):
    """When the killed server took the lock its sync of `asset` (started
    at `start`) ran under, in whole epoch seconds as its record holds it;
    None when its record was no longer there as the sync started (another
    server had taken the lock over, so it had expired already).

    Local back end (`bucket_stamps` None): the record the sync read.
    Bucket: of the killed server's records for the asset, the newest taken
    before the sync started; an earlier one was taken for an earlier sync
    (or lost its race), a later one for a later sync."""
    if bucket_stamps is None:
        if lock_text is None:
            return None
        record = json.loads(lock_text)
        return record["acquired_at_epoch_secs"] if record["ttl_secs"] == VICTIM_TTL else None
    stamps = [t for t in bucket_stamps[asset] if t <= start]
    assert stamps, "no lock record of s0's for its sync of %s" % asset
    return max(stamps)


def overlap_problem(bucket_stamps, asset, first, second, victim):
    """Why the syncs `first` and `second` of `asset` (by start) may not
    overlap as they do, or None when they may. The second may start while
    the first runs only when the first is the killed server's and its lock
    had expired by then: expired once the clock's whole seconds pass
    acquired + ttl."""
    start, _, holder, lock = first
    if holder == victim:
        acquired = victim_acquired_at(bucket_stamps, asset, start, lock)
        if acquired is None or second[0] >= acquired + VICTIM_TTL + 1:
            return None
    return "%s: the sync of %s at %.3f overlaps that of %s from %.3f to %.3f" % (
        asset, second[2], second[0], holder, start, first[1])


def wait_until(what, condition, timeout=WAIT, servers=()):
    """Polls `condition` until it holds; fails when it does not in time or
    one of `servers` ends meanwhile."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and all(s.proc.poll() is None for s in servers):
        if condition():
            return
        time.sleep(0.05)
    logs = "\n".join("--- %s\n%s" % (s.name, "\n".join(s.lines[-40:])) for s in servers)
    raise AssertionError("timed out waiting for %s\n%s" % (what, logs))


def workspaces(tmp_path, backend, https_fake):
    """The working directory and environment of each server."""
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1", TARV_LOG_LEVEL="info")
    settings = "lockRetryIntervalSeconds: %d\nterminationGracePeriodSeconds: %d\n" % (RETRY_INTERVAL, GRACE)
    fake = None
    if backend == "bucket":
        fake = https_fake([S3_HOST], "object_store_fake.py")
        env.update(fake.env(), AWS_ACCESS_KEY_ID="AKIDFAKE", AWS_SECRET_ACCESS_KEY="fake-secret")
        for name in ("AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_PROFILE"):
            env.pop(name, None)
        settings += "backend:\n  type: s3\n  bucket: bkt\n  region: eu-west-1\n  prefix: team\n"
    dirs = []
    for name in SERVERS:
        cwd = tmp_path / name
        cwd.mkdir()
        state = tmp_path / "state" if backend == "local" else cwd / "state"
        state.mkdir(exist_ok=True)
        (cwd / "tarv.yaml").write_text("tarvDir: %s\nlockTtlSeconds: %d\nlockRetryMaxAttempts: %d\n%s"
                                       % (state, TTL[name], ATTEMPTS[name], settings))
        dirs.append(cwd)
    return dirs, env, fake


# What a server logs when it suspends an asset, finds one suspended, or
# lifts a suspension (a failed request to check for one is none of these).
SUSPENSION_EVENTS = ("asset suspended", "auto-unsuspending", "suspended flag")


def suspensions(tmp_path, backend, fake):
    if backend == "local":
        d = tmp_path / "state" / "suspended"
        return sorted(os.listdir(d)) if d.exists() else []
    return [r["path"] for r in fake.requests() if r["method"] == "PUT" and "/suspended/" in r["path"]]


def figures(label, repair_times):
    times = sorted(repair_times)
    print("[%s] repair time median %.2f s, max %.2f s" % (label, statistics.median(times), times[-1]))


@pytest.mark.parametrize("backend", ["local", "bucket"])
def test_three_servers_share_one_state(tmp_path, https_fake, backend):
    markers, journal, resources = write_resources(tmp_path)
    dirs, env, fake = workspaces(tmp_path, backend, https_fake)
    started = time.time()
    servers = [Server(name, cwd, resources, env) for name, cwd in zip(SERVERS, dirs)]
    try:
        run_scenario(tmp_path, backend, fake, servers, markers, journal, started)
    finally:
        for s in servers:
            s.kill_group()


def run_scenario(tmp_path, backend, fake, servers, markers, journal, started):
    marker = {a: markers / a for a in ASSETS}

    # Every asset starts drifted. Each marker is removed again as soon as
    # it first appears: the other servers still want to sync the asset.
    first_repair, removed_at, second_repair = {}, {}, {}

    def repaired_twice():
        now = time.time()
        for a in ASSETS:
            present = marker[a].exists()
            if a not in first_repair and present:
                first_repair[a] = now
                marker[a].unlink()
                removed_at[a] = time.time()
            elif a in removed_at and a not in second_repair and present:
                second_repair[a] = now
        return len(second_repair) == len(ASSETS)

    wait_until("every asset repaired, drifted again and repaired again", repaired_twice, servers=servers)
    # Stable: every server sees every asset Ready before the next drift.
    time.sleep(2.5)
    assert all(marker[a].exists() for a in ASSETS)
    assert suspensions(tmp_path, backend, fake) == []
    syncs = sum(1 for e in journal_entries(journal) if e[1] == "start")
    print("\n[%s] first drift and drift right after the first repair: %.2f syncs per drift" % (
        backend, syncs / (2 * len(ASSETS))))
    figures(backend + ", first drift (from the servers' start)", [first_repair[a] - started for a in ASSETS])
    figures(backend + ", drift right after a contested repair", [second_repair[a] - removed_at[a] for a in ASSETS])

    # Drift everything and kill s0's whole process group while it syncs.
    victim, survivors = servers[0], servers[1:]
    drifted_at = time.time()
    for a in ASSETS:
        marker[a].unlink()

    def victim_syncing():
        opened = {}
        for a, event, server, _, _ in journal_entries(journal):
            if server == victim.name:
                opened[a] = opened.get(a, 0) + (1 if event == "start" else -1)
        return sum(1 for n in opened.values() if n > 0) >= 2

    wait_until("s0 in the middle of its syncs", victim_syncing, servers=servers)
    killed_at = time.time()
    victim.kill_group()
    assert victim.group_gone()
    repaired = {}

    def all_repaired():
        now = time.time()
        for a in ASSETS:
            if a not in repaired and marker[a].exists():
                repaired[a] = now
        return len(repaired) == len(ASSETS)

    # A lock left by s0 expires after its time-to-live; the survivors' syncs
    # wait for it (s1 long enough to see it expire). That they do not take
    # one over before is checked with the overlaps below.
    wait_until("the survivors repairing everything", all_repaired, timeout=VICTIM_TTL + 1 + WAIT, servers=survivors)
    after_kill = max(repaired.values()) - killed_at
    kill_syncs = sum(1 for e in journal_entries(journal) if e[1] == "start" and e[3] >= drifted_at)
    print("[%s] drift with s0 killed: %.2f syncs per drift" % (backend, kill_syncs / len(ASSETS)))
    figures(backend + ", drift with s0 killed", [repaired[a] - drifted_at for a in ASSETS])
    print("[%s] everything repaired %.2f s after the kill (lock time-to-live of s0 %d s, retries %d s)"
          % (backend, after_kill, VICTIM_TTL, (ATTEMPTS["s1"] - 1) * RETRY_INTERVAL))

    # The survivors stop on SIGINT within their grace period, once the locks
    # s0 left behind have expired (a sync still waiting for one would hold
    # its controller until the grace period runs out).
    time.sleep(max(1.5, killed_at + VICTIM_TTL + 1.5 - time.time()))
    stop_at = time.monotonic()
    for s in survivors:
        s.proc.send_signal(signal.SIGINT)
    for s in survivors:
        code = s.proc.wait(timeout=GRACE + 10)
        assert code == 0, "\n".join(s.lines[-40:])
    stopped = time.monotonic() - stop_at
    print("[%s] survivors stopped %.2f s after SIGINT" % (backend, stopped))
    assert stopped <= GRACE + 2
    for s in survivors:
        s.reader.join(timeout=10)
        assert s.group_gone(), "%s left processes behind" % s.name

    # Never two syncs of one asset at once while the first one's lock is
    # valid, nothing suspended.
    entries = journal_entries(journal)
    problems = []
    bucket_stamps = victim_bucket_stamps(fake) if fake is not None else None
    for a, syncs in intervals(entries, victim.name, killed_at).items():
        syncs.sort()
        for i, first in enumerate(syncs):
            for second in syncs[i + 1:]:
                if second[0] < first[1]:
                    problems.append(overlap_problem(bucket_stamps, a, first, second, victim.name))
    assert [p for p in problems if p] == []
    print("[%s] %d syncs began while one of s0's, whose lock had expired, still ran" % (backend, len(problems)))
    assert suspensions(tmp_path, backend, fake) == []
    for s in servers:
        assert not [line for line in s.lines if any(m in line for m in SUSPENSION_EVENTS)], s.name
    # No server repeats at once a sync that met a taken lock, or one that
    # ran: a few syncs per drift, not hundreds. Only s2 gives syncs up, and
    # each skip holds its next sync back until it sees the asset Ready, so
    # at most once per drift.
    drifts = 3 * len(ASSETS)
    starts = sum(1 for e in entries if e[1] == "start")
    skips = sum(1 for s in servers for line in s.lines if "skipping sync, lock unavailable" in line)
    print("[%s] in all: %d syncs and %d skipped syncs for %d drifts" % (backend, starts, skips, drifts))
    assert starts <= len(SERVERS) * drifts
    assert skips <= drifts
    if fake is not None:
        # Every Ready evaluation, lock and suspension check is a request:
        # each server's requests share a few kept connections.
        requests, connections = len(fake.requests()), fake.connections()
        print("[bucket] %d requests over %d connections: %.3f connections per request"
              % (requests, connections, connections / requests))
        assert connections * 5 <= requests
