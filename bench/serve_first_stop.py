"""One Ctrl-C to each of many real servers at a random moment of their first
second, start-up included: every one must end within 10 s, as after any
first stop.

    PYTHONPATH=build/python python3 bench/serve_first_stop.py [RUNS=300] [PARALLEL=4] [LATEST=1.0] [SEED]

Each run starts `serve` in a fresh interpreter on a workspace of its own
with two components: an asset checked every second whose sync fixes it,
and an asset whose sync waits for a lock another server holds. The run
waits for the child's line saying that it calls serve, sleeps a random
delay below LATEST seconds (a second by default; a tenth of one puts every
signal into the start-up), sends SIGINT once and gives the child 10 s to
end.

A run is good when serve returned and the child exited 0, the log says
"received Ctrl-C, shutting down..." and holds no traceback, and afterwards
Ctrl-C raises KeyboardInterrupt in the child again (its own handling is
back, with nothing stale left pending). A signal that lands before the
call began (while the child still prints its line, or between it and the
call, where the interpreter raises KeyboardInterrupt itself) is counted
apart: it says nothing of serve.

Prints, per tenth of the delays' range, the runs and the slowest end
(signal to exit), then a verdict line: "verdict: ok", or "verdict: FAILED"
with the first failures.
"""
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

LIMIT = 10.0  # seconds from the signal to the child's exit
API = "apiVersion: tarv.dev/v1alpha1\n"

# The child's Ctrl-C is an interactive interpreter's whatever this program
# inherited: started as a background job of a script, SIGINT comes
# ignored, and a parent may leave SIGINT or SIGTERM blocked.
CHILD = r"""
import os, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})
import _tarv_core as core
try:
    print("calling serve", flush=True)
    core.serve("resources", "target", [], None, None)
except KeyboardInterrupt:
    print("interrupted before the call", flush=True)
    sys.exit(4)
print("serve returned", flush=True)
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(5)
    print("no KeyboardInterrupt", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt after serve", flush=True)
"""


def resource(kind, name, spec):
    return API + "kind: %s\nmetadata:\n  name: %s\nspec:\n%s" % (kind, name, spec)


def command_asset(name, check, fix):
    return "---\n".join([
        resource("Conditions", name + "-ok",
                 "- type: Command\n  name: check\n  interval: 1s\n  run:\n" + "".join("  - '%s'\n" % a for a in check)),
        resource("Sync", name + "-fix", "  run:\n    type: Command\n    args:\n" + "".join("      - '%s'\n" % a for a in fix)),
        resource("Asset", name, "  onDrift:\n  - conditions: %s-ok\n    sync: %s-fix\n" % (name, name)),
    ])


def workspace(root):
    state = os.path.join(root, "state")
    os.makedirs(os.path.join(state, "locks"))
    os.makedirs(os.path.join(root, "resources"))
    with open(os.path.join(root, "tarv.yaml"), "w") as f:
        f.write("tarvDir: %s\nlockRetryIntervalSeconds: 900\nlockRetryMaxAttempts: 3\n" % state)
    with open(os.path.join(root, "resources", "marked.yaml"), "w") as f:
        f.write(command_asset("marked", ["test", "-f", "marker"], ["touch", "marker"]))
    with open(os.path.join(root, "resources", "locked.yaml"), "w") as f:
        f.write(command_asset("locked", ["false"], ["true"]))
    with open(os.path.join(state, "locks", "locked.lock"), "w") as f:
        f.write('{"execution_id": "another-server", "acquired_at_epoch_secs": %d, "ttl_secs": 36000}' % time.time())


def one_run(root, delay):
    """Returns (outcome, seconds from signal to exit, detail)."""
    workspace(root)
    env = dict(os.environ, HOME=root, NO_COLOR="1", TARV_LOG_LEVEL="info")
    proc = subprocess.Popen([sys.executable, "-c", CHILD], cwd=root, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    log = []
    reader = threading.Thread(target=lambda: log.extend(proc.stderr), daemon=True)
    reader.start()
    first = proc.stdout.readline()
    if first.strip() != "calling serve":
        proc.kill()
        proc.wait()
        return "failed", 0.0, "child never called serve: %r %s" % (first, "".join(log))
    time.sleep(delay)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        reader.join(timeout=10)
        return "failed", LIMIT, "no end within %.0f s of the signal; log:\n%s" % (LIMIT, "".join(log))
    took = time.monotonic() - sent
    out = proc.stdout.read()  # a few lines: they fit into the pipe
    reader.join(timeout=10)
    text = "".join(log)
    if proc.returncode == 4 and "interrupted before the call" in out:
        return "before the call", took, ""
    problems = []
    if proc.returncode != 0:
        problems.append("exit code %d" % proc.returncode)
    if "serve returned" not in out:
        problems.append("serve did not return")
    if "KeyboardInterrupt after serve" not in out:
        problems.append("Ctrl-C not the interpreter's again after serve")
    if "received Ctrl-C, shutting down..." not in text:
        problems.append("no shutdown line")
    if "Traceback" in text:
        problems.append("traceback")
    if problems:
        return "failed", took, "%s; stdout %r; log:\n%s" % (", ".join(problems), out, text)
    return "ok", took, ""


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    latest = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else random.randrange(1 << 30)
    rng = random.Random(seed)
    delays = [rng.uniform(0.0, latest) for _ in range(runs)]
    print("runs %d, %d at a time, delays below %.2f s, seed %d" % (runs, parallel, latest, seed), flush=True)
    with tempfile.TemporaryDirectory() as top:
        def run(i):
            root = os.path.join(top, str(i))
            os.mkdir(root)
            return delays[i], one_run(root, delays[i])

        with ThreadPoolExecutor(max_workers=parallel) as pool:
            results = list(pool.map(run, range(runs)))
    buckets = {}
    failures = []
    before = 0
    for delay, (outcome, took, detail) in results:
        bucket = buckets.setdefault(min(int(delay / latest * 10), 9), [0, 0.0])
        bucket[0] += 1
        bucket[1] = max(bucket[1], took)
        if outcome == "before the call":
            before += 1
        elif outcome == "failed":
            failures.append("delay %.3f s: %s" % (delay, detail))
    for b in sorted(buckets):
        low, high = b * latest / 10, (b + 1) * latest / 10
        print("delay %.2f-%.2f s: %3d runs, slowest end %.2f s" % (low, high, buckets[b][0], buckets[b][1]))
    print("signal before the call: %d; failed: %d" % (before, len(failures)))
    for failure in failures[:3]:
        print(failure)
    print("verdict: %s" % ("ok" if not failures else "FAILED"), flush=True)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
