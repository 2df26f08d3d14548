import json
import os
import re
import sqlite3
import time

import pytest

import _tarv_core as core
import test_hardening as hardening


def graph(names):
    return json.dumps({"nodes": [{"name": n, "kind": "Asset"} for n in names], "edges": []})


def asset(name):
    return "apiVersion: tarv.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: %s\nspec:\n" \
           "  autoSync: true\n  modelName: %s\n" % (name, name)


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    """A project directory as the working directory, its "tarv.yaml" naming
    a state directory, and a compiled target with the assets b, a, c."""
    project = tmp_path / "project"
    project.mkdir()
    state = tmp_path / "state"
    (project / "tarv.yaml").write_text("tarvDir: %s\n" % state)
    target = tmp_path / "target"
    (target / "assets").mkdir(parents=True)
    (target / "graph.json").write_text(graph(["b", "a", "c"]))
    for name in ["b", "a", "c"]:
        (target / "assets" / (name + ".yaml")).write_text(asset(name))
    monkeypatch.chdir(project)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))

    class W:
        pass

    w = W()
    w.project, w.state, w.target, w.suspended = project, state, str(target), state / "suspended"
    return w


def suspended_record(w, name):
    return json.loads((w.suspended / (name + ".json")).read_text())


# ---- serve_halt ----

def test_halt_suspends_every_compiled_asset_once(workspace):
    w = workspace
    w.suspended.mkdir(parents=True)
    (w.suspended / "b.json").write_text(json.dumps({
        "asset_name": "b", "reason": "sync failed", "suspended_at": "2024-01-01T00:00:00+00:00",
        "execution_id": "x1"}))
    assert core.serve_halt(w.target) == '["a","c"]'
    a = (w.suspended / "a.json").read_text()
    assert a.startswith('{\n  "asset_name": "a",\n  "reason": "manual halt",\n  "suspended_at": "')
    assert a.endswith('"\n}')
    assert "execution_id" not in a
    assert suspended_record(w, "a")["suspended_at"] == suspended_record(w, "c")["suspended_at"]
    assert suspended_record(w, "b")["reason"] == "sync failed"
    assert core.serve_halt(w.target, "again") == "[]"
    assert suspended_record(w, "a")["reason"] == "manual halt"


@pytest.mark.parametrize("damage", ["garbage", "not UTF-8", "directory", "FIFO", "oversized"])
def test_whatever_is_at_a_records_path_holds_its_asset_and_every_other_asset_is_halted(workspace, damage):
    # A server counts anything at the path as a suspension: it is left as
    # it is, and the assets after it are halted all the same.
    w = workspace
    w.suspended.mkdir(parents=True)
    b = w.suspended / "b.json"
    if damage == "garbage":
        b.write_text("not a record")
    elif damage == "not UTF-8":
        b.write_bytes(b'{"asset_name":"b","reason":"\xff\xfe","suspended_at":"2024-01-01T00:00:00+00:00"}')
    elif damage == "directory":
        b.mkdir()
        (b / "inside").write_text("x")
    elif damage == "FIFO":
        os.mkfifo(b)
    else:
        with open(b, "wb") as f:
            f.truncate((64 << 20) + 1)
    before = os.lstat(b)
    assert core.serve_halt(w.target) == '["a","c"]'
    assert suspended_record(w, "c")["reason"] == "manual halt"
    after = os.lstat(b)
    assert (after.st_mode, after.st_size, after.st_mtime_ns) == (before.st_mode, before.st_size, before.st_mtime_ns)
    assert core.serve_halt(w.target) == "[]"


S3_HOST = "bkt.s3.eu-west-1.amazonaws.com"


@pytest.fixture
def bucket(workspace, https_fake, monkeypatch):
    """The workspace's "tarv.yaml" names a bucket on the object-store fake."""
    fake = https_fake([S3_HOST], "object_store_fake.py")
    for name, value in dict(fake.env(), AWS_ACCESS_KEY_ID="AKIDFAKE", AWS_SECRET_ACCESS_KEY="fake-secret").items():
        monkeypatch.setenv(name, value)
    for name in ("AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_PROFILE"):
        monkeypatch.delenv(name, raising=False)
    (workspace.project / "tarv.yaml").write_text(
        "tarvDir: %s\nbackend:\n  type: s3\n  bucket: bkt\n  region: eu-west-1\n  prefix: team\n" % workspace.state)
    return fake


# The bucket's listings (ListObjectsV2, virtual-hosted), as a route and as recorded.
LISTING = {"method": "GET", "path": "/"}


def listing_requests(fake):
    return [r for r in fake.requests() if r["method"] == "GET" and r["path_only"] == "/"]


def statuses(w, **paths):
    return {s["asset"]: s.get("suspended") for s in json.loads(core.asset_status(w.target, [], **paths))["assets"]}


def test_halt_resume_and_status_use_the_configured_bucket(workspace, bucket):
    w = workspace
    assert core.serve_halt(target_dir=w.target, reason="deploy freeze") == '["a","b","c"]'
    assert not w.state.exists()
    puts = sorted(r["path"] for r in bucket.requests() if r["method"] == "PUT")
    assert puts == ["/team/suspended/%s.json" % n for n in "abc"]
    status = statuses(w)
    assert [s["reason"] for s in status.values()] == ["deploy freeze"] * 3
    assert list(status["a"]) == ["asset_name", "reason", "suspended_at"]
    # A directory given by the caller is still read as it is.
    assert statuses(w, suspended_dir=str(w.suspended)) == {"a": None, "b": None, "c": None}

    assert core.serve_resume(["b", "unknown"]) == '["b"]'
    assert statuses(w)["b"] is None
    assert core.serve_halt(w.target) == '["b"]'
    assert core.serve_resume([]) == '["a","b","c"]'
    assert statuses(w) == {"a": None, "b": None, "c": None}
    assert core.serve_resume([]) == "[]"
    assert not w.state.exists()


def test_a_bucket_listing_that_repeats_its_token_fails_resume_at_once(workspace, bucket):
    assert core.serve_halt(workspace.target) == '["a","b","c"]'
    bucket.script([dict(LISTING, responses=[{"listing": "repeat"}])])
    with pytest.raises(RuntimeError, match=r"S3 listing of bucket bkt under prefix team/suspended/ repeats the "
                                           r"continuation token of an earlier page; it would never end$"):
        core.serve_resume([])
    # The second page gave the first one's token again.
    assert len(listing_requests(bucket)) == 2
    # Names given are lifted without a listing.
    assert core.serve_resume(["a"]) == '["a"]'
    assert len(listing_requests(bucket)) == 2


RESUME_UNTIL_INTERRUPTED = r"""
import _tarv_core as core
try:
    core.serve_resume([])
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_one_sigint_ends_resume_during_a_bucket_listing_that_never_ends(workspace, bucket):
    # Every page says more follow, with a new token and a hundred names, a
    # little late.
    bucket.script([dict(LISTING, responses=[{"listing": "endless", "endless_keys": 100, "delay_ms": 50}])])
    out, took = hardening.interrupt_during(RESUME_UNTIL_INTERRUPTED, None, workspace,
                                           started=lambda: len(listing_requests(bucket)) >= 5)
    assert out == "interrupted\n"
    assert took < 5
    # Nothing more is asked once it has ended.
    asked = len(listing_requests(bucket))
    time.sleep(0.5)
    assert len(listing_requests(bucket)) == asked


def test_a_bucket_that_fails_fails_the_call(workspace, bucket):
    bucket.script([{"method": "HEAD", "responses": [{"status": 503}]}])
    with pytest.raises(RuntimeError, match=r"^storage error: could not halt a, b, c: I/O error: .*503"):
        core.serve_halt(workspace.target)
    with pytest.raises(RuntimeError, match=r"503"):
        core.serve_resume(["a"])
    assert not workspace.state.exists()


@pytest.mark.parametrize("backend, error", [
    ("  type: ftp\n  bucket: x\n", "parse error: unknown backend type: ftp"),
    ("  type: s3\n", "storage error: I/O error: backend.bucket is required for remote backends"),
])
def test_a_backend_that_cannot_be_built_is_an_error_not_a_local_halt(workspace, backend, error):
    (workspace.project / "tarv.yaml").write_text("tarvDir: %s\nbackend:\n%s" % (workspace.state, backend))
    for call in (lambda: core.serve_halt(workspace.target), lambda: core.serve_resume([]),
                 lambda: core.asset_status(workspace.target, [])):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == error
    assert not workspace.state.exists()


@pytest.mark.parametrize("broken", ["yaml", "unreadable"])
def test_a_tarv_yaml_that_does_not_load_is_raised_and_nothing_is_halted(workspace, bucket, tmp_path, broken):
    # The servers may have read it before it broke: a halt written into
    # the home state directory would be reported and stop nothing.
    config = workspace.project / "tarv.yaml"
    if broken == "yaml":
        config.write_text(config.read_text() + "maxControllers: [\n")
        error = r"^yaml parse error: "
    else:
        config.unlink()
        config.mkdir()
        error = r"^io error: "
    for call in (lambda: core.serve_halt(workspace.target), lambda: core.serve_resume([]),
                 lambda: core.serve_resume(["a"])):
        with pytest.raises(RuntimeError, match=error):
            call()
    assert not (tmp_path / "home").exists()
    assert not workspace.state.exists()
    assert [r for r in bucket.requests() if "/suspended/" in r["path"]] == []


def test_without_tarv_yaml_halt_and_resume_use_the_home_state_directory(workspace, tmp_path):
    (workspace.project / "tarv.yaml").unlink()
    assert core.serve_halt(workspace.target, None) == '["a","b","c"]'
    assert (tmp_path / "home" / ".tarv" / "suspended" / "a.json").exists()
    assert core.serve_resume(["a"]) == '["a"]'
    assert not (tmp_path / "home" / ".tarv" / "suspended" / "a.json").exists()


@pytest.mark.parametrize("method, asset, left", [("GET", "b", "[]"), ("PUT", "a", '["a"]')])
def test_an_asset_the_bucket_fails_for_is_named_once_every_other_asset_is_halted(workspace, bucket, method, asset,
                                                                                  left):
    # b's record is read (it may be a suspension the server made, which it
    # would lift): a failure to read it, or to write a's, leaves that asset
    # unhalted and named, and the others halted.
    assert core.serve_halt(workspace.target) == '["a","b","c"]'
    assert core.serve_resume(["a", "c"]) == '["a","c"]'
    bucket.script([{"method": method, "path": "/team/suspended/%s.json" % asset,
                    "responses": [{"status": 503, "body": "Slow Down"}]}])
    seen = len(bucket.requests())
    with pytest.raises(RuntimeError, match=r"^storage error: could not halt %s: I/O error: .*503" % asset):
        core.serve_halt(workspace.target)
    # Both records were put (a's refused in the second case); b's never.
    puts = sorted(r["path"] for r in bucket.requests()[seen:] if r["method"] == "PUT")
    assert puts == ["/team/suspended/a.json", "/team/suspended/c.json"]
    bucket.script([])
    assert core.serve_halt(workspace.target) == left
    assert statuses(workspace)["c"]["reason"] == "manual halt"


def test_halt_errors(workspace, tmp_path):
    with pytest.raises(RuntimeError) as e:
        core.serve_halt(str(tmp_path / "nowhere"))
    assert str(e.value) == ("compile error: failed to read assets directory: %s: No such file or directory (os error 2)"
                            % (tmp_path / "nowhere" / "graph.json"))
    workspace.state.mkdir()
    (workspace.state / "suspended").write_text("")
    with pytest.raises(RuntimeError) as e:
        core.serve_halt(workspace.target)
    assert str(e.value) == "storage error: could not halt a, b, c: I/O error: %s: Not a directory (os error 20)" % (
        workspace.state / "suspended" / "a.json")
    for call, argument in [(lambda: core.serve_halt(None), "target_dir"),
                           (lambda: core.serve_halt(workspace.target, 1), "reason")]:
        with pytest.raises(TypeError, match=argument):
            call()


def test_halt_and_resume_errors_show_a_bidi_control_escaped_and_other_names_as_written(workspace, tmp_path):
    """A written asset name may hold a bidi control (only control characters
    are refused there). The names halt could not halt, and the paths of
    their records, show it escaped, so it cannot draw the rest of the
    message reordered; names of other scripts, joiners and combining marks
    included, read as written. The record's file keeps the name's bytes."""
    flipped = "a\u202eb"
    honest = ["cafe\u0301",                                   # decomposed Latin
              "\u0641\u0631\u0648\u0634\u200c\u0647\u0627",  # Persian, ZWNJ
              "\u0915\u094d\u200d\u0937"]                     # Devanagari half form, ZWJ
    names = [flipped] + honest  # in byte order, as halt takes them
    target = tmp_path / "named"
    (target / "assets").mkdir(parents=True)
    (target / "graph.json").write_text(graph(names), encoding="utf-8")
    for name in names:
        (target / "assets" / (name + ".yaml")).write_text(asset(json.dumps(name)), encoding="utf-8")
    workspace.state.mkdir()
    (workspace.state / "suspended").write_text("")  # every record's path fails
    record = str(workspace.state / "suspended") + "/%s.json"

    with pytest.raises(RuntimeError) as e:
        core.serve_halt(str(target))
    assert str(e.value) == ("storage error: could not halt a\\u202eb, %s: I/O error: %s: Not a directory (os error 20)"
                            % (", ".join(honest), record % "a\\u202eb")), ascii(str(e.value))
    for name in names:
        with pytest.raises(RuntimeError) as e:
            core.serve_resume([name])
        shown = name.replace("\u202e", "\\u202e")
        assert str(e.value) == "%s: Not a directory (os error 20)" % (record % shown), ascii(str(e.value))
    with pytest.raises(RuntimeError) as e:
        core.serve_resume(["x/" + flipped])
    assert str(e.value) == "invalid filename: x/a\\u202eb", ascii(str(e.value))

    # Halted, the record is filed under the name's own bytes.
    (workspace.state / "suspended").unlink()
    assert json.loads(core.serve_halt(str(target))) == names
    assert sorted(os.listdir(os.fsencode(workspace.state / "suspended"))) == sorted(
        [os.fsencode(n + ".json") for n in names] + [b".guard"])


# ---- serve_resume ----

def test_resume_named_unknown_and_all(workspace):
    w = workspace
    core.serve_halt(w.target)
    assert core.serve_resume(["c", "unknown", "a", "c"]) == '["c","a"]'
    assert sorted(p.name for p in w.suspended.glob("*.json")) == ["b.json"]
    assert core.serve_resume(("unknown",)) == "[]"
    core.serve_halt(w.target)
    assert core.serve_resume([]) == '["a","b","c"]'
    assert list(w.suspended.glob("*.json")) == []
    assert core.serve_resume(selectors=[]) == "[]"


def test_resume_errors(workspace):
    core.serve_halt(workspace.target)
    with pytest.raises(RuntimeError) as e:
        core.serve_resume(["a", "x/y", "b"])
    assert str(e.value) == "invalid filename: x/y"
    assert sorted(p.name for p in workspace.suspended.glob("*.json")) == ["b.json", "c.json"]
    (workspace.suspended / "d.json").mkdir()
    with pytest.raises(RuntimeError) as e:
        core.serve_resume(["d"])
    assert str(e.value) == "Is a directory (os error 21)"
    for bad in ["a", None, {"a"}, ["a", 1]]:
        with pytest.raises(TypeError, match="selectors"):
            core.serve_resume(bad)


# ---- asset_status ----

def write_sync_rows(db_path, rows):
    db = sqlite3.connect(str(db_path))
    db.execute("CREATE TABLE IF NOT EXISTS sync_logs (execution_id TEXT NOT NULL, stage TEXT NOT NULL, "
               "asset_name TEXT NOT NULL, sync_type TEXT NOT NULL, started_at TEXT NOT NULL, "
               "finished_at TEXT NOT NULL, exit_code INTEGER, stdout_path TEXT, stderr_path TEXT, "
               "date TEXT NOT NULL, PRIMARY KEY (execution_id, stage))")
    db.executemany("INSERT INTO sync_logs VALUES (?,?,?,?,?,?,?,?,?,?)", rows)
    db.commit()
    db.close()


def test_status_reads_the_state_directory_of_tarv_yaml(workspace):
    w = workspace
    cache = w.state / "cache" / "evaluate"
    cache.mkdir(parents=True)
    (cache / "a.json").write_text('{"assetName":"a","ready":true,"conditions":[]}')
    write_sync_rows(w.state / "logs.db", [
        ("x1", "run", "a", "sync", "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:01+00:00", 0, "/o", "/e",
         "2024-05-01"),
        ("l1", "lock_retry_1", "a", "skipped", "2024-05-02T10:00:00+00:00", "2024-05-02T10:00:00+00:00", None,
         None, None, "2024-05-02"),
        ("x2", "run", "b", "sync", "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:01+00:00", 1, "/o", "/e",
         "2024-05-01"),
    ])
    core.serve_halt(w.target)
    core.serve_resume(["a", "b"])
    out = core.asset_status(w.target, [])
    assert ", " not in out and '": ' not in out
    status = json.loads(out)
    assert [s["asset"] for s in status["assets"]] == ["a", "b", "c"]
    a, b, c = status["assets"]
    assert list(a) == ["asset", "evaluation", "lastSync"]
    assert a["evaluation"] == {"assetName": "a", "ready": True, "conditions": []}
    assert a["lastSync"] == [{
        "executionId": "l1", "stage": "lock_retry_1", "assetName": "a", "syncType": "skipped",
        "startedAt": "2024-05-02T10:00:00+00:00", "finishedAt": "2024-05-02T10:00:00+00:00", "exitCode": None,
        "stdoutPath": None, "stderrPath": None, "date": "2024-05-02"}]
    assert list(b) == ["asset", "lastSync"]
    assert b["lastSync"][0]["exitCode"] == 1
    assert list(c) == ["asset", "suspended"]
    assert list(c["suspended"]) == ["asset_name", "reason", "suspended_at"]
    assert c["suspended"]["reason"] == "manual halt"


def test_status_with_given_paths_and_selectors(workspace, tmp_path):
    w = workspace
    other = tmp_path / "other"
    (other / "susp").mkdir(parents=True)
    (other / "susp" / "b.json").write_text(
        '{"asset_name":"b","reason":"r","suspended_at":"t","execution_id":null}')
    out = core.asset_status(w.target, ["b"], cache_dir=str(other / "cache"), db_path=str(other / "logs.db"),
                            logs_dir=str(other / "logs"), suspended_dir=str(other / "susp"))
    assert out == '{"assets":[{"asset":"b","suspended":{"asset_name":"b","reason":"r","suspended_at":"t"}}]}'
    assert not (other / "logs.db").exists()
    assert not w.state.exists()


def test_status_errors(workspace, tmp_path):
    w = workspace
    with pytest.raises(RuntimeError) as e:
        core.asset_status(w.target, ["nothing"])
    assert "'nothing'" in str(e.value)
    cache = w.state / "cache" / "evaluate"
    cache.mkdir(parents=True)
    (cache / "c.json").write_text("[]")
    with pytest.raises(RuntimeError, match="^failed to serialize/deserialize: %s: invalid length 0" % re.escape(str(cache / "c.json"))):
        core.asset_status(w.target, [])
    (w.state / "logs.db").write_text("x" * 200)
    with pytest.raises(RuntimeError) as e:
        core.asset_status(w.target, ["a"])
    assert str(e.value) == "sqlite error: %s: file is not a database" % (w.state / "logs.db")
    # A broken "tarv.yaml" fails the call even when every path is given.
    (w.project / "tarv.yaml").write_text("tarvDir: [\n")
    with pytest.raises(RuntimeError, match=r"^yaml parse error: "):
        core.asset_status(w.target, [], str(tmp_path), str(tmp_path / "db"), str(tmp_path), str(tmp_path))
    with pytest.raises(TypeError, match="selectors"):
        core.asset_status(w.target, "a")
    with pytest.raises(TypeError, match="suspended_dir"):
        core.asset_status(w.target, [], suspended_dir=3)
