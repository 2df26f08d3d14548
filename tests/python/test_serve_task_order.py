"""A server with very few task slots (its descriptor limit forced low)
over more drifted DuckDB assets on one connection than it has slots: the
connection's single permit and the slots are shared by evaluations and
syncs alike, and none of them may wait for the other's while holding its
own. Every asset is repaired, and an asset that stays Ready keeps being
evaluated all along."""

import signal
import subprocess
import time

import pytest

from test_serve import (WAIT, Server, Workspace, command_asset, descriptor_limits, resource, serve_args,  # noqa: F401
                        signal_and_finish, stop_servers_left_running)


def drifted_duckdb_asset(name):
    """Drifted while its table is empty; its sync inserts a row."""
    return "---\n".join([
        resource("Conditions", name + "-ok",
                 "- type: SQL\n  name: has-rows\n  query: SELECT count(*) > 0 FROM %s\n  interval: 1h\n" % name),
        resource("Sync", name + "-fix",
                 "  run:\n    type: Command\n    args: [duckdb, w.duckdb, 'INSERT INTO %s VALUES (1)']\n" % name),
        resource("Asset", name, "  connection: wh\n  onDrift:\n  - conditions: %s-ok\n    sync: %s-fix\n" % (name, name)),
    ])


def evaluated(server, asset, ready):
    flag = "ready=%s" % ("true" if ready else "false")
    return [l for l in server.log() if " evaluated " in l and ("asset=%s " % asset) in l + " " and flag in l]


def wait_until(what, condition, server, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline or server.proc.poll() is not None:
            server.kill()
            raise AssertionError("%s did not happen; log:\n%s" % (what, "\n".join(server.log()[-60:])))
        time.sleep(0.2)


# (descriptor limit, drifted assets): 1 slot and 5 assets; 3 slots and 8
# assets (each enough for the old order to freeze the server).
@pytest.mark.parametrize("descriptors,assets", [(80, 5), (92, 8)])
def test_more_drifted_duckdb_assets_than_slots_are_all_repaired(tmp_path, descriptors, assets):
    ws = Workspace(tmp_path)
    names = ["d%02d" % i for i in range(assets)]
    subprocess.run(["duckdb", "w.duckdb", "".join("CREATE TABLE %s (id INTEGER);" % n for n in names)],
                   cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    ws.add("connection.yaml", resource("Connection", "wh", "  type: duckdb\n  path: w.duckdb\n"))
    ws.add("drifted.yaml", "---\n".join(drifted_duckdb_asset(n) for n in names))
    ws.add("steady.yaml", command_asset("steady", ["true"], ["true"]))
    # Soft and hard limit alike, so that serve cannot raise the soft one.
    server = Server(tmp_path, serve_args(ws.resources), prelude=descriptor_limits(descriptors, descriptors))
    slots = server.wait_for("bounded concurrent evaluations and syncs")[0]
    assert int(slots.split("slots=")[1].split()[0]) < assets, slots

    for name in names:
        wait_until("the repair of %s" % name, lambda: evaluated(server, name, True), server)
    # The Ready asset is still evaluated once every repair is done.
    seen = len(evaluated(server, "steady", True))
    wait_until("two more evaluations of the Ready asset",
               lambda: len(evaluated(server, "steady", True)) >= seen + 2, server)
    log = signal_and_finish(server, signal.SIGINT, within=WAIT)
    assert " ERROR " not in log, log
    for name in names:
        assert evaluated(server, name, False), name  # it did drift first


# Each sync notes its start and end in the asset's journal; it lasts
# SYNC_SECONDS, well within the lock's lifetime, while the queue of one
# connection's syncs outlasts it several times.
SYNC_SECONDS = 3
LOCK_TTL = 6
STAMPED_SYNC = """\
echo "start $$ $(date +%s.%N)" >> "{journal}/$1"
sleep {seconds}
touch "{markers}/$1"
echo "end $$ $(date +%s.%N)" >> "{journal}/$1"
"""


def overlapping_syncs(journal, names):
    """Pairs of syncs of one asset that ran at the same time."""
    found = []
    for name in names:
        path = journal / name
        if not path.exists():
            continue
        starts, runs = {}, []
        for line in path.read_text().splitlines():
            event, pid, stamp = line.split()
            if event == "start":
                starts[pid] = float(stamp)
            else:
                runs.append((starts.pop(pid), float(stamp)))
        assert not starts, "a sync of %s never ended" % name
        runs.sort()
        found += [(name, a, b) for a, b in zip(runs, runs[1:]) if b[0] < a[1]]
    return found


def test_two_servers_never_run_one_assets_sync_twice_while_syncs_queue_for_a_connection(tmp_path):
    markers, journal, resources = tmp_path / "markers", tmp_path / "journal", tmp_path / "resources"
    for d in (markers, journal, resources):
        d.mkdir()
    script = tmp_path / "sync.sh"
    script.write_text(STAMPED_SYNC.format(journal=journal, markers=markers, seconds=SYNC_SECONDS))
    names = ["q%d" % i for i in range(5)]
    # One DuckDB connection: one permit per server for all five assets.
    (resources / "connection.yaml").write_text(
        resource("Connection", "wh", "  type: duckdb\n  path: %s\n" % (tmp_path / "w.duckdb")))
    (resources / "assets.yaml").write_text("---\n".join(
        command_asset(n, ["test", "-f", str(markers / n)], ["sh", str(script), n], connection="wh") for n in names))
    state = tmp_path / "state"
    state.mkdir()
    servers = []
    for name in ("s0", "s1"):
        cwd = tmp_path / name
        cwd.mkdir()
        (cwd / "tarv.yaml").write_text("tarvDir: %s\nlockTtlSeconds: %d\nlockRetryIntervalSeconds: 1\n"
                                       "lockRetryMaxAttempts: 100\nterminationGracePeriodSeconds: 60\n"
                                       % (state, LOCK_TTL))
        servers.append(Server(cwd, serve_args(resources)))
    for server in servers:
        for name in names:
            wait_until("the repair of %s" % name, lambda: evaluated(server, name, True), server)
    for server in servers:
        server.proc.send_signal(signal.SIGINT)
    logs = []
    for server in servers:
        code, _ = server.finish()
        logs.append("\n".join(server.log()))
        assert code == 0, logs[-1]
    assert overlapping_syncs(journal, names) == [], "\n---\n".join(logs)
