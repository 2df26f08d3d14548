"""Runs the engine's main job on the sample workspace.

Creates a DuckDB database in a fresh temporary directory (raw_orders with
rows loaded two days ago, so that asset has drifted; an empty orders table),
compiles examples/workspace/resources into a target directory there, then
runs the loop end to end: evaluates every asset (some have drifted), asks
for a sync proposal for raw_orders, executes that proposal (which loads a
fresh row and makes raw_orders Ready) and evaluates again, printing the JSON
results of each step. Then the server takes over: serve runs on the same
workspace in a child process for a few seconds, finds the drifted orders
table and rebuilds it on its own, then the report; once every asset is
Ready it is stopped with SIGINT (Ctrl-C), and the demo prints asset_status
of every asset. The resources name the database relative to the working
directory, so everything runs from that directory.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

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

    names = [entry["name"] for entry in listing["assets"]]
    status = serve_for_a_while(names)
    show("asset_status (after serve)", status)
    return 0


SERVE = "import sys, _tarv_core as core; core.serve(sys.argv[1], 'target', [], None, None)"


def serve_for_a_while(names, limit=60):
    # The server keeps its state (log database, readiness, evaluation
    # cache) in the state directory named by tarv.yaml; asset_status reads
    # it from there too.
    with open("tarv.yaml", "w") as f:
        f.write("tarvDir: %s\n" % os.path.join(os.getcwd(), "state"))
    os.makedirs("state", exist_ok=True)
    print()
    print("== serve (stopped with SIGINT once every asset is Ready, at most %d s)" % limit)
    sys.stdout.flush()
    server = subprocess.Popen([sys.executable, "-c", SERVE, RESOURCES])
    deadline = time.monotonic() + limit
    try:
        time.sleep(3)
        while time.monotonic() < deadline and server.poll() is None and not all_ready(names):
            time.sleep(1)
    finally:
        server.send_signal(signal.SIGINT)
        code = server.wait(timeout=120)
    print("serve exited with %d" % code)
    return json.loads(core.asset_status("target", names))


def all_ready(names):
    entries = json.loads(core.asset_status("target", names))["assets"]
    return all(e.get("evaluation", {}).get("ready") for e in entries)


def show(title, value):
    print()
    print("== " + title)
    print(json.dumps(value, indent=2))


if __name__ == "__main__":
    sys.exit(main())
