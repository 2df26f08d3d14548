"""The resident memory of one `serve` left running on a state back end.

    PYTHONPATH=build/python python3 bench/serve_memory.py [--backend gcs|s3|local]
        [--assets 60] [--interval 1] [--minutes 120] [--sample 60]
        [--revoke-every 180] [--csv FILE] [--wrap COMMAND]

Starts the object-store fake of tests/fakes/ (for gcs and s3; it records
no requests), and one server (a child interpreter, leader of its own
process group) over ASSETS independent assets whose one Command
condition runs `true` every INTERVAL seconds, so every asset is Ready at
every evaluation and each one reads and writes the bucket. With gcs, every
REVOKE_EVERY seconds each token the fake has handed out so far is revoked:
the server's next request is refused (401) and it fetches a new one.

Every SAMPLE seconds one line goes to standard output and to the CSV:
minutes since start, the server's VmRSS, RssAnon and thread count, its
open descriptors, the evaluations logged so far and the tokens handed
out. After MINUTES the server gets SIGINT (its group is killed if it has
not ended 60 s later) and the last lines give the RSS slope in kB/min
(least squares) over the last hour of samples and over the second half
of the run, and the growth per evaluation over the last hour.

The run ends by itself: nothing outlives MINUTES plus about a minute.
The environment is handed to the server, so allocator settings
(MALLOC_ARENA_MAX=2, for one) can be compared run against run.
"""

import argparse
import json
import os
import shlex
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fakes")
API = "apiVersion: tarv.dev/v1alpha1\n"
GCS_HOSTS = ["storage.googleapis.com", "oauth2.googleapis.com"]
S3_HOST = "bkt.s3.eu-west-1.amazonaws.com"

CHILD = r"""
import sys
import _tarv_core as core
try:
    core.serve(sys.argv[1], "target", [], None, None)
except RuntimeError as e:
    print("serve failed: " + str(e), flush=True)
    sys.exit(3)
"""


def resources(assets, interval):
    docs = []
    for i in range(assets):
        a = "a%03d" % i
        docs.append(API + "kind: Conditions\nmetadata:\n  name: %s-ok\nspec:\n- type: Command\n  name: check\n"
                    "  interval: %ds\n  run: ['true']\n" % (a, interval))
        docs.append(API + "kind: Sync\nmetadata:\n  name: %s-fix\nspec:\n  run:\n    type: Command\n"
                    "    args: ['true']\n" % a)
        docs.append(API + "kind: Asset\nmetadata:\n  name: %s\nspec:\n  onDrift:\n  - conditions: %s-ok\n"
                    "    sync: %s-fix\n" % (a, a, a))
    return "---\n".join(docs)


def start_fake(directory, hosts):
    os.makedirs(directory)
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, "object_store_fake.py"), "--dir", directory,
                             "--no-record"] + sum((["--host", h] for h in hosts), []),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    info = json.loads(proc.stdout.readline())
    env = {"TARV_HTTP_CONNECT_TO": ",".join("%s:443:127.0.0.1:%d" % (h, info["port"]) for h in hosts),
           "SSL_CERT_FILE": info["ca"]}
    return proc, env


def status(pid):
    """VmRSS and RssAnon in kB and the thread count of the process."""
    out = {"VmRSS": 0, "RssAnon": 0, "Threads": 0}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in out:
                    out[key] = int(value.split()[0])
    except OSError:
        pass
    return out


def descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def evaluations(db):
    try:
        conn = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=10)
        try:
            return conn.execute("SELECT coalesce(max(rowid), 0) FROM evaluate_logs").fetchone()[0]
        finally:
            conn.close()
    except sqlite3.Error:
        return -1


def tokens(fake_dir):
    try:
        with open(os.path.join(fake_dir, "tokens")) as f:
            return int(f.read())
    except (OSError, ValueError):
        return 0


def slope(points):
    """Least-squares slope of (x, y) points; None for fewer than two."""
    if len(points) < 2:
        return None
    n = len(points)
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    return sum((p[0] - mx) * (p[1] - my) for p in points) / sxx if sxx else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--backend", choices=["gcs", "s3", "local"], default="gcs")
    parser.add_argument("--assets", type=int, default=60)
    parser.add_argument("--interval", type=int, default=1)
    parser.add_argument("--minutes", type=float, default=120)
    parser.add_argument("--sample", type=float, default=60)
    parser.add_argument("--revoke-every", type=float, default=180)
    parser.add_argument("--csv")
    parser.add_argument("--wrap", default="", help="a command the server runs under (a heap profiler, for one); "
                        "its memory figures are then the wrapper's")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="tarv-memory-")
    os.makedirs(os.path.join(root, "resources"))
    os.makedirs(os.path.join(root, "state"))
    with open(os.path.join(root, "resources", "assets.yaml"), "w") as f:
        f.write(resources(args.assets, args.interval))
    env = dict(os.environ, HOME=root, NO_COLOR="1", TARV_LOG_LEVEL=os.environ.get("TARV_LOG_LEVEL", "warn"))
    settings = "tarvDir: %s\n" % os.path.join(root, "state")
    fake, fake_dir = None, os.path.join(root, "fake")
    if args.backend == "gcs":
        fake, fake_env = start_fake(fake_dir, GCS_HOSTS)
        adc = os.path.join(root, "adc.json")
        with open(adc, "w") as f:
            json.dump({"type": "authorized_user", "client_id": "fake-client-id",
                       "client_secret": "fake-client-secret", "refresh_token": "fake-refresh-token"}, f)
        env.update(fake_env, GOOGLE_APPLICATION_CREDENTIALS=adc)
        settings += "backend:\n  type: gcs\n  bucket: bkt\n  prefix: team\n"
    elif args.backend == "s3":
        fake, fake_env = start_fake(fake_dir, [S3_HOST])
        env.update(fake_env, AWS_ACCESS_KEY_ID="AKIDFAKE", AWS_SECRET_ACCESS_KEY="fake-secret")
        for name in ("AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_PROFILE"):
            env.pop(name, None)
        settings += "backend:\n  type: s3\n  bucket: bkt\n  region: eu-west-1\n  prefix: team\n"
    with open(os.path.join(root, "tarv.yaml"), "w") as f:
        f.write(settings)

    log = open(os.path.join(root, "serve.log"), "w")
    child = os.path.join(root, "serve_child.py")
    with open(child, "w") as f:
        f.write(CHILD)
    server = subprocess.Popen(shlex.split(args.wrap) + [sys.executable, child, "resources"], cwd=root, env=env,
                              start_new_session=True, stdout=log, stderr=subprocess.STDOUT)
    out = open(args.csv, "w") if args.csv else None
    header = "minutes,rss_kb,rss_anon_kb,threads,fds,evaluations,tokens"
    print("%s serve over %d assets every %d s on %s, pid %d, files in %s" % (
        time.strftime("%H:%M:%S"), args.assets, args.interval, args.backend, server.pid, root), flush=True)
    print(header, flush=True)
    if out:
        out.write(header + "\n")
        out.flush()

    start = time.monotonic()
    end = start + args.minutes * 60
    next_sample = start + args.sample
    next_revoke = start + args.revoke_every
    samples = []
    try:
        while time.monotonic() < end and server.poll() is None:
            now = time.monotonic()
            if args.backend == "gcs" and now >= next_revoke:
                given = tokens(fake_dir)
                with open(os.path.join(fake_dir, "revoked_tokens"), "a") as f:
                    f.write("".join("ya29.fake-%d\n" % n for n in range(1, given + 1)))
                next_revoke += args.revoke_every
            if now >= next_sample:
                st = status(server.pid)
                row = (round((now - start) / 60, 2), st["VmRSS"], st["RssAnon"], st["Threads"],
                       descriptors(server.pid), evaluations(os.path.join(root, "state", "logs.db")), tokens(fake_dir))
                samples.append(row)
                line = ",".join(str(v) for v in row)
                print(line, flush=True)
                if out:
                    out.write(line + "\n")
                    out.flush()
                next_sample += args.sample
            time.sleep(max(0.05, min(next_sample, next_revoke if args.backend == "gcs" else end, end)
                           - time.monotonic()))
    finally:
        ended = server.poll()
        if ended is None:
            os.killpg(server.pid, signal.SIGINT)
            try:
                server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(server.pid, signal.SIGKILL)
                server.wait()
        if fake:
            fake.stdin.close()
            fake.wait(timeout=10)
        if out:
            out.close()
    print("server ended with %s %s" % (server.returncode, "(before the run's end)" if ended is not None else ""))
    with open(os.path.join(root, "serve.log")) as f:
        lines = f.read().splitlines()
    print("server log: %d lines; last: %s" % (len(lines), lines[-3:]))
    if samples:
        last = samples[-1][0]
        hour = [(m, rss) for m, rss, *_ in samples if m >= last - 60]
        half = [(m, rss) for m, rss, *_ in samples if m >= last / 2]
        s_hour, s_half = slope(hour), slope(half)
        evals = [s for s in samples if s[0] >= last - 60]
        per_eval = None
        if len(evals) > 1 and evals[-1][5] > evals[0][5]:
            per_eval = (evals[-1][1] - evals[0][1]) * 1024 / (evals[-1][5] - evals[0][5])
        print("RSS %d kB at %.1f min (first sample %d kB)" % (samples[-1][1], last, samples[0][1]))
        print("slope over the last %.0f min: %s kB/min" % (
            last - hour[0][0], "%.1f" % s_hour if s_hour is not None else "n/a"))
        print("slope over the second half: %s kB/min" % ("%.1f" % s_half if s_half is not None else "n/a"))
        print("growth per evaluation over the last hour: %s bytes" % (
            "%.1f" % per_eval if per_eval is not None else "n/a"))
    return 0 if ended is None else 1


if __name__ == "__main__":
    sys.exit(main())
