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
