"""Runs the engine's main job on the sample workspace.

Creates a DuckDB database in a fresh temporary directory (raw_orders with
rows loaded two days ago, so that asset has drifted; an empty orders table),
compiles examples/workspace/resources into a target directory there, then
runs the loop end to end: evaluates every asset (some have drifted), asks
for a sync proposal for raw_orders, executes that proposal (which loads a
fresh row and makes raw_orders Ready) and evaluates again, printing the JSON
results of each step. The resources name the database relative to the
working directory, so everything runs from that directory.
"""

import json
import os
import subprocess
import sys
import tempfile

import _tarv_core as core

HERE = os.path.dirname(os.path.abspath(__file__))
RESOURCES = os.path.join(HERE, "workspace", "resources")

SETUP = [
    "CREATE TABLE raw_orders (id INTEGER, amount DOUBLE, loaded_at TIMESTAMPTZ)",
    "INSERT INTO raw_orders VALUES (1, 12.5, now() - INTERVAL 2 DAY), (2, 30.0, now() - INTERVAL 2 DAY)",
    "CREATE TABLE orders (id INTEGER, amount DOUBLE, loaded_at TIMESTAMPTZ)",
]


def main():
    work = tempfile.mkdtemp(prefix="tarv-demo-")
    os.chdir(work)
    print("workspace: " + work)
    for sql in SETUP:
        subprocess.run(["duckdb", "demo.duckdb", sql], check=True, stdout=subprocess.DEVNULL)

    summary = json.loads(core.compile_assets(RESOURCES, "target"))
    print("compiled %d assets with %d dependency edges into %s" % (summary["nodes"], summary["edges"], summary["target"]))

    listing = json.loads(core.list_resources("target", ["Asset"]))
    for entry in listing["assets"]:
        handlers = ", ".join("%s -> %s" % (d["conditions"], d["sync"]) for d in entry["onDrift"])
        upstreams = ", ".join(entry.get("upstreams", [])) or "none"
        print("  %-13s upstreams: %-11s onDrift: %s" % (entry["name"], upstreams, handlers))

    before = json.loads(core.evaluate_all("target", [], "cache"))
    show("evaluate_all (before the sync)", before)

    proposals = json.loads(core.propose_sync("target", ["raw_orders"], "sync", None, "cache"))
    show("propose_sync raw_orders", [{k: v for k, v in p.items() if k != "_yaml"} for p in proposals])

    result = json.loads(core.execute_sync_proposal(json.dumps(proposals[0]), "sync", None, "cache"))
    show("execute_sync_proposal raw_orders", result)

    after = json.loads(core.evaluate_all("target", [], "cache"))
    show("evaluate_all (after the sync)", after)
    return 0


def show(title, value):
    print()
    print("== " + title)
    print(json.dumps(value, indent=2))


if __name__ == "__main__":
    sys.exit(main())
